// The service binary through a Discord outage: 20 stuck records, and a
// webhook that answers 503 (or, in the second case, resets every
// connection) for the first 30 seconds of the check, then recovers. Every
// alert is delivered, once, after the back-off waits of the first; the
// check's duration is printed for the record. The service runs on a fake
// wall clock (libfaketime, real rate) that starts just before its check
// minute, so nothing waits for a real minute boundary.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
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
using testing::AgentRow;
using testing::Listing;
using testing::Quote;
using testing::ReceivedRequest;
using testing::Reply;
using testing::StartingWith;
using Steady = std::chrono::steady_clock;

constexpr int kStuck = 20;
constexpr auto kOutage = 30s;

// Answers `during` to every request in the first kOutage after the first
// one, then 204.
class Outage {
 public:
  explicit Outage(Reply during) : during_(std::move(during)) {}
  Reply Answer(const ReceivedRequest& request) {
    std::lock_guard<std::mutex> hold(mu_);
    const Steady::time_point now = Steady::now();
    if (!first_) first_ = now;
    if (now < *first_ + kOutage) return during_;
    accepted_.push_back(request.body);
    return Reply::Status(204);
  }
  std::vector<std::string> Accepted() {
    std::lock_guard<std::mutex> hold(mu_);
    return accepted_;
  }

 private:
  const Reply during_;
  std::mutex mu_;
  std::optional<Steady::time_point> first_;
  std::vector<std::string> accepted_;
};

void ThroughAnOutage(const Reply& during, const std::string& failure_start) {
  // Yesterday's 10:00 UTC reset, checked at 10:04 on the fake clock.
  const WallTime day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - 24h;
  const std::string date = testing::UtcText(day, "%Y-%m-%d");
  testing::TestDatabase db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(testing::InsertNames(db));
  // One reset time, and an account of its own for each record, so that
  // each alert's body is its own.
  std::string accounts = "INSERT INTO acc_id (id, snid) VALUES ";
  std::vector<AgentRow> rows;
  for (int id = 1; id <= kStuck; ++id) {
    if (id > 3) accounts += fmt::format("{}({}, 'SN-{:04}')", id > 4 ? ", " : "", id, id);
    rows.push_back(AgentRow{id, 1, id, "1", 4, Quote(date + " 10:00:00")});
  }
  ASSERT_TRUE(db.Exec(accounts));
  ASSERT_TRUE(testing::InsertAgents(db, rows));

  testing::TestCertificates certs;
  testing::TlsReceiver receiver(certs);
  Outage outage(during);
  receiver.SetHandler([&](const ReceivedRequest& r) { return outage.Answer(r); });
  const std::string path = "/api/webhooks/3030/outage-token";
  testing::ServiceSetup setup(testing::ServiceConfig(db.Settings(), receiver.Url(path), ""), certs.ca_file());
  const bool slow = testing::ServiceIsWrapped();
  const std::chrono::seconds lead = slow ? 60s : 10s;
  setup.env = testing::FakeClockEnv(testing::UtcText(day + 10h + 4min - lead, "%Y-%m-%d %H:%M:%S"), 1);
  testing::ServiceProcess service(setup);

  const std::chrono::seconds allowance = slow ? 120s : 0s;
  ASSERT_TRUE(service.process().WaitForOutput("[CHECK] Duration: ", lead + kOutage + 60s + allowance))
      << Listing(service.Records());
  ASSERT_TRUE(testing::StopOnSigterm(service));

  const std::vector<std::string> records = service.Records();
  EXPECT_EQ(StartingWith(records, "[CHECK] Discord alerts: "),
            std::vector<std::string>{"[CHECK] Discord alerts: 20/20 sent successfully"})
      << Listing(records);
  EXPECT_TRUE(StartingWith(records, "[ERROR]").empty()) << Listing(records);
  const std::vector<std::string> retries = StartingWith(records, "[DISCORD] Delivery failed (" + failure_start);
  ASSERT_GE(retries.size(), 4u) << Listing(records);
  EXPECT_EQ(retries.size(), StartingWith(records, "[DISCORD] Delivery failed (").size()) << Listing(records);

  const std::vector<std::string> accepted = outage.Accepted();
  EXPECT_EQ(accepted.size(), static_cast<size_t>(kStuck));
  EXPECT_EQ(std::set<std::string>(accepted.begin(), accepted.end()).size(), accepted.size()) << "an alert twice";
  const std::vector<std::string> durations = StartingWith(records, "[CHECK] Duration: ");
  ASSERT_EQ(durations.size(), 1u);
  std::cout << "outage (" << failure_start << "...): " << accepted.size() << "/" << kStuck << " delivered, "
            << durations[0] << ", " << retries.size() << " retries, the first: " << retries.front() << "\n";
  EXPECT_EQ(service.process().Stderr().find("outage-token"), std::string::npos);
}

TEST(EndToEndOutageTest, ServerErrorsForThirtySecondsCostNoAlert) {
  ThroughAnOutage(Reply::Status(503, R"({"message": "Service Unavailable"})"), "discord API error: status 503: ");
}

TEST(EndToEndOutageTest, ResetConnectionsForThirtySecondsCostNoAlert) {
  ThroughAnOutage(Reply::Reset(), "http request failed: ");
}

}  // namespace
}  // namespace bam
