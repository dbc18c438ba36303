/*
 * Builds the log records a service run should produce, as sequences of Expect matchers, and checks
 * posted webhook bodies against JSON rebuilt from expected fields. RunRecords gives one
 * alternative per order of a run's alerts, SequentialLog multiplies those over successive runs and
 * puts them between start-up and stop records, and RecordsAreRunsInTurn hands the result to
 * RecordsInterleave. PostedAlerts works apart from the log: it reads each body's own timestamp
 * with BodyTimestamp, then compares the body with AlertBody made for that moment.
 */
#include "support/e2e_expected.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "support/e2e_service.h"
#include "support/log_records.h"

namespace bam::testing {
namespace {

using std::chrono::minutes;

// The second modulo step keeps the result in 0 to 86399 for times before 1970 as well: -1 s gives
// -1 + 86400 = 86399, which is 23:59:59.
long SecondOfDay(WallTime t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return static_cast<long>(((s % 86400) + 86400) % 86400);
}

// A JSON string's content for the fixture texts: quotes, reverse solidus and
// line feeds, and <, > and & as the service escapes them on the wire.
std::string JsonText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative
        // there and count as control characters. The failure is not fatal, so the character is
        // still appended and the text comes out whole.
        if (static_cast<unsigned char>(c) < 0x20) ADD_FAILURE() << "fixture text with a control character";
        out += c;
    }
  }
  return out;
}

// Both bounds are inclusive. They are captured by value because the matcher is used after this
// call has returned.
Expect CurrentTimeBetween(WallTime from, WallTime to) {
  return Like("[CHECK] Current time: " + SqlDateTime(from) + " to " + SqlDateTime(to),
              [from, to](const std::string& record) {
                const std::string prefix = "[CHECK] Current time: ";
                // This test comes before substr, which throws when a record is shorter than the
                // prefix.
                if (record.rfind(prefix, 0) != 0) return false;
                const std::optional<WallTime> t = ParseUtc(record.substr(prefix.size()), "%Y-%m-%d %H:%M:%S");
                return t && *t >= from && *t <= to;
              });
}

// The elapsed time can't be foretold, so only its form is checked, over the whole record. A
// fraction may not end in zero: "2.5s" matches and "2.50s" does not.
Expect DurationRecord() {
  // 850ns, 1.5µs, 12.345678ms, 2.5s, 1m0.5s, 1h0m3s, 0s
  static const std::regex form(
      R"(\[CHECK\] Duration: (0s|([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]*[1-9])?(ns|µs|ms|s)))");
  return Like("[CHECK] Duration: <a duration>",
              [](const std::string& record) { return std::regex_match(record, form); });
}

}  // namespace

Expected StartupRecords(std::vector<WallTime> reset_times) {
  // Orders by time of day and ignores the date, so 03:00 on a later day comes before 10:00 on an
  // earlier one. The vector is the function's own copy, so the caller's order stays as it was.
  std::sort(reset_times.begin(), reset_times.end(),
            [](WallTime a, WallTime b) { return SecondOfDay(a) < SecondOfDay(b); });
  Expected out = {
      Exactly(kBanner),
      Exactly("[SERVICE] Database connected successfully"),
      Exactly("[SETUP] ========== Setting up dynamic schedules =========="),
  };
  if (reset_times.empty()) {
    out.push_back(Exactly("[SETUP] No daily_reset_at times found in database"));
    out.push_back(Exactly("[SETUP] Service will wait for data..."));
  } else {
    // Each reset time has two checks, so three reset times give 6 jobs.
    const std::string jobs = std::to_string(2 * reset_times.size());
    // The count is simply the vector's size. Nothing here removes duplicates, so callers must pass
    // distinct times of day.
    out.push_back(Exactly("[SETUP] Found " + std::to_string(reset_times.size()) + " unique daily_reset_at times"));
    for (WallTime r : reset_times) {
      // The minutes are added to the full time point, so a reset at 23:58 carries over midnight to
      // checks at 00:02 and 00:06.
      out.push_back(Exactly("[SETUP] \u2713 Scheduled for reset_at=" + HourMinute(r) + " \u2192 checks at " +
                            HourMinute(r + minutes(4)) + " (+4min) and " + HourMinute(r + minutes(8)) + " (+8min)"));
    }
    out.push_back(Exactly("[SETUP] ========== " + jobs + " cron jobs scheduled =========="));
    out.push_back(Exactly("[SETUP] Total checks per day: " + jobs + " (efficient!)"));
    out.push_back(Exactly("[SETUP] Schedules are static until service restart"));
  }
  out.push_back(Exactly("[SERVICE] All schedules configured successfully"));
  out.push_back(Exactly("[SERVICE] To update schedules, restart the service"));
  out.push_back(Exactly(kRunning));
  return out;
}

Expected StopRecords() {
  return {Exactly("[SERVICE] Shutting down gracefully..."), Exactly("[SERVICE] Service stopped.")};
}

Expected EmptyScheduleLog() {
  Expected log = StartupRecords({});
  const Expected stop = StopRecords();
  log.insert(log.end(), stop.begin(), stop.end());
  return log;
}

// A failed query or a run without alerts has a single alternative; n alerts with distinct ids have
// n! of them, all sharing the same head.
std::vector<Expected> RunRecords(const ExpectedRun& run) {
  // Recovers the reset minute from the due time: due 10:04 with offset 4 gives 10:00, and the
  // window record then reads 10:00:00 - 10:01:00.
  const WallTime window_start = std::chrono::floor<minutes>(run.due - minutes(run.offset));
  Expected head = {
      Exactly("[CHECK] ========== " + run.checkType + " (" + std::to_string(run.offset) +
              " min after reset) =========="),
      CurrentTimeBetween(run.due, run.due + run.lateness),
      Exactly("[CHECK] Looking for daily_reset_at between: " + UtcText(window_start, "%H:%M:%S") + " - " +
              UtcText(window_start + minutes(1), "%H:%M:%S")),
  };
  // A failed query ends the run's records here, without a duration record, and any alerts set in
  // `run` are ignored.
  if (!run.query_error.empty()) {
    head.push_back(Exactly("[ERROR] Query failed: " + run.query_error));
    if (run.notice) {
      head.push_back(Exactly("[DISCORD] Sending check-failure notice (" + run.checkType + ")"));
      head.push_back(Exactly("[DISCORD] Webhook sent successfully (status 204)"));
    }
    return {head};
  }
  if (run.alerts.empty()) {
    head.push_back(Exactly("[CHECK] \u2713 All clear! No stuck agents for reset_at=" + HourMinute(window_start)));
    head.push_back(DurationRecord());
    return {head};
  }
  const std::string count = std::to_string(run.alerts.size());
  head.push_back(Exactly("[CHECK] \u26a0\ufe0f Found " + count + " bind agents stuck in status 4 or 8"));
  head.push_back(Exactly("[CHECK] These agents did NOT reset to 0 after " + std::to_string(run.offset) + " minutes"));

  std::vector<ExpectedAlert> alerts = run.alerts;
  // The sort and next_permutation must share this ordering. next_permutation reaches every order
  // only when it starts from the sorted one, and alerts with equal ids would count as
  // interchangeable.
  auto by_id = [](const ExpectedAlert& a, const ExpectedAlert& b) { return a.id < b.id; };
  std::sort(alerts.begin(), alerts.end(), by_id);
  std::vector<Expected> orders;
  // The body runs before the first permutation step, so the sorted order is itself one of the
  // alternatives. Growth is factorial: 3 alerts give 6 sequences, 5 give 120, so keep the alerts
  // of a run few.
  do {
    Expected records = head;
    for (const ExpectedAlert& a : alerts) {
      const std::string id = std::to_string(a.id);
      records.push_back(Exactly("[DISCORD] Sending alert for bind_agent_id=" + id + " (" + a.service +
                                ", status=" + std::to_string(a.status) + ", reset_time=" + a.reset_time + ")"));
      // The receivers answer as Discord does when no reply is asked for.
      records.push_back(Exactly("[DISCORD] Webhook sent successfully (status 204)"));
      records.push_back(Exactly("[DISCORD] \u2713 Alert sent successfully for bind_agent_id=" + id));
    }
    // Both figures are the number of alerts, so a run in which a delivery fails does not match.
    records.push_back(Exactly("[CHECK] Discord alerts: " + count + "/" + count + " sent successfully"));
    records.push_back(DurationRecord());
    orders.push_back(std::move(records));
  } while (std::next_permutation(alerts.begin(), alerts.end(), by_id));
  return orders;
}

// The alternatives multiply: a run with 2 alerts followed by one with 3 gives 2 * 6 = 12 logs.
// Without runs the one log is start-up followed by stop.
std::vector<Expected> SequentialLog(const Expected& startup, const std::vector<ExpectedRun>& runs,
                                    const Expected& stop) {
  std::vector<Expected> logs = {startup};
  for (const ExpectedRun& run : runs) {
    // Collected apart because `logs` is still being read as the set of prefixes.
    std::vector<Expected> longer;
    for (const Expected& prefix : logs) {
      for (const Expected& records : RunRecords(run)) {
        Expected log = prefix;
        log.insert(log.end(), records.begin(), records.end());
        longer.push_back(std::move(log));
      }
    }
    logs = std::move(longer);
  }
  for (Expected& log : logs) log.insert(log.end(), stop.begin(), stop.end());
  return logs;
}

::testing::AssertionResult RecordsAreRunsInTurn(const std::vector<std::string>& records,
                                                std::vector<WallTime> reset_times,
                                                const std::vector<ExpectedRun>& runs) {
  // With just one sequence there is nothing to interleave with, so the records must equal one of
  // its alternatives from first to last.
  return RecordsInterleave(records, {SequentialLog(StartupRecords(std::move(reset_times)), runs, StopRecords())});
}

std::string CheckFailedTitle(const std::string& check_type) {
  return "CHECK FAILED: could not read the bind-agent database (" + check_type + ")";
}

// The result is compared as a plain string, so field order and spacing count. `stamp` appears
// twice, as the check time in the description and as the timestamp field, and the two must agree
// in a matching body.
std::string AlertBody(const ExpectedBody& body, WallTime stamp) {
  const std::string description = "**Service:** " + body.service + "\n**Account:** " + body.account +
                                  "\n**Agent:** " + body.agent + "\n**Status:** Status " +
                                  std::to_string(body.status) + " (Expected: 0)\n**Daily Reset Time:** " +
                                  body.reset_date_time + "\n**Check Time:** " + SqlDateTime(stamp) + " (" +
                                  body.checkType + ")\n**Minutes After Reset:** " + std::to_string(body.offset) +
                                  " minutes\n**Issue:** Status did not reset to 0 as expected after daily reset";
  return "{\"username\":\"" + JsonText(body.username) +
         "\",\"embeds\":[{\"title\":\"SYSTEM ALERT: Reset Failure Detected (" + body.checkType +
         ")\",\"description\":\"" + JsonText(description) + "\",\"color\":15158332,\"timestamp\":\"" +
         UtcText(stamp, "%Y-%m-%dT%H:%M:%SZ") + "\"}]}";
}

::testing::AssertionResult PostedAlerts(const std::vector<ReceivedRequest>& requests, const std::string& path,
                                        const std::vector<ExpectedPost>& expected) {
  // Marks the expectations already claimed, so two identical alerts need two posts and a repeated
  // post is reported as unexpected.
  std::vector<bool> matched(expected.size(), false);
  for (const ReceivedRequest& r : requests) {
    // A missing header compares unequal and fails too. The content type must match exactly,
    // without parameters such as a charset.
    if (r.method != "POST" || r.target != path || r.Header("Content-Type") != "application/json" ||
        r.Header("Content-Length") != std::to_string(r.body.size())) {
      return ::testing::AssertionFailure() << r.method << " " << r.target << " with Content-Type "
                                           << r.Header("Content-Type").value_or("(none)") << " and Content-Length "
                                           << r.Header("Content-Length").value_or("(none)") << " for a body of "
                                           << r.body.size() << " bytes";
    }
    // A body without a readable timestamp skips the search below and is reported as unexpected.
    const std::optional<WallTime> stamp = BodyTimestamp(r.body);
    bool found = false;
    for (size_t i = 0; i < expected.size() && stamp && !found; ++i) {
      const ExpectedPost& e = expected[i];
      // A request claims the first free expectation that fits. The body is rebuilt at the
      // request's own timestamp, so the exact second need not be known beforehand, only that it
      // lies from `due` to `due + lateness`, both included.
      found = !matched[i] && *stamp >= e.due && *stamp <= e.due + e.lateness && r.body == AlertBody(e.body, *stamp);
      if (found) matched[i] = true;
    }
    if (!found) return ::testing::AssertionFailure() << "an unexpected body:\n" << r.body;
  }
  // Each request has found its expectation by now; what is left unclaimed was never posted. The
  // body printed uses `due` as its timestamp, as a sample only.
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!matched[i]) {
      return ::testing::AssertionFailure() << "no post for\n" << AlertBody(expected[i].body, expected[i].due)
                                           << "\n(timestamp within " << expected[i].lateness.count() << " s)";
    }
  }
  return ::testing::AssertionSuccess();
}

// Searches the raw JSON text. Quotes inside a JSON string are escaped, so the same words within
// the description can't match the pattern.
std::optional<WallTime> BodyTimestamp(const std::string& json) {
  static const std::regex field(R"re("timestamp":"([^"]*)")re");
  std::smatch m;
  if (!std::regex_search(json, m, field)) return std::nullopt;
  return ParseUtc(m[1].str(), "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace bam::testing
