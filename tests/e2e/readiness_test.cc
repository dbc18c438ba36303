// The service binary under a service manager's eyes: NOTIFY_SOCKET names a
// datagram socket of the test, which takes READY=1 once the service runs,
// a STATUS= line after start-up and after each check, with the check's own
// figures, and STOPPING=1 on SIGTERM. The check runs on a fake wall clock
// (libfaketime) started shortly before its minute. A NOTIFY_SOCKET that
// names no socket changes nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/e2e_expected.h"
#include "support/e2e_fixtures.h"
#include "support/e2e_records.h"
#include "support/e2e_service.h"
#include "support/e2e_steps.h"
#include "support/notify_listener.h"
#include "support/test_database.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"
#include "support/log_records.h"

namespace bam {
namespace {

using testing::kRunning;

using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using testing::AgentRow;
using testing::Listing;
using testing::NotifyListener;
using testing::Quote;
using testing::ServiceConfig;
using testing::ServiceProcess;
using testing::ServiceSetup;
using testing::SqlDateTime;

TEST(EndToEndReadinessTest, ReadyThenEachChecksFiguresThenStopping) {
  // Yesterday 10:00:15 and 10:02:00 (well inside the test certificates'
  // validity): four jobs, at 10:04, 10:06, 10:08 and 10:10.
  const WallTime day = std::chrono::floor<days>(std::chrono::system_clock::now()) - days(1);
  const WallTime reset = day + hours(10) + 15s;
  const WallTime later = day + hours(10) + minutes(2);
  testing::TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {
                                                    AgentRow{801, 1, 1, "1", 4, Quote(SqlDateTime(reset))},
                                                    AgentRow{802, 2, 2, "NULL", 8, Quote(SqlDateTime(reset))},
                                                    AgentRow{803, 3, 3, "2", 4, Quote(SqlDateTime(reset))},
                                                    AgentRow{804, 1, 2, "1", 0, Quote(SqlDateTime(later))},
                                                }));
  testing::TestCertificates certs;
  testing::TlsReceiver receiver(certs);
  // Discord refuses the alert of one record.
  receiver.SetHandler([](const testing::ReceivedRequest& r) {
    return r.body.find("SN-0002") != std::string::npos ? testing::Reply::Status(400, "{}") : testing::Reply{};
  });
  NotifyListener manager;
  ASSERT_TRUE(manager.ok());
  const std::chrono::seconds lead = testing::ServiceIsWrapped() ? 60s : 15s;
  ServiceSetup setup(ServiceConfig(db.Settings(), receiver.Url("/api/webhooks/1013/ready-token"), ""),
                     certs.ca_file());
  setup.env = testing::FakeClockEnv(SqlDateTime(day + hours(10) + minutes(4) - lead), 1);
  setup.env.push_back("NOTIFY_SOCKET=" + manager.path());
  ServiceProcess service(setup);

  // Ready once running, before the check: the record is there, no check's is.
  const std::optional<std::string> ready = manager.Receive(lead);
  ASSERT_TRUE(ready) << service.process().Stderr();
  const std::string at_ready = service.process().Stderr();
  EXPECT_TRUE(service.process().WaitForOutput(kRunning, 5s)) << at_ready;
  EXPECT_EQ(at_ready.find("[CHECK]"), std::string::npos) << at_ready;
  EXPECT_EQ(*ready, "READY=1\nSTATUS=4 checks a day; next check 10:04 UTC");

  // The first check at 10:04: three stuck, one refused.
  const std::optional<std::string> after_check = manager.Receive(lead + 45s);
  ASSERT_TRUE(after_check) << Listing(service.Records());
  EXPECT_TRUE(service.process().WaitForOutput("[CHECK] Discord alerts: 2/3 sent successfully", 5s))
      << Listing(service.Records());
  EXPECT_EQ(*after_check, "STATUS=last check 10:04 UTC (First Check): 3 stuck, 2/3 alerts sent; next check 10:06 UTC");

  service.process().Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(10s), "STOPPING=1");
  ASSERT_TRUE(testing::StopsWithStatus0(service));
  EXPECT_EQ(manager.Receive(200ms), std::nullopt);
}

// No reset times: the status says so. And with NOTIFY_SOCKET naming a path
// where no socket is, the service runs and logs exactly what it logs
// without one.
TEST(EndToEndReadinessTest, EmptyScheduleAndAMissingSocket) {
  testing::TestDatabase db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(testing::InsertNames(db));
  testing::TestCertificates certs;
  NotifyListener manager;
  ASSERT_TRUE(manager.ok());
  for (const std::string& socket : {manager.path(), manager.path() + "-missing"}) {
    SCOPED_TRACE(socket);
    ServiceSetup setup(ServiceConfig(db.Settings(), testing::kUnusedWebhook, ""), certs.ca_file());
    setup.env = {"NOTIFY_SOCKET=" + socket};
    ServiceProcess service(setup);
    ASSERT_TRUE(service.process().WaitForOutput(kRunning, 60s)) << service.process().Stderr();
    const bool listening = socket == manager.path();
    if (listening) {
      EXPECT_EQ(manager.Receive(10s), "READY=1\nSTATUS=no reset times; restart to pick up new ones");
    } else {
      EXPECT_FALSE(service.process().Wait(1s));  // still running
    }
    ASSERT_TRUE(testing::StopOnSigterm(service));
    if (listening) {
      EXPECT_EQ(manager.Receive(5s), "STOPPING=1");
    }
    EXPECT_EQ(manager.Receive(200ms), std::nullopt);
    EXPECT_TRUE(testing::RecordsAre(service.Records(), testing::EmptyScheduleLog()));
  }
}

}  // namespace
}  // namespace bam
