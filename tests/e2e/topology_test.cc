// Where the database is not one server. On the real one-node Galera cluster
// with ha on, the service names the cluster and its size and says its locks
// are node-local, and still alerts; the check command says the same and
// finds that a lock keeps a second session out. On the spare server made
// read-only, both warn of a replica; writable again, neither does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::AgentRow;
using testing::Listing;
using testing::Quote;

constexpr char kHookPath[] = "/api/webhooks/5550031/topology";
constexpr char kReadOnly[] =
    "the server is read-only (a replica?): a replica that lags alerts records that were already fixed";

// "HOST:PORT (server_id N)" of the server behind `db`.
std::string ServerOf(testing::TestDatabase& db) {
  const auto identity = db.Query("SELECT @@hostname, @@server_id");
  if (identity.size() != 1) return "?";
  return identity[0][0].value_or("?") + ":" + std::to_string(db.port()) + " (server_id " +
         identity[0][1].value_or("?") + ")";
}

TEST(EndToEndTopologyTest, OnAGaleraNodeTheLocksAreNodeLocalAndAlertsStillGo) {
  const std::string unavailable = testing::GaleraUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const WallTime day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - 24h;
  testing::TestDatabase db(testing::GaleraDir());
  ASSERT_TRUE(testing::InsertNamesAndAgents(
      db, {AgentRow{71, 1, 1, "1", 4, Quote(testing::UtcText(day, "%Y-%m-%d") + " 10:00:00")}}));
  testing::TestCertificates certs;
  testing::TlsReceiver receiver(certs);
  const std::string config =
      testing::ServiceConfig(db.Settings(), receiver.Url(kHookPath), "") + "ha:\n  enabled: true\n  group: \"g\"\n";
  const std::string node = ServerOf(db);
  const std::string node_local = "the lock server is a node of a Galera cluster of 1 node: its locks are node-local, "
                                 "so every instance must lock on this same node, " + node;

  const std::chrono::seconds lead = testing::ServiceIsWrapped() ? 60s : 10s;
  testing::ServiceSetup setup(config, certs.ca_file());
  setup.env = testing::FakeClockEnv(testing::UtcText(day + 10h + 4min - lead, "%Y-%m-%d %H:%M:%S"), 1);
  {
    testing::ServiceProcess service(setup);
    ASSERT_TRUE(service.process().WaitForOutput("[CHECK] Duration: ", lead + 60s)) << Listing(service.Records());
    ASSERT_TRUE(receiver.WaitForRequests(1));
    ASSERT_TRUE(testing::StopOnSigterm(service));
    const std::vector<std::string> records = service.Records();
    EXPECT_THAT(records, Contains(StartsWith("[HA] Lock group "))) << Listing(records);
    EXPECT_THAT(records, Contains("[HA] \u26a0\ufe0f T" + node_local.substr(1))) << Listing(records);
    EXPECT_THAT(records, Not(Contains(HasSubstr("unguarded")))) << Listing(records);
  }
  ASSERT_EQ(receiver.Requests().size(), 1u);
  EXPECT_EQ(receiver.Requests()[0].target, kHookPath);
  EXPECT_THAT(receiver.Requests()[0].body, HasSubstr("SN-0001"));

  const testing::CheckRun check = testing::RunCheck(testing::ServiceSetup(config, certs.ca_file()), {});
  EXPECT_THAT(check.lines, Contains("ok   database: lock server: " + node + "; read-write, a node of a Galera cluster "
                                    "of 1 node")) << check.out;
  EXPECT_THAT(check.lines, Contains("warn database: " + node_local)) << check.out;
  EXPECT_THAT(check.lines,
              Contains("ok   database: lock exclusion: a second session cannot take a lock the first one holds"))
      << check.out;
}

// Sets the server's read_only for the life of the value, and back to OFF.
class ReadOnlyServer {
 public:
  explicit ReadOnlyServer(testing::TestDatabase& db) : db_(db) { ok_ = db_.Exec("SET GLOBAL read_only = ON"); }
  ~ReadOnlyServer() { db_.Exec("SET GLOBAL read_only = OFF"); }
  bool ok() const { return ok_; }

 private:
  testing::TestDatabase& db_;
  bool ok_ = false;
};

TEST(EndToEndTopologyTest, AReadOnlyServerIsWarnedOfByTheServiceAndTheCheckCommand) {
  // The spare server: the other tests, running beside this one, share the
  // private one.
  testing::TestDatabase db(testing::SpareServerDir());
  ASSERT_TRUE(db.ok());
  testing::TestCertificates certs;
  const testing::ServiceSetup setup(testing::ServiceConfig(db.Settings(), testing::kUnusedWebhook, ""),
                                    certs.ca_file());
  std::string warning(kReadOnly);
  warning[0] = 'T';
  {
    ReadOnlyServer read_only(db);
    ASSERT_TRUE(read_only.ok());
    const std::vector<std::string> records = testing::ServiceRecords(setup);
    const testing::CheckRun check = testing::RunCheck(setup, {});
    EXPECT_THAT(records, Contains("[WARN] " + warning)) << Listing(records);
    EXPECT_THAT(check.lines, Contains("warn database: " + std::string(kReadOnly) +
                                      " (read-only (read_only=ON), a single server)"))
        << check.out;
  }
  const std::vector<std::string> records = testing::ServiceRecords(setup);
  const testing::CheckRun check = testing::RunCheck(setup, {});
  EXPECT_THAT(records, Not(Contains(HasSubstr("read-only")))) << Listing(records);
  EXPECT_THAT(check.lines, Contains("ok   database: server: read-write, a single server")) << check.out;
}

}  // namespace
}  // namespace bam
