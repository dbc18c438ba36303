// The service binary from start to stop without a check: an empty schedule
// (it idles, then stops on SIGTERM), a database or name server that never
// answers (start-up fails at its deadline), and a stop signal while the
// database does not answer during start-up (the signal's default action ends it).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "database/pool.h"
#include "support/e2e_expected.h"
#include "support/e2e_fixtures.h"
#include "support/e2e_records.h"
#include "support/e2e_service.h"
#include "support/e2e_steps.h"
#include "support/test_database.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"
#include "support/test_env.h"
#include "support/log_records.h"

namespace bam {
namespace {

using testing::kBanner;
using testing::kRunning;
using testing::kUnusedWebhook;

using namespace std::chrono_literals;
using testing::AgentRow;
using testing::Exactly;
using testing::Expected;
using testing::PlainHttp;
using testing::Quote;
using testing::RecordsAre;
using testing::ServiceConfig;
using testing::ServiceProcess;
using testing::TestCertificates;
using testing::TestDatabase;
using testing::TlsReceiver;

TEST(EndToEndStartUpTest, NoResetTimesIdlesThenStopsOnSigterm) {
  TestDatabase db;
  // Stuck records, none of which takes part in the daily reset with a time.
  ASSERT_TRUE(testing::InsertNamesAndAgents(
      db, {
              AgentRow{1, 1, 1, "1", 4, Quote("2026-01-01 10:00:00"), /*daily_reset=*/0},
              AgentRow{2, 1, 1, "1", 4, Quote("2026-01-01 11:00:00"), 1, /*aktif=*/0},
              AgentRow{3, 1, 1, "1", 8, Quote("2026-01-01 12:00:00"), 1, 1, Quote("2026-01-02 00:00:00")},
              AgentRow{4, 1, 1, "1", 8, "NULL"},
          }));
  TestCertificates certs;
  ServiceProcess service(testing::ServiceSetup(ServiceConfig(db.Settings(), kUnusedWebhook, ""), certs.ca_file()));

  ASSERT_TRUE(service.process().WaitForOutput(kRunning, 60s)) << service.process().Stderr();
  // Idle: it keeps running and writes nothing more.
  EXPECT_FALSE(service.process().Wait(2s));
  EXPECT_TRUE(RecordsAre(service.Records(), testing::StartupRecords({})));

  ASSERT_TRUE(testing::StopOnSigterm(service));
  EXPECT_TRUE(RecordsAre(service.Records(), testing::EmptyScheduleLog()));
}

// Keys that no setting has (a typo, a section of another program) are
// ignored as before, each with one warning right after the banner.
TEST(EndToEndStartUpTest, UnknownKeysAreWarnedOfAndIgnored) {
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  TestCertificates certs;
  const std::string config = "logging:\n  level: debug\n" + ServiceConfig(db.Settings(), kUnusedWebhook, "") +
                             "  notify_check_failure: false\n";
  ServiceProcess service(testing::ServiceSetup(config, certs.ca_file()));
  ASSERT_TRUE(service.process().WaitForOutput(kRunning, 60s)) << service.process().Stderr();
  Expected expected = testing::StartupRecords({});
  expected.insert(expected.begin() + 1, {Exactly("[WARN] Unknown configuration key logging (ignored)"),
                                         Exactly("[WARN] Unknown configuration key discord.notify_check_failure "
                                                 "(ignored)")});
  EXPECT_TRUE(RecordsAre(service.Records(), expected));
  EXPECT_TRUE(testing::StopOnSigterm(service));
}

// Start-up that cannot finish within its 30 s: the fatal record, exit
// status 1 (so the supervisor restarts it), and not before the 30 s.
void ExpectStartUpFailsAtItsDeadline(ServiceProcess& service, const std::string& fatal) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.process().Wait(Pool::kOpenTimeout + 30s)) << service.process().Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - started, Pool::kOpenTimeout - 1s);
  EXPECT_TRUE(service.process().exited());
  EXPECT_EQ(service.process().exit_code(), 1);
  EXPECT_TRUE(RecordsAre(service.Records(), {Exactly(kBanner), Exactly(fatal)}));
}

TEST(EndToEndStartUpTest, DatabaseThatTakesTheConnectionAndNeverAnswersFailsStartUp) {
  TestCertificates certs;
  TlsReceiver silent{PlainHttp{}};
  const DatabaseSettings settings{"127.0.0.1", silent.port(), "bam_test", "bam-test-pw", "bam_test_none"};
  ServiceProcess service(testing::ServiceSetup(ServiceConfig(settings, kUnusedWebhook, ""), certs.ca_file()));
  ExpectStartUpFailsAtItsDeadline(service, "[ERROR] Failed to connect to database: context deadline exceeded");
  EXPECT_EQ(silent.Connections(), 1);
}

TEST(EndToEndStartUpTest, HostNameThatNeverResolvesFailsStartUp) {
  const std::string tool = testing::RequiredEnv("BAM_BUILD_DIR") + "/tools/unanswered_dns";
  {
    testing::SubprocessOptions probe;
    probe.binary = tool;
    probe.args = {"/bin/true"};
    testing::Subprocess isolated(probe);
    ASSERT_TRUE(isolated.Wait(10s));
    if (isolated.exit_code() == 77) GTEST_SKIP() << "no private namespaces here: " << isolated.Stderr();
    ASSERT_EQ(isolated.exit_code(), 0) << isolated.Stderr();
  }
  TestCertificates certs;
  const DatabaseSettings settings{"db.bind-agents.test", 3306, "bam_test", "bam-test-pw", "bam_test_none"};
  testing::ServiceSetup setup(ServiceConfig(settings, kUnusedWebhook, ""), certs.ca_file());
  setup.prefix = {tool};
  ServiceProcess service(setup);
  ExpectStartUpFailsAtItsDeadline(
      service, "[ERROR] Failed to connect to database: dial tcp: lookup db.bind-agents.test: i/o timeout");
}

TEST(EndToEndStartUpTest, StopSignalWhileTheDatabaseDoesNotAnswerEndsTheProcess) {
  TestCertificates certs;
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signo));
    // A plain listener that takes the connection and waits for a request
    // that never comes: the service waits for a server greeting forever.
    TlsReceiver silent{PlainHttp{}};
    const DatabaseSettings settings{"127.0.0.1", silent.port(), "bam_test", "bam-test-pw", "bam_test_none"};
    ServiceProcess service(testing::ServiceSetup(ServiceConfig(settings, kUnusedWebhook, ""), certs.ca_file()));

    for (int i = 0; i < 1000 && silent.Connections() == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(silent.Connections(), 1) << service.process().Stderr();
    // Held in the connection step, past the banner.
    EXPECT_FALSE(service.process().Wait(500ms));

    service.process().Signal(signo);
    ASSERT_TRUE(service.process().Wait(10s));
    EXPECT_TRUE(service.process().signaled());
    EXPECT_EQ(service.process().term_signal(), signo);
    EXPECT_TRUE(RecordsAre(service.Records(), {Exactly(kBanner)}));
  }
}

}  // namespace
}  // namespace bam
