// The service in Europe/Berlin across the night its clocks go forward from
// 02:00 CET (UTC+1) to 03:00 CEST (UTC+2), on a fake wall clock (libfaketime)
// that starts the evening before and runs fast. Discovery happens on the day
// before the change, so a check fixed to that day's UTC instant would look an
// hour off after it; each check must instead find the records stored at its
// reset's local wall-clock time on both sides of the change.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e_expected.h"
#include "support/e2e_fixtures.h"
#include "support/e2e_records.h"
#include "support/e2e_service.h"
#include "support/e2e_steps.h"
#include "support/test_database.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using testing::AgentRow;
using testing::ExpectedAlert;
using testing::ExpectedBody;
using testing::ExpectedPost;
using testing::ExpectedRun;
using testing::Quote;

// The last change to summer time in Berlin before today: 01:00 UTC on the
// last Sunday of March (within the last year, which the test certificates
// cover).
WallTime LastSpringForward() {
  const WallTime now = std::chrono::system_clock::now();
  const std::chrono::year_month_day today{std::chrono::floor<days>(now)};
  for (std::chrono::year y = today.year();; --y) {
    const std::chrono::sys_days sunday{y / std::chrono::March / std::chrono::Sunday[std::chrono::last]};
    const WallTime change = WallTime(sunday) + hours(1);
    if (change + days(1) < now) return change;
  }
}

TEST(EndToEndFakeClockTest, BerlinChecksFollowTheLocalResetTimeAcrossTheChangeToSummerTime) {
  const WallTime change = LastSpringForward();                     // 01:00 UTC, 03:00 CEST
  const WallTime evening = change - hours(2) - minutes(5);         // 22:55 UTC, 23:55 CET the day before
  const std::string day_before = testing::UtcText(evening, "%Y-%m-%d", hours(1));
  const std::string day_of = testing::UtcText(change, "%Y-%m-%d", hours(2));
  testing::TestDatabase db;
  // Stored as the other system writes them: local wall-clock readings.
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {
                                                    AgentRow{801, 1, 1, "1", 4, Quote(day_before + " 23:55:20")},
                                                    AgentRow{802, 2, 2, "NULL", 8, Quote(day_of + " 03:00:40")},
                                                }));
  testing::TestCertificates certs;
  testing::TlsReceiver receiver(certs);
  const std::string path = "/api/webhooks/1010/berlin-token";
  testing::ServiceSetup setup(testing::ServiceConfig(db.Settings(), receiver.Url(path), "E2E Berlin"),
                              certs.ca_file());
  setup.time_zone = "Europe/Berlin";
  // The fake clock starts ahead of the first check by `lead` and runs `rate`
  // times as fast as the real one: the whole night takes about 90 real
  // seconds (under a wrapper such as valgrind, slower and with more lead).
  const bool slow = testing::ServiceIsWrapped();
  const std::chrono::seconds lead = slow ? 20min : 8min;
  const int rate = slow ? 45 : 90;
  const WallTime start = evening + minutes(4) - lead;
  setup.env = testing::FakeClockEnv(testing::UtcText(start, "%Y-%m-%d %H:%M:%S", hours(1)), rate);  // CET digits
  testing::ServiceProcess service(setup);
  const testing::FakeClockStart clock{std::chrono::steady_clock::now(), rate};

  // Runs: 23:59 and 00:03 CET for the evening's reset, 03:04 and 03:08 CEST
  // for the one just after the change.
  const WallTime runs[] = {evening + minutes(4), evening + minutes(8), change + minutes(4), change + minutes(8)};
  const std::chrono::seconds slack = slow ? 30s : 10s;
  for (int i = 0; i < 4; ++i) {
    const auto fake_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(runs[i] - start);
    ASSERT_TRUE(testing::ChecksDoneOnFakeClock(service, clock, fake_elapsed, slack, i + 1))
        << "check " << i + 1 << " did not end in time";
  }
  ASSERT_TRUE(testing::StopOnSigterm(service));

  // The setup records show the discovery day's instants in UTC: 03:00 CET is
  // 02:00 UTC there, though the check after the change runs at 01:04 UTC.
  const WallTime discovered_late = change + hours(1) - days(1);  // 03:00 CET the day before
  // A run may read the clock up to a fake minute late and still look at its minute.
  auto run = [](const char* type, int offset, WallTime due, std::vector<ExpectedAlert> alerts) {
    return ExpectedRun{type, offset, due, std::move(alerts), {}, 55s};
  };
  const std::vector<ExpectedAlert> evening_alert = {ExpectedAlert{801, "Pulsa & Data", 4, "23:55"}};
  const std::vector<ExpectedAlert> night_alert = {ExpectedAlert{802, "Games Ünlimited", 8, "03:00"}};
  EXPECT_TRUE(testing::RecordsAreRunsInTurn(
      service.Records(), {discovered_late, evening},
      {run("First Check", 4, runs[0], evening_alert), run("Second Check", 8, runs[1], evening_alert),
       run("First Check", 4, runs[2], night_alert), run("Second Check", 8, runs[3], night_alert)}));

  auto post = [](const std::string& checkType, int offset, const std::string& service_name, const std::string& account,
                 const std::string& agent, int status, const std::string& stored_at, WallTime due) {
    return ExpectedPost{
        ExpectedBody{"E2E Berlin", checkType, offset, service_name, account, agent, status, stored_at}, due, 55s};
  };
  EXPECT_TRUE(testing::PostedAlerts(
      receiver.Requests(), path,
      {
          post("First Check", 4, "Pulsa & Data", "SN-0001", "Agen Rina", 4, day_before + " 23:55:20", runs[0]),
          post("Second Check", 8, "Pulsa & Data", "SN-0001", "Agen Rina", 4, day_before + " 23:55:20", runs[1]),
          post("First Check", 4, "Games Ünlimited", "SN-0002", "", 8, day_of + " 03:00:40", runs[2]),
          post("Second Check", 8, "Games Ünlimited", "SN-0002", "", 8, day_of + " 03:00:40", runs[3]),
      }));
}

}  // namespace
}  // namespace bam
