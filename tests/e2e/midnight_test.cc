// A reset at 23:56 UTC is checked at 00:00 and 00:04 of the next day. The
// service runs on a fake wall clock (libfaketime, preloaded) that starts at
// 23:59:30 and runs eight times as fast (slower and earlier when it runs under
// valgrind); the monotonic clock stays real. libfaketime also shifts and
// scales the absolute CLOCK_REALTIME timeout of pthread_cond_timedwait, on
// which the scheduler sleeps until the next due minute: without that the
// first check would come 30 real seconds after the start instead of about 4,
// and the bounded waits below would fail.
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
using testing::SqlDateTime;

// The day whose 23:56 is faked: the last day of this month, so that the
// checks fall into a new month (or year); tomorrow when the month ends more
// than 25 days ahead, beyond what the test certificates (valid for 30 days
// from now) allow.
WallTime FakeDay() {
  const auto today = std::chrono::floor<days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{today};
  const std::chrono::sys_days last{ymd.year() / ymd.month() / std::chrono::last};
  return last - today <= days(25) ? WallTime(last) : WallTime(today + days(1));
}

TEST(EndToEndFakeClockTest, ResetAt2356IsCheckedAtMidnightAndFourMinutesPast) {
  const WallTime day = FakeDay();
  const WallTime reset = day + hours(23) + minutes(56);
  const WallTime midnight = day + days(1);
  testing::TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(
      db, {
              AgentRow{701, 1, 1, "1", 4, Quote(SqlDateTime(reset))},
              AgentRow{702, 2, 2, "NULL", 8, Quote(SqlDateTime(reset))},
              // The same time of day a day earlier: one schedule, never found.
              AgentRow{703, 3, 3, "2", 4, Quote(SqlDateTime(reset - days(1)))},
          }));
  testing::TestCertificates certs;
  testing::TlsReceiver receiver(certs);
  const std::string path = "/api/webhooks/1007/midnight-token";
  testing::ServiceSetup setup(testing::ServiceConfig(db.Settings(), receiver.Url(path), "E2E Midnight"),
                              certs.ca_file());
  // Fake seconds from the start to midnight, and how many pass per real one.
  const bool slow = testing::ServiceIsWrapped();
  const std::chrono::seconds lead = slow ? 60s : 30s;
  const int rate = slow ? 4 : 8;
  setup.env = testing::FakeClockEnv(SqlDateTime(midnight - lead), rate);
  testing::ServiceProcess service(setup);
  const testing::FakeClockStart clock{std::chrono::steady_clock::now(), rate};

  // Each check is due lead / rate, and (lead + 4 min) / rate, real seconds
  // after the start (3.75 s and 34 s), and done within `slack` of that.
  const std::chrono::seconds slack = slow ? 20s : 8s;
  ASSERT_TRUE(testing::ChecksDoneOnFakeClock(service, clock, lead, slack, 1)) << "no check at fake midnight";
  ASSERT_TRUE(testing::ChecksDoneOnFakeClock(service, clock, lead + minutes(4), slack, 2)) << "no check at fake 00:04";
  ASSERT_TRUE(testing::StopOnSigterm(service));

  const std::vector<ExpectedAlert> alerts = {ExpectedAlert{701, "Pulsa & Data", 4, "23:56"},
                                             ExpectedAlert{702, "Games Ünlimited", 8, "23:56"}};
  const std::vector<ExpectedRun> runs = {ExpectedRun{"First Check", 4, midnight, alerts},
                                         ExpectedRun{"Second Check", 8, midnight + minutes(4), alerts}};
  EXPECT_TRUE(testing::RecordsAreRunsInTurn(service.Records(), {reset}, runs));
  // The stamps follow the fake clock into the new day.
  const std::string text = service.process().Stderr();
  const size_t header = text.find("[CHECK] ========== First Check");
  ASSERT_NE(header, std::string::npos);
  const size_t line = text.rfind('\n', header) + 1;
  EXPECT_EQ(text.substr(line, 17), testing::UtcText(midnight, "%Y/%m/%d 00:00:")) << text.substr(line, 80);

  auto post = [&](const std::string& checkType, int offset, const std::string& service_name, const std::string& account,
                  const std::string& agent, int status, WallTime due) {
    return ExpectedPost{ExpectedBody{"E2E Midnight", checkType, offset, service_name, account, agent, status,
                                     SqlDateTime(reset)},
                        due};
  };
  EXPECT_TRUE(testing::PostedAlerts(
      receiver.Requests(), path,
      {
          post("First Check", 4, "Pulsa & Data", "SN-0001", "Agen Rina", 4, midnight),
          post("First Check", 4, "Games Ünlimited", "SN-0002", "", 8, midnight),
          post("Second Check", 8, "Pulsa & Data", "SN-0001", "Agen Rina", 4, midnight + minutes(4)),
          post("Second Check", 8, "Games Ünlimited", "SN-0002", "", 8, midnight + minutes(4)),
      }));
}

}  // namespace
}  // namespace bam
