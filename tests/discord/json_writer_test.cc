/*
 * Pins the exact text the JSON writer produces for webhook messages. MarshalDiscordMessage is
 * checked for key order, omitted empty fields and the optional members at the end, and
 * AppendJsonString, reached through Quoted, for escaping and for the treatment of invalid UTF-8.
 * Outputs are compared as whole strings, so a different key order or escape form fails even where
 * the JSON would mean the same.
 */
#include "discord/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bam {
namespace {

// Starts from an empty string, so the result is just what AppendJsonString adds, the surrounding
// quotes included.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(&out, text);
  return out;
}

TEST(JsonWriterTest, FullAlertBodyIsExact) {
  DiscordMessage m;
  m.Username = "Zelvora Agents Monitor";
  DiscordEmbed e;
  e.Title = "SYSTEM ALERT: Reset Failure Detected (Second Check)";
  e.Description =
      "**Service:** Payments & Co <EU>\n"
      "**Account:** SN-001\n"
      "**Agent:** \n"
      "**Status:** Status 8 (Expected: 0)\n"
      "**Daily Reset Time:** 2025-01-31 10:00:45\n"
      "**Check Time:** 2025-01-31 10:08:07 (Second Check)\n"
      "**Minutes After Reset:** 8 minutes\n"
      "**Issue:** Status did not reset to 0 as expected after daily reset";
  e.Color = 15158332;
  e.Timestamp = "2025-01-31T10:08:07Z";
  m.Embeds.push_back(e);
  EXPECT_EQ(MarshalDiscordMessage(m),
            R"j({"username":"Zelvora Agents Monitor","embeds":[{"title":"SYSTEM ALERT: Reset Failure Detected )j"
            R"j((Second Check)","description":"**Service:** Payments \u0026 Co \u003cEU\u003e\n**Account:** SN-001\n)j"
            R"j(**Agent:** \n**Status:** Status 8 (Expected: 0)\n**Daily Reset Time:** 2025-01-31 10:00:45\n)j"
            R"j(**Check Time:** 2025-01-31 10:08:07 (Second Check)\n**Minutes After Reset:** 8 minutes\n)j"
            R"j(**Issue:** Status did not reset to 0 as expected after daily reset","color":15158332,)j"
            R"j("timestamp":"2025-01-31T10:08:07Z"}]})j");
}

TEST(JsonWriterTest, EmptyFieldsAreLeftOutAndKeysKeepFieldOrder) {
  struct Case {
    std::string name;
    DiscordMessage message;
    std::string expected;
  };
  DiscordEmbed only_color;
  only_color.Color = -5;
  DiscordEmbed all;
  all.Title = "t";
  all.Description = "d";
  all.Color = 1;
  all.Timestamp = "ts";
  // The initialisers are positional: content, username, avatar URL, embeds, allowed mentions,
  // flags. A field inserted in the middle of DiscordMessage would shift them. Allowed mentions
  // follow a rule of their own: left unset they write nothing, but an empty AllowedMentions still
  // writes three empty arrays, because that is how a message says that no one may be pinged.
  const std::vector<Case> cases = {
      {"nothing", {}, "{}"},
      {"empty embed", {"", "", "", {DiscordEmbed{}}}, R"({"embeds":[{}]})"},
      {"every field", {"c", "u", "a", {all}}, R"({"content":"c","username":"u","avatar_url":"a","embeds":)"
                                               R"([{"title":"t","description":"d","color":1,"timestamp":"ts"}]})"},
      {"negative colour", {"", "u", "", {only_color}}, R"({"username":"u","embeds":[{"color":-5}]})"},
      {"two embeds", {"", "", "", {all, only_color}},
       R"({"embeds":[{"title":"t","description":"d","color":1,"timestamp":"ts"},{"color":-5}]})"},
      // Who may be pinged, after the embeds: nothing parsed, exactly these.
      {"allowed mentions", {"<@&1>", "u", "", {only_color}, AllowedMentions{{"1", "2"}, {"3"}}},
       R"({"content":"\u003c@\u00261\u003e","username":"u","embeds":[{"color":-5}],)"
       R"("allowed_mentions":{"parse":[],"roles":["1","2"],"users":["3"]}})"},
      {"no one to ping", {"", "u", "", {only_color}, AllowedMentions{}},
       R"({"username":"u","embeds":[{"color":-5}],"allowed_mentions":{"parse":[],"roles":[],"users":[]}})"},
      {"silent", {"", "u", "", {only_color}, std::nullopt, kSuppressNotifications},
       R"({"username":"u","embeds":[{"color":-5}],"flags":4096})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MarshalDiscordMessage(c.message), c.expected) << c.name;
  }
}

TEST(JsonWriterTest, EveryAsciiCharacterIsWrittenByTheRules) {
  for (int c = 0; c < 0x80; ++c) {
    std::string expected;
    switch (c) {
      case '"': expected = "\\\""; break;
      case '\\': expected = "\\\\"; break;
      case '\b': expected = "\\b"; break;
      case '\t': expected = "\\t"; break;
      case '\n': expected = "\\n"; break;
      case '\f': expected = "\\f"; break;
      case '\r': expected = "\\r"; break;
      case '<': expected = "\\u003c"; break;
      case '>': expected = "\\u003e"; break;
      case '&': expected = "\\u0026"; break;
      default:
        if (c < 0x20) {
          // The escape is six characters and a terminator, seven bytes in all, so it fits.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          expected = buf;
        } else {
          expected = std::string(1, static_cast<char>(c));
        }
    }
    // Built from a count and a character so that c = 0 gives a text of one NUL byte; a C string
    // would give an empty one.
    const std::string text(1, static_cast<char>(c));
    const std::string written = Quoted(text);
    EXPECT_EQ(written, "\"" + expected + "\"") << "character " << c;
    // And a standard reader gets the character back.
    EXPECT_EQ(nlohmann::json::parse(written).get<std::string>(), text) << "character " << c;
  }
}

TEST(JsonWriterTest, Utf8IsKeptAndSeparatorsEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Zoë Ñandú 東京 😀", "\"Zoë Ñandú 東京 😀\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},       // neighbours of the separators stay
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},       // a real U+FFFD stays as it is
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF, the last code point
      {"\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.out) << c.in;
  }
}

TEST(JsonWriterTest, EachInvalidUtf8ByteBecomesOneReplacement) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  // This is the escape as text, not the character. A genuine U+FFFD in the input passes through as
  // its three bytes, as the test above shows, so the two can be told apart in the output.
  const std::string r = "\\ufffd";
  // The number of replacements equals the number of bytes that belong to no valid sequence, and
  // reading resumes right after each one. So E2 followed by a bracket costs one replacement and
  // keeps the bracket, and C3 C3 A9 loses only its first byte, because the other two form a valid
  // letter.
  const std::vector<Case> cases = {
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"invalid bytes", "\xFE\xFF", r + r},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"overlong C1", "\xC1\xBF", r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"overlong four-byte", "\xF0\x80\x80\xAF", r + r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"F5 lead", "\xF5\x80\x80\x80", r + r + r + r},
      {"truncated at end", "ab\xE2\x82", "ab" + r + r},
      {"truncated before ASCII", "\xE2\x82" "A", r + r + "A"},
      {"truncated four-byte", "\xF0\x9F\x98" "!", r + r + r + "!"},
      {"resumes at next byte", "\xE2(\xA1", r + "(" + r},
      {"lead then valid sequence", "\xC3\xC3\xA9", r + "\xC3\xA9"},
      {"bad byte amid text", "Zo\xEB", "Zo" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quoted(c.in), "\"" + c.out + "\"") << c.name;
  }
}

}  // namespace
}  // namespace bam
