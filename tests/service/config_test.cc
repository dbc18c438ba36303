/*
 * Tests the decoding of YAML text into a Config and the loading of such text from a path, with the
 * exact error texts and the state the record is left in. The checks go through the key table from
 * ConfigKeys(): filled() gives fields values off their defaults, and describe() turns a record
 * into one string, so a single comparison shows a field that changed by mistake. Decoding is
 * driven by the rows of kDecodeCases, which one parameterized test runs. The loading tests put
 * files, folders and FIFOs into a ScratchDir and hand their paths to LoadConfigFile. The last test
 * differs in touching process-wide state: the working directory and the global `config`.
 */
#include "service/config.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace bam {
namespace {

// A value as a comparison shows it: texts quoted, so that empty shows.
std::string Shown(const KeyValue& value) {
  // The debug format also escapes, so a password of two lines prints as "two\nlines\n" on one line
  // of the failure message and an empty text prints as "".
  if (const auto* text = std::get_if<std::string>(&value)) return fmt::format("{:?}", *text);
  return KeyValueText(value);
}

// Every field, so that a failed comparison shows what differs.
std::string describe(const Config& c) {
  const KeyTable<Config>& table = ConfigKeys();
  std::string out;
  // The index into keys() is also the index Get takes. A piece of the result reads like
  // `database.host="a" ` with a blank after it. A field that has no row in the table does not show
  // here, so the comparisons built on this string cannot notice it.
  for (size_t i = 0; i < table.keys().size(); ++i) out += table.keys()[i].dotted() + "=" + Shown(table.Get(c, i)) + " ";
  return out;
}

// A value of each key's type that differs from its default and from every
// other key's (the `n`th key's, `key`), for the tests that set every field;
// a text of a form of its own takes the first of a few that its form allows.
KeyValue Distinct(const KeyValue& value, size_t n, const KeySpec& key) {
  if (std::holds_alternative<std::string>(value)) {
    // The key's index makes the text unique: the key at index 3 gets "old-3".
    if (key.check == nullptr) return "old-" + std::to_string(n);
    for (const char* text : {"edit", "post", "<@&1234567> <@7654321>", "1234567890123"}) {
      // A check result that tests false means the text is accepted. An accepted text that equals
      // the default is passed over too, since setting it would not show in a comparison. A thread
      // id, for instance, takes digits alone, so it gets past the words and the mentions to the
      // last sample.
      if (!key.check(text) && text != std::get<std::string>(value)) return std::string(text);
    }
    // Reached when a text key has a check that none of the samples passes. A new key with a form
    // of its own needs a fitting sample in the list above.
    ADD_FAILURE() << key.dotted() << ": no sample value of its form";
  }
  // The index spreads the numbers: the key at index 0 gets 7, the one at index 1 gets 8.
  if (std::holds_alternative<int64_t>(value)) return static_cast<int64_t>(7 + n);
  // A flag has just one value besides its default, so two flags may well share theirs.
  if (const auto* flag = std::get_if<bool>(&value)) return !*flag;
  // Adding 1 + n rather than n moves even the key at index 0 off its default. The result stays in
  // whole seconds and above the default, so it keeps to the form the decoder asks of durations.
  return std::get<std::chrono::seconds>(value) + std::chrono::seconds(1 + n);
}

// Decoding starts from a record with every field set, so that a field the
// document leaves alone is told apart from one it sets to empty.
Config filled() {
  const KeyTable<Config>& table = ConfigKeys();
  Config c;
  // Get reads the field of key i before Set overwrites it, so Distinct still sees the default
  // there and returns something else.
  for (size_t i = 0; i < table.keys().size(); ++i) table.Set(&c, i, Distinct(table.Get(c, i), i, table.keys()[i]));
  return c;
}

// One row of the decoding table. A row describes either a success, through `change`, or a failure,
// through `error`; the test does not call `change` when `error` is set.
struct DecodeCase {
  const char* name;
  std::string yaml;
  std::function<void(Config&)> change;  // what decoding does to filled()
  // The empty default lets rows that decode well leave this out. The text is compared whole, line
  // numbers and line breaks included, so a change of wording in the decoder has to be made here as
  // well.
  std::string error = {};               // when not empty: the whole error text; nothing changes
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, the
// struct would be dumped as raw bytes in the test listing and in failures.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// For rows whose document must leave filled() as it was, and a placeholder in the rows that expect
// an error.
auto nothing = [](Config&) {};

// The name of a row becomes part of a test name, so it must be unique and made of letters, digits
// and underscores. The line numbers in the errors count from 1 within the row's own text.
const DecodeCase kDecodeCases[] = {
    {"AllSettings",
     "database:\n"
     "  host: db.example.com\n"
     "  port: 3306\n"
     "  user: monitor\n"
     "  password: s3cret\n"
     "  name: bind_agents\n"
     "discord:\n"
     "  webhook_url: https://discord.com/api/webhooks/1/abc\n"
     "  username: Reset Monitor\n",
     [](Config& c) {
       // The document writes all five database keys, so the section is replaced as a whole; a
       // field not named in these braces would fall to its default, not to filled()'s value. The
       // discord fields are assigned singly because the section's other keys are absent and must
       // keep what filled() gave them.
       c.Database = {.Host = "db.example.com", .Port = 3306, .User = "monitor", .Password = "s3cret", .Name = "bind_agents"};
       c.Discord.WebhookURL = "https://discord.com/api/webhooks/1/abc", c.Discord.Username = "Reset Monitor";
     }},
    {"FlowStyleAndQuotedKeys", "{database: {\"host\": a, 'port': 1}}",
     [](Config& c) { c.Database.Host = "a", c.Database.Port = 1; }},
    {"Utf8TextsAndByteOrderMark", "\xEF\xBB\xBF" "discord:\n  username: \"\xC3\x9C" "berwachung \xE2\x9C\x93\"\n",
     [](Config& c) { c.Discord.Username = "\xC3\x9C" "berwachung \xE2\x9C\x93"; }},
    {"EmptyContent", "", nothing},
    {"OnlyCommentsAndBlankLines", "# settings follow\n\n   # none yet\n", nothing},
    {"EmptyExplicitDocument", "---\n...\n", nothing},
    {"NullDocument", "~\n", nothing},
    {"OnlyDiscord", "discord:\n  webhook_url: https://x.example/h\n",
     [](Config& c) { c.Discord.WebhookURL = "https://x.example/h"; }},
    {"KeysAreCaseSensitive", "Database:\n  host: a\ndatabase:\n  Host: b\n  hostname: c\n  HOST: d\n", nothing},
    {"UnknownKeysAndSectionsIgnored",
     "logging:\n  level: debug\n  outputs: [a, {b: [c]}]\n  level: twice\n"
     "database:\n  host: a\n  timeout: [1, 2]\nextra: 1\n",
     [](Config& c) { c.Database.Host = "a"; }},
    {"MergeKeyIsAnOrdinaryKey", "base: &b {host: a}\ndatabase:\n  <<: *b\n  port: 1\n",
     [](Config& c) { c.Database.Port = 1; }},

    // Texts are taken exactly as written.
    {"BareScalarsStayText",
     "database:\n  host: 10.0.0.1\n  user: true\n  password: 0123\n  name: 2025-01-31\ndiscord:\n  username: 1e3\n",
     [](Config& c) {
       // Read without a target type, true would be a bool and 0123 a number. Because the fields
       // are texts, the characters are kept: the password keeps its leading zero and the name does
       // not become a date.
       c.Database.Host = "10.0.0.1", c.Database.User = "true", c.Database.Password = "0123";
       c.Database.Name = "2025-01-31", c.Discord.Username = "1e3";
     }},
    {"NullFormsLeaveFields",
     "database:\n  host:\n  user: ~\n  password: null\n  name: Null\ndiscord:\n  webhook_url: NULL\n"
     "  username: !!null x\n",
     nothing},
    {"QuotedNullFormsAreText",
     "database:\n  host: \"\"\n  user: '~'\n  password: \"null\"\n  name: !!str NULL\ndiscord:\n  username: ! null\n",
     [](Config& c) {
       // Quotes, !!str or a lone ! turn the null words into text. The empty quoted host therefore
       // sets an empty string, whereas a bare `host:` in the row above leaves the field alone.
       c.Database.Host = "", c.Database.User = "~", c.Database.Password = "null", c.Database.Name = "NULL";
       c.Discord.Username = "null";
     }},
    {"NullishWordsAreText", "database:\n  password: nULL\n  user: none\n",
     [](Config& c) { c.Database.Password = "nULL", c.Database.User = "none"; }},
    {"QuotedTextsDecoded", "database:\n  password: \"a\\tb\\\"c\"\n  user: 'it''s'\n",
     [](Config& c) { c.Database.Password = "a\tb\"c", c.Database.User = "it's"; }},
    {"BlockScalarPassword", "database:\n  password: |\n    two\n    lines\n  user: >-\n    folded\n    text\n",
     [](Config& c) { c.Database.Password = "two\nlines\n", c.Database.User = "folded text"; }},

    // The port.
    {"PortDecimal", "database:\n  port: 3306\n", [](Config& c) { c.Database.Port = 3306; }},
    {"PortNegative", "database:\n  port: -1\n", [](Config& c) { c.Database.Port = -1; }},
    {"PortHex", "database:\n  port: 0xCEA\n", [](Config& c) { c.Database.Port = 3306; }},
    {"PortOctal", "database:\n  port: 0o6352\n", [](Config& c) { c.Database.Port = 3306; }},
    {"PortBinary", "database:\n  port: 0b110011101010\n", [](Config& c) { c.Database.Port = 3306; }},
    {"PortFractionCut", "database:\n  port: 3306.9\n", [](Config& c) { c.Database.Port = 3306; }},
    {"PortExponent", "database:\n  port: 3.3069e3\n", [](Config& c) { c.Database.Port = 3306; }},
    {"PortTaggedInt", "database:\n  port: !!int \"3306\"\n", [](Config& c) { c.Database.Port = 3306; }},
    {"PortNull", "database:\n  port: ~\n", nothing},
    {"PortQuoted", "database:\n  host: a\n  port: \"3306\"\n", nothing,
     "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `3306` into int64"},
    {"PortTaggedStr", "database:\n  port: !!str 3306\n", nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `3306` into int64"},
    {"PortWord", "database:\n  port: mysql\n", nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `mysql` into int64"},
    {"PortBool", "database:\n  port: true\n", nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!bool `true` into int64"},
    {"PortInfinity", "database:\n  port: .inf\n", nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `.inf` into int64"},
    {"PortNan", "database:\n  port: .NaN\n", nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `.NaN` into int64"},
    {"PortBeyondInt64", "database:\n  port: 9223372036854775808\n", nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `9223372036854775808` into int64"},
    {"PortHugeExponent", "database:\n  port: 1e400\n", nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `1e400` into int64"},
    {"PortList", "database:\n  port: [3306]\n", nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into int64"},
    {"PortMapping", "database:\n  port:\n    value: 3306\n", nothing,
     "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into int64"},
    {"PortShownOnOneLineAndCut",
     "database:\n  port: \"line\\nbreak and a tail long enough to be cut off here\"\n", nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `line\\nbreak and a tail long enough to be ...` "
     "into int64"},

    // The keys beyond the database and the webhook.
    {"EverySectionAndKey",
     "discord:\n  notify_check_failures: true\n  pack_when_limited: TRUE\n"
     "heartbeat:\n  url: https://hc.example/ping/5bd0\n"
     "metrics:\n  textfile: /var/lib/prometheus/node-exporter/bind-agent-monitor.prom\n"
     "ha:\n  enabled: False\n  group: east\n  wait: 15m0s\n  hold: 1h30m\n  session_timeout: 30s\n",
     [](Config& c) {
       // Bools are read in the spellings true, TRUE and False here; a quoted "true" and a bare yes
       // are refused in a later row.
       c.Discord.NotifyCheckFailures = true, c.Discord.PackWhenLimited = true;
       c.Heartbeat.URL = "https://hc.example/ping/5bd0";
       c.Metrics.Textfile = "/var/lib/prometheus/node-exporter/bind-agent-monitor.prom";
       // 15m0s is 15 * 60 = 900 seconds, and 1h30m is 3600 + 1800 = 5400.
       c.Ha = {.Enabled = false, .Group = "east", .Wait = std::chrono::seconds(900), .Hold = std::chrono::seconds(5400), .SessionTimeout = std::chrono::seconds(30)};
     }},
    {"DurationForms", "ha:\n  wait: 0\n  hold: 2.5m\n  session_timeout: 1m0s\n",
     [](Config& c) {
       // Zero needs no unit, though a bare 30 is refused in a later row. A fraction is fine as
       // long as the total comes to whole seconds: 2.5m is 150 seconds, while 1.5s is an error.
       c.Ha.Wait = std::chrono::seconds(0), c.Ha.Hold = std::chrono::seconds(150);
       c.Ha.SessionTimeout = std::chrono::seconds(60);
     }},
    {"NullKeysLeaveTheNewFields", "discord:\n  notify_check_failures: ~\nha:\n  wait:\n  enabled: null\n", nothing},
    {"BoolsOtherThanTrueAndFalse",
     "discord:\n  notify_check_failures: \"true\"\n  pack_when_limited: yes\nha:\n  enabled: 1\n"
     "  group: [a]\n",
     nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `true` into bool\n"
     "  line 3: cannot unmarshal !!str `yes` into bool\n  line 5: cannot unmarshal !!int `1` into bool\n"
     "  line 6: cannot unmarshal !!seq into string"},
    {"DurationFaults",
     "ha:\n  wait: 30\n  hold: soon\n  session_timeout: 0s\n---\n", nothing,
     "yaml: unmarshal errors:\n"
     "  line 2: cannot unmarshal !!int `30` into duration (write it like 30s or 15m0s)\n"
     "  line 3: cannot unmarshal !!str `soon` into duration (write it like 30s or 15m0s)\n"
     "  line 4: duration `0s` must be whole seconds, at least 1s"},
    {"DurationsBelowTheirLeastOrFractional", "ha:\n  wait: -1m\n  hold: 1.5s\n  session_timeout: [30s]\n", nothing,
     "yaml: unmarshal errors:\n  line 2: duration `-1m` must be whole seconds, at least 0s\n"
     "  line 3: duration `1.5s` must be whole seconds, at least 0s\n"
     "  line 4: cannot unmarshal !!seq into duration"},
    {"ChannelKeysOfTheirForm",
     "discord:\n  resolved: post\n  resolve_watch: 0s\n  mention: <@&1> <@2>\n  thread_id: '77'\n",
     [](Config& c) {
       // A watch of 0s is allowed here, unlike a session timeout of 0s, whose least value is 1s.
       c.Discord.Resolved = "post", c.Discord.ResolveWatch = std::chrono::seconds(0);
       c.Discord.Mention = "<@&1> <@2>", c.Discord.ThreadId = "77";
     }},
    {"ChannelKeysOfAnotherForm", "discord:\n  resolved: sometimes\n  mention: \"@everyone\"\n  thread_id: t1\n",
     nothing,
     "yaml: unmarshal errors:\n  line 2: discord.resolved: `sometimes` is not one of off, edit, post\n"
     "  line 3: discord.mention: `@everyone` is not a list of mentions: write <@&ROLE_ID> for a role, <@USER_ID> "
     "for a user, separated by blanks\n"
     "  line 4: discord.thread_id: `t1` is not a thread id (its digits, as Discord shows them)"},
    {"InstanceName", "instance:\n  name: eu-west.2\n", [](Config& c) { c.Instance.Name = "eu-west.2"; }},
    {"InstanceNameEmptyNamesNone", "instance:\n  name: ''\n", [](Config& c) { c.Instance.Name.clear(); }},
    {"InstanceNameNoFolderOrLabelTakes", "instance:\n  name: eu/west\n", nothing,
     "yaml: unmarshal errors:\n  line 2: instance.name: `eu/west` cannot name an instance: it holds \"/\""},
    {"NewSectionsAsScalars", "ha: on\nheartbeat: https://hc.example/ping/secret\nmetrics: [a]\n", nothing,
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str into section \"ha\"\n"
     "  line 2: cannot unmarshal !!str into section \"heartbeat\"\n"
     "  line 3: cannot unmarshal !!seq into section \"metrics\""},

    // Texts that are no scalars.
    {"TextList", "discord:\n  username: [a, b]\n", nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
    {"TextMapping", "database:\n  password: {a: 1}\n", nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string"},

    // Repeated keys: an error, and nothing of the document is taken.
    {"RepeatedHost", "database:\n  host: a\n  port: 1\n  host: b\n", nothing,
     "yaml: unmarshal errors:\n  line 4: mapping key \"host\" already defined at line 2"},
    {"RepeatedDatabase", "database:\n  host: a\ndiscord:\n  username: x\ndatabase:\n  port: 1\n", nothing,
     "yaml: unmarshal errors:\n  line 5: mapping key \"database\" already defined at line 1"},
    {"RepeatedSectionNotDecodedAgain", "d: &d {port: x}\ndatabase: *d\ndatabase: *d\ndatabase: {port: y}\n", nothing,
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into int64\n"
     "  line 3: mapping key \"database\" already defined at line 2\n"
     "  line 4: mapping key \"database\" already defined at line 2"},
    {"RepeatedUnknownKey", "extra: 1\ndatabase: {host: a}\nextra: 2\n", nothing,
     "yaml: unmarshal errors:\n  line 3: mapping key \"extra\" already defined at line 1"},
    {"RepeatedKeyQuotedOnce", "database:\n  host: a\n  \"host\": b\n", nothing,
     "yaml: unmarshal errors:\n  line 3: mapping key \"host\" already defined at line 2"},
    {"SameKeyInTwoSectionsIsFine", "database:\n  name: a\ndiscord:\n  username: a\nname: top\n",
     [](Config& c) { c.Database.Name = "a", c.Discord.Username = "a"; }},

    // Faults on several lines come together, in line order.
    {"FaultsOnSeveralLines",
     "database:\n  port: abc\n  user: [a, b]\n  host: x\ndiscord:\n  username: {x: 1}\n  username: y\n", nothing,
     "yaml: unmarshal errors:\n"
     "  line 2: cannot unmarshal !!str `abc` into int64\n"
     "  line 3: cannot unmarshal !!seq into string\n"
     "  line 6: cannot unmarshal !!map into string\n"
     "  line 7: mapping key \"username\" already defined at line 6"},

    // Sections and the top level.
    {"SectionNull", "database:\ndiscord: ~\n", nothing},
    {"SectionScalarNotShown", "discord: https://discord.com/api/webhooks/1/secret\n", nothing,
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str into section \"discord\""},
    {"SectionQuotedEmpty", "database: \"\"\n", nothing,
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str into section \"database\""},
    {"SectionList", "database:\n  - host: a\n", nothing,
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into section \"database\""},
    {"TopLevelList", "- database\n- discord\n", nothing,
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into the top-level mapping"},
    {"TopLevelText", "database\n", nothing,
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str into the top-level mapping"},

    // Documents after the first are not read.
    {"SecondDocumentIgnored", "database:\n  host: a\n---\ndatabase:\n  host: b\n  port: x\n",
     [](Config& c) { c.Database.Host = "a"; }},
    {"SyntaxErrorInSecondDocument", "database:\n  host: a\n---\n[unclosed: {\n",
     [](Config& c) { c.Database.Host = "a"; }},
    {"InvalidBytesInSecondDocument", "database:\n  host: a\n--- \xFF\xFE\n",
     [](Config& c) { c.Database.Host = "a"; }},
    {"AfterDocumentEnd", "database:\n  host: a\n...\n%BAD directive\n\x01",
     [](Config& c) { c.Database.Host = "a"; }},

    // Syntax errors stand alone and name their line.
    {"SyntaxErrorAlone", "database:\n  port: abc\n  host: a\n port: 1\n", nothing,
     "yaml: line 4: did not find expected key"},
    {"TabIndentation", "database:\n\thost: a\n", nothing, "yaml: line 2: found character that cannot start any token"},
    {"UnclosedQuote", "database:\n  host: \"a\n", nothing, "yaml: line 3: found unexpected end of stream"},
    {"InvalidUtf8", "database:\n  host: a\n  user: \xC3(\n", nothing, "yaml: line 3: invalid trailing UTF-8 octet"},
    {"ControlCharacter", "database:\n  host: a\x01\n", nothing, "yaml: line 2: control characters are not allowed"},

    // Anchors and aliases.
    {"AliasedSection", "defaults: &db\n  host: shared\n  port: 3306\ndatabase: *db\n",
     [](Config& c) { c.Database.Host = "shared", c.Database.Port = 3306; }},
    {"AliasedValueFaultNamesItsUse", "x: &p \"3306\"\ndatabase:\n  port: *p\n", nothing,
     "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `3306` into int64"},
    {"AliasedKey", "k: &h host\ndatabase:\n  *h : a\n", [](Config& c) { c.Database.Host = "a"; }},
    {"UnknownAnchor", "database:\n  host: *nowhere\n", nothing, "yaml: line 2: unknown anchor \"nowhere\" referenced"},
    {"UnknownLongAnchorCut", "database:\n  host: *" + std::string(100, 'a') + "\n", nothing,
     "yaml: line 2: unknown anchor \"" + std::string(40, 'a') + "...\" referenced"},
    {"SelfReferenceIsHarmless", "loop: &l [*l]\ndatabase: &d {host: a, self: *d}\n",
     [](Config& c) { c.Database.Host = "a"; }},
    {"BillionLaughs",
     "a: &a [x, x, x, x, x, x, x, x, x]\n"
     "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
     "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
     "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
     "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
     "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
     "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f]\n"
     "h: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g]\n"
     "i: &i [*h, *h, *h, *h, *h, *h, *h, *h, *h]\n"
     "database: *i\n",
     nothing, "yaml: unmarshal errors:\n  line 10: cannot unmarshal !!seq into section \"database\""},

    // Nesting: 256 levels are fine (the top-level mapping is the first), 257 are not.
    {"NestingAtTheLimit", "x: " + std::string(255, '[') + std::string(255, ']') + "\ndatabase: {host: a}\n",
     [](Config& c) { c.Database.Host = "a"; }},
    {"NestingBeyondTheLimit", "x: " + std::string(256, '[') + std::string(256, ']') + "\n", nothing,
     "yaml: line 1: nesting deeper than 256 levels"},
    {"DeepBlockNesting",
     [] {
       std::string yaml;
       for (int depth = 0; depth < 300; ++depth) yaml += std::string(depth, ' ') + "k:\n";
       return yaml;
     }(),
     nothing, "yaml: line 257: nesting deeper than 256 levels"},
};

class DecodeConfigTest : public ::testing::TestWithParam<DecodeCase> {};

// Without the keys, the settings are as documented: the check-failure
// notice and packing on, no heartbeat, no metrics file, one instance alone.
// (The documents are held against the defaults by ConfigDocumentsTest.)
TEST(ConfigDefaultsTest, KeysLeftOutKeepTheirDocumentedValues) {
  // Starts from a plain Config and not from filled(), because a key left out keeps what the record
  // already holds, and here that has to be the default.
  Config c;
  ASSERT_TRUE(DecodeConfig("database:\n  host: a\n", &c).ok());
  EXPECT_TRUE(c.Discord.NotifyCheckFailures);
  EXPECT_TRUE(c.Discord.PackWhenLimited);
  EXPECT_EQ(c.Heartbeat.URL, "");
  EXPECT_EQ(c.Metrics.Textfile, "");
  EXPECT_FALSE(c.Ha.Enabled);
  EXPECT_EQ(c.Ha.Group, "");
  EXPECT_EQ(c.Ha.Wait, std::chrono::minutes(15));
  EXPECT_EQ(c.Ha.Hold, std::chrono::minutes(5));
  EXPECT_EQ(c.Ha.SessionTimeout, std::chrono::seconds(30));
}

// Each key of the table, written alone in its section, sets its own field
// and no other: a row that names another key's field, or a key the decoder
// does not read, shows here.
TEST(ConfigKeysTest, EveryKeyIsReadIntoItsOwnField) {
  const KeyTable<Config>& table = ConfigKeys();
  const Config defaults;
  for (size_t i = 0; i < table.keys().size(); ++i) {
    const KeySpec& key = table.keys()[i];
    SCOPED_TRACE(key.dotted());
    // Differs from the default, so a key that is read but stored nowhere fails the comparison
    // below.
    const KeyValue wanted = Distinct(table.Get(defaults, i), i, key);
    // A text goes into the document without quotes, so the samples of Distinct must be readable as
    // bare YAML scalars. Digits such as 1234567890123 are fine, since a text field takes them as
    // written.
    const std::string written =
        std::holds_alternative<std::string>(wanted) ? std::get<std::string>(wanted) : KeyValueText(wanted);
    Config c;
    std::vector<std::string> unknown;
    // The document has one section with one key, such as "discord:\n  resolved: post\n". A refusal
    // ends the whole test, and the trace above tells which key it was.
    ASSERT_TRUE(DecodeConfig(key.section + ":\n  " + key.name + ": " + written + "\n", &c, &unknown).ok());
    // Needed besides ok(), because a key the decoder does not know is no error: it is skipped and
    // listed here.
    EXPECT_TRUE(unknown.empty());
    for (size_t j = 0; j < table.keys().size(); ++j) {
      // Field i must hold the written value and the others their defaults. A row of the table that
      // reads or writes a neighbour's field shows up as two mismatches or as a value in the wrong
      // place.
      EXPECT_EQ(Shown(table.Get(c, j)), Shown(j == i ? wanted : table.Get(defaults, j))) << table.keys()[j].dotted();
    }
  }
}

// A key no setting has is ignored, as before, and named for the warning:
// a section by its name, a key of a known section under it, a key that is
// no plain name by its line.
TEST(ConfigKeysTest, UnknownKeysAreListedInDocumentOrder) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> unknown;
  };
  const std::vector<Case> cases = {
      {"a typo of a key", "discord:\n  notify_check_failure: false\n", {"discord.notify_check_failure"}},
      {"an unknown section, its keys not looked at", "logging:\n  level: debug\ndatabase:\n  host: a\n", {"logging"}},
      {"letter case counts", "Database:\n  host: a\ndatabase:\n  Host: b\n", {"Database", "database.Host"}},
      {"a key that is no plain name", "database:\n  \"https://h.example/secret\": 1\n  <<: {}\n",
       {"on line 2", "on line 3"}},
      {"every key known", "database:\n  host: a\nha:\n  enabled: true\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config out;
    std::vector<std::string> unknown;
    ASSERT_TRUE(DecodeConfig(c.yaml, &out, &unknown).ok());
    // Vectors are compared in order, so this also holds the names to the order of the document.
    EXPECT_EQ(unknown, c.unknown);
  }
  // Takes one name as DecodeConfig lists it and gives the full line of the warning.
  EXPECT_EQ(UnknownKeyRecord("discord.notify_check_failure"),
            "[WARN] Unknown configuration key discord.notify_check_failure (ignored)");
}

// Runs one row: the document is decoded over a filled record, and the error and the record are
// compared with what the row expects.
TEST_P(DecodeConfigTest, Decodes) {
  const DecodeCase& c = GetParam();
  Config expected = filled();
  // With an error expected, `expected` stays as filled() made it. That checks that a faulty
  // document changes nothing, even where some of its keys were fine: the row PortQuoted has a
  // valid host next to its bad port, and the host must not be taken either.
  if (c.error.empty()) c.change(expected);

  Config out = filled();
  Error error = DecodeConfig(c.yaml, &out);

  // Covers success as well, where both texts are empty.
  EXPECT_EQ(error.message(), c.error);
  // Compares two truths: the code must be kInvalidArgument when the row has an error text and must
  // not be when it has none.
  EXPECT_EQ(error.Is(ErrorCode::kInvalidArgument), !c.error.empty());
  EXPECT_EQ(describe(out), describe(expected));
}

// Names the runs after their rows, such as Cases/DecodeConfigTest.Decodes/PortHex, which can be
// given to --gtest_filter. A new row in the table needs no other change.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeConfigTest, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& param) { return param.param.name; });

// A scratch folder, removed with its files at the end of the test.
class ScratchDir {
 public:
  // mkdtemp creates the folder and writes the chosen name over the X's in `pattern`, which is why
  // it gets a mutable buffer and why path_ is set afterwards. On failure path_ stays empty; a
  // constructor cannot use ASSERT, so the tests check path() themselves before they go on.
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "config_test.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    // Removes the whole tree, including the subfolder and the FIFOs that some tests create in it.
    // The quotes keep a temporary path with blanks in one piece.
    if (!path_.empty()) std::system(fmt::format("rm -rf '{}'", path_).c_str());
  }
  const std::string& path() const { return path_; }
  // Builds the path and creates nothing, so it also serves for the missing file and as an argument
  // to mkdir and mkfifo.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Creates the file or replaces its content. A failed ASSERT returns from this method and not
  // from the calling test, which goes on with the failure recorded.
  void write(std::string_view name, std::string_view content) const {
    int fd = ::open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }

 private:
  // Empty when the folder could not be created; otherwise without a slash at its end.
  std::string path_;
};

TEST(LoadConfigFileTest, MissingFile) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  Config out = filled();
  Error error = LoadConfigFile(dir.file("config.yaml").c_str(), &out);
  // The message is the cause with "read config file: " in front, and Cause() gives the part
  // without it.
  EXPECT_EQ(error.message(), "read config file: open " + dir.file("config.yaml") + ": no such file or directory");
  EXPECT_EQ(error.Cause().message(), "open " + dir.file("config.yaml") + ": no such file or directory");
  EXPECT_TRUE(error.Is(ErrorCode::kIo));
  EXPECT_EQ(describe(out), describe(filled()));
}

TEST(LoadConfigFileTest, Directory) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(::mkdir(dir.file("config.yaml").c_str(), 0700), 0);
  Config out;
  Error error = LoadConfigFile(dir.file("config.yaml").c_str(), &out);
  // On Linux a directory can be opened for reading and it is the read that fails, so the message
  // says "read" where the one for a missing file says "open".
  EXPECT_EQ(error.message(), "read config file: read " + dir.file("config.yaml") + ": is a directory");
  EXPECT_TRUE(error.Is(ErrorCode::kIo));
}

TEST(LoadConfigFileTest, Unreadable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.write("config.yaml", "database:\n  password: x\n");
  // The mode is taken away after the write, since the file could not be opened for writing
  // afterwards. Removing it later still works, because that depends on the permissions of the
  // folder.
  ASSERT_EQ(::chmod(dir.file("config.yaml").c_str(), 0), 0);
  Config out;
  Error error = LoadConfigFile(dir.file("config.yaml").c_str(), &out);
  EXPECT_EQ(error.message(), "read config file: open " + dir.file("config.yaml") + ": permission denied");
}

TEST(LoadConfigFileTest, EmptyFileSetsNothing) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.write("config.yaml", "");
  Config out;
  EXPECT_TRUE(LoadConfigFile(dir.file("config.yaml").c_str(), &out).ok());
  EXPECT_EQ(describe(out), describe(Config{}));
}

// A file of exactly the limit, many reads' worth of bytes, is read whole.
TEST(LoadConfigFileTest, ReadsFileOfTheLimitWhole) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string tail = "database:\n  host: at-the-end\n";
  // The filler leaves room for the 29 bytes of `tail`, so the two together come to the limit
  // exactly.
  std::string yaml(kMaxConfigBytes - tail.size(), '#');
  // Puts a line break at 79, 159 and so on, which gives lines of 79 '#' and a break, 80 bytes
  // each. As the lines start with '#', the filler is nothing but comments.
  for (size_t i = 79; i < yaml.size(); i += 80) yaml[i] = '\n';
  // The filler's length need not be a multiple of 80. Without a break at its end, "database:"
  // would continue the last comment and the section would be lost.
  yaml.back() = '\n';
  yaml += tail;
  ASSERT_EQ(yaml.size(), kMaxConfigBytes);
  dir.write("config.yaml", yaml);
  Config out;
  EXPECT_TRUE(LoadConfigFile(dir.file("config.yaml").c_str(), &out).ok());
  // The host stands in the last bytes of the file, so a read that stopped early would not find it.
  EXPECT_EQ(out.Database.Host, "at-the-end");
}

// One byte more, or a device that never ends, is refused before it fills
// memory; nothing is decoded.
TEST(LoadConfigFileTest, LargerThanTheLimitIsRefused) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The file is over the limit by the 20 bytes in front of the filler. Those bytes are a valid
  // document, so if the part within the limit were decoded, the host would become "h" and the
  // comparison below would fail.
  dir.write("config.yaml", "database:\n  host: h\n" + std::string(kMaxConfigBytes, '#'));
  // The two devices have no end, so the load must stop by counting the bytes it has read. Their
  // content is not valid YAML either, which shows that the size is judged before the text.
  for (const std::string& path : {dir.file("config.yaml"), std::string("/dev/zero"), std::string("/dev/urandom")}) {
    SCOPED_TRACE(path);
    Config out = filled();
    Error error = LoadConfigFile(path.c_str(), &out);
    EXPECT_EQ(error.message(), "read config file: file is larger than 1 MiB");
    EXPECT_EQ(describe(out), describe(filled()));
  }
}

// A FIFO is read to its writer's end, in several reads, within the limit.
TEST(LoadConfigFileTest, ReadsFifo) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(::mkfifo(dir.file("config.yaml").c_str(), 0600), 0);
  // 200 KiB is more than a Linux pipe holds by default (64 KiB), so the writer has to wait for the
  // reader to drain it and the content cannot arrive in one piece.
  const std::string yaml = std::string(200 * 1024, '#') + "\ndatabase:\n  host: through-a-fifo\n";
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread of its
  // own next to the load below.
  std::thread writer([&] {
    const int fd = ::open(dir.file("config.yaml").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (size_t done = 0; done < yaml.size();) {
      // Writes at most 4096 bytes at a time and goes on from `done`, since a write to a pipe may
      // take less than it was given.
      const ssize_t n = ::write(fd, yaml.data() + done, std::min<size_t>(yaml.size() - done, 4096));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  Config out;
  Error error = LoadConfigFile(dir.file("config.yaml").c_str(), &out);
  // Joined ahead of the checks: the thread uses `dir` and `yaml` by reference, and destroying a
  // thread that is still joinable would end the process.
  writer.join();
  EXPECT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(out.Database.Host, "through-a-fifo");
}

// A FIFO is read without blocking on its open: one whose writer does not
// come, or does not finish, fails once the bound has passed; a writer that
// comes late, within the bound, is read to its end.
TEST(LoadConfigFileTest, FifoWithinTheBound) {
  using namespace std::chrono_literals;
  struct FifoCase {
    const char* name;
    std::chrono::milliseconds writer_after;  // negative: no writer comes
    bool writer_finishes;
    std::chrono::milliseconds bound;
    std::string error;  // after the path; empty: loads
  };
  // The first two cases must use up their 300ms and fail. In the third the writer comes after
  // 300ms with 10s allowed, which leaves a slow machine ample room.
  const FifoCase cases[] = {
      {"no writer", -1ms, false, 300ms, ": no writer came within 300ms"},
      {"writer that never finishes", 0ms, false, 300ms, ": the writer did not finish within 300ms"},
      {"late writer", 300ms, true, 10s, ""},
  };
  for (const FifoCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("config.yaml");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int hold_open = ::eventfd(0, EFD_CLOEXEC);  // the writer holds on until this is signalled
    ASSERT_GE(hold_open, 0);
    std::thread writer;
    // In the case without a writer the thread object stays empty, which the joinable() test
    // further down allows for.
    if (c.writer_after >= 0ms) {
      writer = std::thread([&] {
        std::this_thread::sleep_for(c.writer_after);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        // An unfinished writer sends the first 10 bytes, which are exactly "database:\n". That is
        // a valid document by itself, so a loader that took what had arrived for the whole file
        // would succeed where the case expects an error.
        const std::string yaml = "database:\n  host: late\n";
        (void)!::write(fd, yaml.data(), c.writer_finishes ? yaml.size() : 10);
        // Keeps the write end open, since closing it would show the reader the end of the file.
        // The poll ends after 30 seconds at the latest, so the thread cannot hang for good if the
        // signal does not come.
        if (!c.writer_finishes) {
          pollfd released{hold_open, POLLIN, 0};
          ::poll(&released, 1, 30000);
        }
        ::close(fd);
      });
    }
    Config out = filled();
    const auto start = std::chrono::steady_clock::now();
    // The nullptr stands for the list of unknown keys, which is not wanted here.
    const Error error = LoadConfigFile(path.c_str(), &out, nullptr, c.bound);
    const auto took = std::chrono::steady_clock::now() - start;
    // A reader of its own lets a writer still waiting in open go on; then
    // the writer is let go.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // An eventfd takes writes of a 64-bit integer; adding 1 to its counter makes it readable,
    // which ends the writer's poll.
    const uint64_t one = 1;
    (void)!::write(hold_open, &one, sizeof one);
    // The join comes before the two descriptors are closed: the writer may still be polling
    // hold_open, and a write into a FIFO that has no reader left raises SIGPIPE.
    if (writer.joinable()) writer.join();
    ::close(reader);
    ::close(hold_open);
    if (c.error.empty()) {
      EXPECT_TRUE(error.ok()) << error.message();
      EXPECT_EQ(out.Database.Host, "late");
    } else {
      EXPECT_EQ(error.message(), "read config file: read " + path + c.error);
      EXPECT_TRUE(error.Is(ErrorCode::kDeadlineExceeded));
      // Checks that the loader did not give up early. No upper limit is set on the time, since
      // that would depend on how busy the machine is.
      EXPECT_GE(took, c.bound);
      EXPECT_EQ(describe(out), describe(filled()));
    }
  }
}

TEST(LoadConfigFileTest, DecodeFaultIsWrapped) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Has faults on two lines, so the wrapped text must carry both of them and their line numbers.
  dir.write("config.yaml", "database:\n  port: \"3306\"\n  host: [a]\n");
  Config out = filled();
  Error error = LoadConfigFile(dir.file("config.yaml").c_str(), &out);
  const std::string cause =
      "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `3306` into int64\n"
      "  line 3: cannot unmarshal !!seq into string";
  // A fault in the content is prefixed with "parse config: ", where a failure to read has "read
  // config file: ". The cause keeps the decoder's own text, and its error code is still found
  // through the wrapper.
  EXPECT_EQ(error.message(), "parse config: " + cause);
  EXPECT_EQ(error.Cause().message(), cause);
  EXPECT_TRUE(error.Is(ErrorCode::kInvalidArgument));
  EXPECT_EQ(describe(out), describe(filled()));
}

// loadConfig reads config.yaml from the working directory into `config`.
TEST(LoadConfigTest, ReadsConfigYamlInTheWorkingDirectory) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.write("config.yaml", "database:\n  host: here\n  port: 3307\ndiscord:\n  username: bot\n");
  // The working directory belongs to the whole process, so it is saved here to be put back after
  // the call.
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Error error = loadConfig();
  // Goes back before the results are checked and before `dir` is destroyed; otherwise the tests
  // that follow would run in a folder that no longer exists.
  ASSERT_EQ(::chdir(previous), 0);

  EXPECT_TRUE(error.ok()) << error.message();
  // `config` is the global record that loadConfig fills. It keeps these values after the test, so
  // a later test in this process that reads it cannot count on the defaults.
  EXPECT_EQ(config.Database.Host, "here");
  EXPECT_EQ(config.Database.Port, 3307);
  EXPECT_EQ(config.Discord.Username, "bot");
}

}  // namespace
}  // namespace bam
