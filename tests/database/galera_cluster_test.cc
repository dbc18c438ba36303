// What the service's code relies on in a Galera cluster, shown on the real
// one-node cluster of tests/support/galera-server through the project's own
// pool and lock sessions: the topology is a node of a cluster of one, the lock
// session's identity says wsrep is on, and a named lock belongs to one
// session of the node at a time until it is released. Every test skips, with
// the reason galera-server left, when the cluster could not start here.
#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "database/lock_session.h"
#include "database/pool.h"
#include "database/topology.h"
#include "support/named_zone.h"
#include "support/test_database.h"

namespace bam {
namespace {

using namespace std::chrono_literals;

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

TEST_F(GaleraClusterTest, TheTopologyIsAWritableNodeOfAClusterOfOne) {
  Pool pool(tdb_->Settings(), SystemClock(), testing::UtcZone());
  Error err = pool.Open();
  ASSERT_TRUE(err.ok()) << err.message();
  ServerTopology topology;
  err = ReadServerTopology(pool, Soon(), &topology);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(topology.wsrep_on, std::optional<bool>(true));
  EXPECT_EQ(topology.cluster_size, std::optional<int64_t>(1));
  EXPECT_FALSE(topology.refuses_writes());
  EXPECT_FALSE(topology.group_replication());
  EXPECT_EQ(DescribeTopology(topology), "read-write, a node of a Galera cluster of 1 node");
}

TEST_F(GaleraClusterTest, TheLockSessionsIdentityNamesTheNodeWithWsrepOn) {
  std::unique_ptr<LockSession> session = OpenSession();
  ASSERT_NE(session, nullptr);
  LockServer server;
  Error err = session->Identity(Soon(), &server);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(server.port, tdb_->port());
  EXPECT_FALSE(server.hostname.empty());
  EXPECT_EQ(server.topology.wsrep_on, std::optional<bool>(true));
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
