// The service binary ($BAM_BINARY), or another of the project's programs,
// run end to end, as operators run it: in a scratch folder holding its
// config.yaml, with a login of its own on the private MariaDB server, the
// test CA as SSL_CERT_FILE, a chosen time zone,
// and optionally a fake wall clock (libfaketime). A command prefix in
// $BAM_SERVICE_WRAPPER (for example "valgrind --leak-check=full ...") runs in
// front of the binary. The process is killed by its pid when the object goes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "database/settings.h"
#include "support/subprocess.h"
#include "support/test_database.h"

namespace bam::testing {

// A login of its own with SELECT on one scratch database, so that a test
// can count and kill exactly the connections of one service. Dropped on
// destruction. Failures are test failures and leave ok() false.
class ScratchLogin {
 public:
  explicit ScratchLogin(TestDatabase& db);
  ~ScratchLogin();
  ScratchLogin(const ScratchLogin&) = delete;
  ScratchLogin& operator=(const ScratchLogin&) = delete;

  bool ok() const { return ok_; }
  const MariaDbAccount& account() const { return account_; }
  // The scratch database's settings with this login.
  DatabaseSettings Settings() const { return db_.Settings(account_); }

 private:
  TestDatabase& db_;
  MariaDbAccount account_;
  bool ok_ = false;
};

// The text of config.yaml: the database section, the webhook URL, and the
// sender name (no username key when it is empty).
std::string ServiceConfig(const DatabaseSettings& database, const std::string& webhook_url,
                          const std::string& username);

struct ServiceSetup {
  ServiceSetup(std::string config_text, std::string ca_file_name)
      : config(std::move(config_text)), ca_file(std::move(ca_file_name)) {}

  std::string config;            // the text of config.yaml
  std::string ca_file;            // SSL_CERT_FILE: the roots the service trusts
  std::string time_zone = "UTC";  // TZ
  std::vector<std::string> env;  // further NAME=value entries
  // The program: empty for the service ($BAM_BINARY), or another one of the
  // project's, such as $BAM_CHECK_BINARY, run the same way with `args`.
  std::string binary;
  std::vector<std::string> args;
  // A command that runs the service (and any wrapper) as its arguments.
  std::vector<std::string> prefix;
};

// A webhook URL for a service that must post nothing: nothing listens there.
inline constexpr char kUnusedWebhook[] = "https://127.0.0.1:9/api/webhooks/1/unused";

// Environment entries that preload libfaketime with `faketime` as its
// FAKETIME ("@2025-01-31 10:00:00 x8", "+5s"). The monotonic clock stays
// real, so query deadlines, webhook time limits and durations keep their
// real length.
std::vector<std::string> FaketimeEnv(const std::string& faketime);

// Environment entries that run the service on a fake wall clock that starts
// at `start_at` ("YYYY-MM-DD hh:mm:ss", UTC when TZ is UTC) and runs `rate`
// times as fast as the real one (FaketimeEnv).
std::vector<std::string> FakeClockEnv(const std::string& start_at, int rate);

class ServiceProcess {
 public:
  explicit ServiceProcess(const ServiceSetup& setup);
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  Subprocess& process() { return *process_; }
  std::vector<std::string> Records() { return process_->Messages(); }

 private:
  ScratchDir dir_;
  std::unique_ptr<Subprocess> process_;
};

// Whether $BAM_SERVICE_WRAPPER runs the service under another program, which
// makes start-up and checks slower.
bool ServiceIsWrapped();

// The service's records on `setup` until it is running (then stopped by
// SIGTERM) or until it ends by itself.
std::vector<std::string> ServiceRecords(const ServiceSetup& setup);

// What one run of bind-agent-monitor-check showed.
struct CheckRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines;  // of standard output
};

// Runs bind-agent-monitor-check ($BAM_CHECK_BINARY) once on `setup` with
// `args` and waits for its end.
CheckRun RunCheck(ServiceSetup setup, std::vector<std::string> args);

// The first UTC minute boundary at least `lead` from now.
WallTime NextMinuteBoundary(std::chrono::seconds lead);

// `t` in UTC through strftime's `format`, or, with `offset`, the wall clock
// of the zone `offset` ahead of UTC.
std::string UtcText(WallTime t, const char* format, std::chrono::seconds offset = std::chrono::seconds(0));
// "YYYY-MM-DD hh:mm:ss" in UTC (or `offset` ahead of it): a DATETIME literal.
std::string SqlDateTime(WallTime t, std::chrono::seconds offset = std::chrono::seconds(0));
// "hh:mm" in UTC (or `offset` ahead of it).
std::string HourMinute(WallTime t, std::chrono::seconds offset = std::chrono::seconds(0));
// Reads `text` as a UTC instant through strptime's `format`.
std::optional<WallTime> ParseUtc(const std::string& text, const char* format);

}  // namespace bam::testing
