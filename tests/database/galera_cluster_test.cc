// What the service's code relies on in a Galera cluster, shown on the real
// one-node cluster of tests/support/galera-server through the project's own
// pool and lock sessions: wsrep is on, the cluster counts one node, the lock
// session's identity says wsrep is on, and a named lock belongs to one
// session of the node at a time until it is released. Every test skips, with
// the reason galera-server left, when the cluster could not start here.
#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "database/lock_session.h"
#include "database/pool.h"
#include "support/named_zone.h"
#include "support/test_database.h"

namespace bam {
namespace {

using namespace std::chrono_literals;

struct WsrepOnRow {
  int64_t WsrepOn = -1;
};

struct StatusRow {
  std::string Name;
  std::string Value;
};

}  // namespace

template <>
inline const RecordFields<WsrepOnRow> kRecordFields<WsrepOnRow> = {{"@@wsrep_on", "WsrepOn", &WsrepOnRow::WsrepOn}};
template <>
inline const RecordFields<StatusRow> kRecordFields<StatusRow> = {{"Variable_name", "Name", &StatusRow::Name},
                                                                 {"Value", "Value", &StatusRow::Value}};

namespace {

MonoTime Soon() { return SystemClock().MonotonicNow() + 10s; }

class GaleraClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testing::GaleraUnavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
    tdb_ = std::make_unique<testing::TestDatabase>(testing::GaleraDir());
    ASSERT_TRUE(tdb_->ok());
  }

  std::unique_ptr<LockSession> OpenSession() {
    std::unique_ptr<LockSession> session;
    Error err = OpenLockSession(tdb_->Settings(), SystemClock(), testing::UtcZone(), 30s, Soon(), &session);
    EXPECT_TRUE(err.ok()) << err.message();
    return session;
  }

  std::unique_ptr<testing::TestDatabase> tdb_;
};

TEST_F(GaleraClusterTest, WsrepIsOnAndTheClusterCountsOneNode) {
  Pool pool(tdb_->Settings(), SystemClock(), testing::UtcZone());
  Error err = pool.Open();
  ASSERT_TRUE(err.ok()) << err.message();

  std::vector<WsrepOnRow> wsrep;
  err = pool.QueryRows(Soon(), "SELECT @@wsrep_on", {}, &wsrep);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(wsrep.size(), 1u);
  EXPECT_EQ(wsrep[0].WsrepOn, 1);

  std::vector<StatusRow> size;
  err = pool.QueryRows(Soon(), "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size'", {}, &size);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(size.size(), 1u);
  EXPECT_EQ(size[0].Name, "wsrep_cluster_size");
  EXPECT_EQ(size[0].Value, "1");
}

TEST_F(GaleraClusterTest, TheLockSessionsIdentityNamesTheNodeWithWsrepOn) {
  std::unique_ptr<LockSession> session = OpenSession();
  ASSERT_NE(session, nullptr);
  LockServer server;
  Error err = session->Identity(Soon(), &server);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(server.port, tdb_->port());
  EXPECT_FALSE(server.hostname.empty());
  EXPECT_EQ(server.wsrep_on, std::optional<bool>(true));
}

TEST_F(GaleraClusterTest, ANamedLockBelongsToOneSessionOfTheNodeUntilReleased) {
  std::unique_ptr<LockSession> first = OpenSession();
  std::unique_ptr<LockSession> second = OpenSession();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Of this process alone, so that no other run on the same node meets it.
  const std::string name = "bam_x_" + std::to_string(getpid());

  LockAnswer answer = LockAnswer::kNull;
  Error err = first->TakeLock(name, 0ms, Soon(), &answer);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(answer, LockAnswer::kTaken);
  err = second->TakeLock(name, 0ms, Soon(), &answer);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(answer, LockAnswer::kBusy);

  std::optional<int64_t> holder;
  err = second->LockHolder(name, Soon(), &holder);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(holder, first->connection_id());
  bool held = false;
  err = first->HoldsLock(name, Soon(), &held);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(held);
  err = second->HoldsLock(name, Soon(), &held);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(held);

  bool released = false;
  err = first->ReleaseLock(name, Soon(), &released);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(released);
  err = second->TakeLock(name, 0ms, Soon(), &answer);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(answer, LockAnswer::kTaken);
  err = first->LockHolder(name, Soon(), &holder);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(holder, second->connection_id());
}

}  // namespace
}  // namespace bam
