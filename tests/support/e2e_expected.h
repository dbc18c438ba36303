// What the service writes and posts, as an operator reads it: the start-up
// records for a set of reset times, the records of one check run, the stop
// records, the body of one reset-failure alert and the title of the
// check-failure notice. Built from the texts the service promises, not from
// its code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/e2e_records.h"
#include "support/tls_receiver.h"

namespace bam::testing {

// Start-up through "Service is running" for these reset times (UTC, whole
// minutes), which the setup records list in ascending order of time of day;
// none gives the records of an empty schedule.
Expected StartupRecords(std::vector<WallTime> reset_times);

// "Shutting down gracefully..." and "Service stopped.".
Expected StopRecords();

// The whole log of a service that found no reset times and was stopped:
// the start-up records of an empty schedule, then the stop records.
Expected EmptyScheduleLog();

// A record the check should find and alert.
struct ExpectedAlert {
  int64_t id;
  std::string service;
  int status;
  std::string reset_time;  // "hh:mm" of daily_reset_at as stored
};

// One run of a check job that is due at `due`.
struct ExpectedRun {
  std::string checkType;  // "First Check" or "Second Check"
  int offset;             // 4 or 8
  WallTime due;
  std::vector<ExpectedAlert> alerts;  // found and posted, in any order
  std::string query_error{};           // when set: the query fails with this text
  // How late after `due` the run may read the clock.
  std::chrono::seconds lateness{30};
  bool notice = true;  // a failed query then posts the check-failure notice
};

// The run's records, one alternative per order of its alerts.
std::vector<Expected> RunRecords(const ExpectedRun& run);

// The log of a service that starts, runs `runs` one after another and stops:
// one alternative per combination of the runs' alert orders.
std::vector<Expected> SequentialLog(const Expected& startup, const std::vector<ExpectedRun>& runs,
                                    const Expected& stop);

// `records` are the whole log of a service that starts with `reset_times`,
// runs `runs` one after another and stops: the SequentialLog of those, whose
// records may interleave with nothing else.
::testing::AssertionResult RecordsAreRunsInTurn(const std::vector<std::string>& records,
                                                std::vector<WallTime> reset_times,
                                                const std::vector<ExpectedRun>& runs);

// The title of the notice a check of `check_type` ("First Check") posts when
// it cannot read the database.
std::string CheckFailedTitle(const std::string& check_type);

// The sender name of a configuration that names none.
inline constexpr char kDefaultUsername[] = "Zelvora Agents Monitor";

// The fields of one alert as the receiver should get it.
struct ExpectedBody {
  std::string username;
  std::string checkType;
  int offset;
  std::string service;
  std::string account;
  std::string agent;
  int status;
  std::string reset_date_time;  // "YYYY-MM-DD hh:mm:ss" as stored
};

// The exact JSON body for `body` posted at `stamp` (the check time).
std::string AlertBody(const ExpectedBody& body, WallTime stamp);

// One alert the receiver should get, and when its check was due.
struct ExpectedPost {
  ExpectedBody body;
  WallTime due;
  std::chrono::seconds lateness{30};
};

// `requests` are exactly the `expected` alerts, in any order: each a POST of
// application/json to `path` with its length declared, whose body is
// AlertBody at its own timestamp, which lies within its check's lateness.
::testing::AssertionResult PostedAlerts(const std::vector<ReceivedRequest>& requests, const std::string& path,
                                        const std::vector<ExpectedPost>& expected);

// The "timestamp" of a posted body, or none when it has none in RFC 3339
// UTC form.
std::optional<WallTime> BodyTimestamp(const std::string& json);

}  // namespace bam::testing
