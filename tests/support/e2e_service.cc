/*
 * Prepares everything a child process needs and runs it: a database login, the text of
 * config.yaml, environment entries and a command line. ServiceProcess brings these together,
 * writing the file into its scratch folder and then starting the child there. ServiceRecords and
 * RunCheck each own one ServiceProcess for the length of the call and return what it printed. The
 * time helpers convert between instants and text through UTC, so the test process's own time zone
 * has no influence.
 */
#include "support/e2e_service.h"
#include "support/log_records.h"
#include "support/test_env.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

namespace bam::testing {

using namespace std::chrono_literals;
namespace {

std::string Env(const char* name) { return OptionalEnv(name); }

// Splits at runs of white space and knows no quoting, so an argument in the wrapper command cannot
// contain a space. Empty text gives no words, which leaves the command without a wrapper.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A YAML double-quoted scalar; the texts the tests write need only these escapes.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A database name as a GRANT pattern: its underscores taken literally.
std::string GrantPattern(const std::string& name) {
  std::string out;
  for (char c : name) {
    // In a GRANT both characters are wildcards: unescaped, a grant on `t_1` would also cover a
    // database `tx1`.
    if (c == '_' || c == '%') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

ScratchLogin::ScratchLogin(TestDatabase& db) : db_(db) {
  // The process id keeps parallel test processes apart, the counter the logins within one process;
  // it is atomic because scenarios run on several threads. In process 1234 the first login is
  // bam_e2e_1234_0.
  static std::atomic<int> counter{0};
  const int n = counter++;
  account_.User = "bam_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(n);
  account_.Password = "e2e-pw-" + std::to_string(n);
  if (!db_.ok()) return;
  const std::string who = "'" + account_.User + "'@'127.0.0.1'";
  ok_ = db_.Exec("CREATE USER " + who + " IDENTIFIED BY '" + account_.Password + "'; GRANT SELECT ON `" +
                 GrantPattern(db_.name()) + "`.* TO " + who);
}

ScratchLogin::~ScratchLogin() {
  // IF EXISTS lets this succeed even when the constructor never created the user.
  if (db_.ok()) db_.Exec("DROP USER IF EXISTS '" + account_.User + "'@'127.0.0.1'");
}

std::string ServiceConfig(const DatabaseSettings& database, const std::string& webhook_url,
                          const std::string& username) {
  std::string yaml = "database:\n";
  yaml += "  host: " + Quoted(database.Host) + "\n";
  yaml += "  port: " + std::to_string(database.Port) + "\n";
  yaml += "  user: " + Quoted(database.User) + "\n";
  yaml += "  password: " + Quoted(database.Password) + "\n";
  yaml += "  name: " + Quoted(database.Name) + "\n";
  yaml += "discord:\n";
  yaml += "  webhook_url: " + Quoted(webhook_url) + "\n";
  if (!username.empty()) yaml += "  username: " + Quoted(username) + "\n";
  return yaml;
}

std::vector<std::string> FaketimeEnv(const std::string& faketime) {
  // The entry sets the whole variable, so options already in force are carried over:
  // "detect_leaks=1" becomes "detect_leaks=1:verify_asan_link_order=0".
  std::string asan = Env("ASAN_OPTIONS");
  // The preloaded library comes ahead of the AddressSanitizer runtime, which
  // otherwise refuses to start.
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  return {
      "LD_PRELOAD=" + RequiredEnv("BAM_FAKETIME_LIBRARY"),
      "FAKETIME=" + faketime,
      "FAKETIME_DONT_FAKE_MONOTONIC=1",
      "ASAN_OPTIONS=" + asan,
  };
}

std::vector<std::string> FakeClockEnv(const std::string& start_at, int rate) {
  // At rate 8, for example, a fake minute passes in 7.5 real seconds.
  return FaketimeEnv("@" + start_at + " x" + std::to_string(rate));
}

ServiceProcess::ServiceProcess(const ServiceSetup& setup) {
  // Written before the process starts, since the service finds the file in its working directory.
  dir_.Write("config.yaml", setup.config);
  SubprocessOptions options;
  // The order is prefix, wrapper, program, arguments, each running what follows it. The program is
  // always added, so command[0] exists even without prefix and wrapper.
  std::vector<std::string> command = setup.prefix;
  for (const std::string& word : Words(Env("BAM_SERVICE_WRAPPER"))) command.push_back(word);
  command.push_back(setup.binary.empty() ? RequiredEnv("BAM_BINARY") : setup.binary);
  command.insert(command.end(), setup.args.begin(), setup.args.end());
  options.binary = command[0];
  options.args.assign(command.begin() + 1, command.end());
  options.cwd = dir_.path();
  options.env = {"TZ=" + setup.time_zone, "SSL_CERT_FILE=" + setup.ca_file};
  options.env.insert(options.env.end(), setup.env.begin(), setup.env.end());
  // Nothing of the test's own environment may redirect or re-root the posts.
  options.unset = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",    "http_proxy",         "NO_PROXY",
                   "no_proxy",    "ALL_PROXY",   "all_proxy",     "SSL_CERT_DIR",       "DEFAULT_WEBHOOK_URL",
                   "FAKETIME",    "LD_PRELOAD",  "FAKETIME_DONT_FAKE_MONOTONIC"};
  process_ = std::make_unique<Subprocess>(options);
}

bool ServiceIsWrapped() { return !Env("BAM_SERVICE_WRAPPER").empty(); }

WallTime NextMinuteBoundary(std::chrono::seconds lead) {
  // Rounds up after adding the lead: at 10:00:50 a lead of 15 s gives 10:01:05 and so 10:02:00,
  // while at 10:00:45 it gives exactly 10:01:00.
  return std::chrono::ceil<std::chrono::minutes>(std::chrono::system_clock::now() + lead);
}

std::string UtcText(WallTime t, const char* format, std::chrono::seconds offset) {
  // The offset shifts the instant itself, which is then printed as if it were UTC: 23:30 with an
  // offset of one hour reads 00:30 on the next day.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t + offset);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit the buffer, and the result is then empty.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string SqlDateTime(WallTime t, std::chrono::seconds offset) { return UtcText(t, "%Y-%m-%d %H:%M:%S", offset); }

std::string HourMinute(WallTime t, std::chrono::seconds offset) { return UtcText(t, "%H:%M", offset); }

std::optional<WallTime> ParseUtc(const std::string& text, const char* format) {
  // Fields that the format does not name stay zero, so it needs a full date to give a meaningful
  // instant.
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), format, &tm);
  // Text left over after the format counts as a failure too, not just a mismatch.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::vector<std::string> ServiceRecords(const ServiceSetup& setup) {
  ServiceProcess service(setup);
  // Without the running record no signal is sent: a service that gave up during start-up is
  // expected to end by itself, and the wait below covers both cases.
  if (service.process().WaitForOutput(kRunning, ServiceIsWrapped() ? 300s : 60s)) {
    service.process().Signal(SIGTERM);
  }
  EXPECT_TRUE(service.process().Wait(60s));
  return service.Records();
}

CheckRun RunCheck(ServiceSetup setup, std::vector<std::string> args) {
  // `setup` is a copy, so the caller's binary and arguments stay as they were.
  setup.binary = RequiredEnv("BAM_CHECK_BINARY");
  setup.args = std::move(args);
  ServiceProcess check(setup);
  CheckRun run;
  const bool ended = check.process().Wait(ServiceIsWrapped() ? 300s : 60s);
  EXPECT_TRUE(ended) << check.process().Stdout();
  // A run that did not end in time keeps the exit code -1 and empty output.
  if (!ended) return run;
  EXPECT_TRUE(check.process().exited());
  run.exit_code = check.process().exit_code();
  run.out = check.process().Stdout();
  run.err = check.process().Stderr();
  std::istringstream in(run.out);
  // A final newline adds no empty last line, but blank lines in between are kept.
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

}  // namespace bam::testing
