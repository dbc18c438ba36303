// Several copies of the service binary in real time against one scratch
// database and one TLS receiver per scenario, with `ha` on: while all are
// healthy (their wall clocks 10 s apart) each check alerts every stuck record
// once; when the running instance is killed or its database link freezes
// mid-check, a standby takes over and every record is alerted at least once;
// of three instances, the one that comes after the completed takeover skips;
// with `ha` off no lock statement reaches the server and the log is the
// ordinary one. Each instance posts under a sender name of its own, so the
// receiver tells who delivered what. The scenarios run side by side and all
// wait for the same check minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e_expected.h"
#include "support/e2e_fixtures.h"
#include "support/e2e_ha.h"
#include "support/e2e_records.h"
#include "support/e2e_service.h"
#include "support/e2e_steps.h"
#include "support/tcp_proxy.h"
#include "support/test_database.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::CheckParts;
using testing::ChecksDone;
using testing::Deliveries;
using testing::Delivery;
using testing::FaketimeEnv;
using testing::Figures;
using testing::FirstToWrite;
using testing::HaRecords;
using testing::HourMinute;
using testing::InsertStuck;
using testing::Listing;
using testing::NumberAfter;
using testing::PerAccount;
using testing::Reply;
using testing::RunningBefore;
using testing::ServiceConfig;
using testing::ServiceIsWrapped;
using testing::ServiceProcess;
using testing::ServiceSetup;
using testing::SqlDateTime;
using testing::StopOnSigterm;
using testing::TcpProxy;
using testing::TestCertificates;
using testing::TestDatabase;
using testing::Timeline;
using testing::TlsReceiver;
using testing::Until;
using testing::WrapperAllowance;

// The test-sized `ha` values: a standby waits longer than any check here
// takes, done is held longer than the clocks' skew plus a check, and a
// silent instance loses its locks after SessionTimeout().
constexpr seconds kWait{90};
constexpr char kWaitText[] = "1m30s";
constexpr seconds kHold{30};
constexpr char kHoldText[] = "30s";
// 2 s; under a wrapper 10 s, since a heartbeat there can come more than the
// 2/3 of the timeout late that the server tolerates (valgrind runs a
// process's threads one at a time, and a dozen such processes share the
// machine), and the server would drop the session of a healthy instance.
seconds SessionTimeout() { return ServiceIsWrapped() ? seconds(10) : seconds(2); }
// The healthy scenario's clocks are 10 s apart; its checks take a few seconds.
static_assert(kHold > 10s + 10s, "done must outlast the clocks' skew plus a check");

// How long the receiver takes to accept each post, so that a check of six
// records lasts about 3 s and a kill or a freeze lands in its middle.
constexpr milliseconds kSlowPost{500};
constexpr int kRecords = 6;
constexpr int kBeforeFailure = 3;

// The `ha` section, after the discord section that ServiceConfig ends with.
std::string HaSection(const std::string& group, bool enabled = true) {
  return std::string("ha:\n  enabled: ") + (enabled ? "true" : "false") + "\n  group: \"" + group +
         "\"\n  wait: " + kWaitText + "\n  hold: " + kHoldText + "\n  session_timeout: " +
         std::to_string(SessionTimeout().count()) + "s\n";
}

std::unique_ptr<ServiceProcess> StartInstance(const Timeline& t, const DatabaseSettings& database,
                                              const std::string& url, const std::string& sender,
                                              const std::string& ha, std::vector<std::string> env = {}) {
  ServiceSetup setup(ServiceConfig(database, url, sender) + ha, t.certs.ca_file());
  setup.env = std::move(env);
  return std::make_unique<ServiceProcess>(setup);
}

// {SN-0001: n, ...} for accounts first_id .. first_id + count - 1.
std::map<std::string, int> Each(int count, int n, int first_id = 1) {
  std::map<std::string, int> out;
  for (int id = first_id; id < first_id + count; ++id) out[testing::StuckAccount(id)] = n;
  return out;
}

void Print(const std::string& line) { std::cout << line + "\n" << std::flush; }

std::string Connection(std::optional<long> id) { return id ? std::to_string(*id) : "?"; }

// "First Check for reset_at=10:00".
std::string Label(const char* check_type, WallTime reset) {
  return std::string(check_type) + " for reset_at=" + HourMinute(reset);
}

// The record a standby writes when it begins to wait for `holder`.
std::string Waiting(std::optional<long> holder, WallTime due) {
  return "waiting for connection " + Connection(holder) + ", which is running it, until " +
         testing::UtcText(due + kWait, "%H:%M:%S") + " UTC";
}

// The index of the instance whose sender name is `sender`.
size_t SenderIndex(const std::vector<std::string>& senders, const std::string& sender) {
  return static_cast<size_t>(std::find(senders.begin(), senders.end(), sender) - senders.begin());
}

// The bound a scenario's service gets for its check, and for a takeover.
milliseconds CheckBound() { return 30s + WrapperAllowance(3 * kRecords); }
milliseconds TakeoverSlack() { return ServiceIsWrapped() ? milliseconds(10s) : milliseconds(1500ms); }

// Two instances whose wall clocks run 5 s ahead of and 5 s behind the real
// one, and two checks due at the same minute (the first check of one reset
// minute, the second of another): the one ahead runs each check and posts
// every record once; the one behind, 10 s later, finds each done and skips.
void HealthyWithSkew(const Timeline& t) {
  SCOPED_TRACE("two healthy instances 10 s apart");
  const WallTime first_reset = t.due - minutes(4);
  const WallTime second_reset = t.due - minutes(8);
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(InsertStuck(db, 3, first_reset, 1));
  ASSERT_TRUE(InsertStuck(db, 2, second_reset, 4));
  TlsReceiver receiver(t.certs);
  const std::string url = receiver.Url("/api/webhooks/3001/ha-skew");
  const DatabaseSettings login = db.Settings(db.OwnAccount());
  std::unique_ptr<ServiceProcess> ahead =
      StartInstance(t, login, url, "HA Ahead", HaSection("e2e-skew"), FaketimeEnv("+5s"));
  std::unique_ptr<ServiceProcess> behind =
      StartInstance(t, login, url, "HA Behind", HaSection("e2e-skew"), FaketimeEnv("-5s"));
  ASSERT_TRUE(RunningBefore(*ahead, t.due - 5s));
  ASSERT_TRUE(RunningBefore(*behind, t.due));
  ASSERT_TRUE(ChecksDone(*ahead, t.due + CheckBound(), 2));
  EXPECT_TRUE(behind->process().WaitForOutput("skipped, completed by connection ", Until(t.due + 5s + CheckBound()), 2))
      << Listing(behind->Records());
  ASSERT_TRUE(StopOnSigterm(*ahead));
  ASSERT_TRUE(StopOnSigterm(*behind));

  const std::vector<Delivery> deliveries = Deliveries(receiver);
  EXPECT_EQ(PerAccount(deliveries), Each(5, 1)) << "every record once";
  EXPECT_EQ(PerAccount(deliveries, "HA Ahead"), Each(5, 1));
  const std::vector<std::string> ahead_ha = HaRecords(*ahead);
  const std::vector<std::string> behind_ha = HaRecords(*behind);
  ASSERT_FALSE(ahead_ha.empty());
  ASSERT_FALSE(behind_ha.empty());
  EXPECT_EQ(ahead_ha[0].rfind("[HA] Lock group ", 0), 0u) << ahead_ha[0];
  EXPECT_EQ(ahead_ha[0], behind_ha[0]) << "one lock group on one server";
  for (const std::string& label : {Label("First Check", first_reset), Label("Second Check", second_reset)}) {
    SCOPED_TRACE(label);
    const std::vector<std::string> ran = CheckParts(*ahead, label);
    const std::optional<long> runner = NumberAfter(ran, "running as connection ");
    EXPECT_EQ(ran, (std::vector<std::string>{"running as connection " + Connection(runner),
                                             std::string("completed, holding done for ") + kHoldText}))
        << Listing(ahead->Records());
    EXPECT_EQ(CheckParts(*behind, label),
              std::vector<std::string>{"skipped, completed by connection " + Connection(runner)})
        << Listing(behind->Records());
  }
  Print("two healthy instances 10 s apart: deliveries per record: " + Figures(PerAccount(deliveries)));
}

// How the running instance fails once it has posted kBeforeFailure alerts.
enum class Failure { kKilled, kFrozen };

// `count` instances, a check of kRecords stuck records, and a receiver that
// takes kSlowPost per post; the instance that runs the check fails after
// kBeforeFailure posts: killed (SIGKILL), or its database link frozen (each
// instance reaches the server through a proxy of its own). A standby takes
// over within about a second of a kill, within the lock session's timeout
// of a freeze, and posts every record; of three, the last one skips.
void RunnerFails(const Timeline& t, const std::string& name, int count, Failure failure) {
  SCOPED_TRACE(name);
  const WallTime reset = t.due - minutes(4);
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(InsertStuck(db, kRecords, reset));
  TlsReceiver receiver(t.certs);
  receiver.SetReply(Reply::Delayed(kSlowPost));
  const std::string url = receiver.Url("/api/webhooks/3002/ha-failover");
  const std::string group = "e2e-" + std::to_string(count) + (failure == Failure::kKilled ? "-kill" : "-freeze");
  const DatabaseSettings login = db.Settings(db.OwnAccount());

  std::vector<std::unique_ptr<TcpProxy>> proxies;
  std::vector<std::unique_ptr<ServiceProcess>> services;
  std::vector<std::string> senders;
  for (int i = 0; i < count; ++i) {
    DatabaseSettings settings = login;
    if (failure == Failure::kFrozen) {
      proxies.push_back(std::make_unique<TcpProxy>(db.port()));
      ASSERT_TRUE(proxies.back()->ok());
      settings.Port = proxies.back()->port();
    }
    senders.push_back("HA Instance " + std::string(1, static_cast<char>('A' + i)));
    services.push_back(StartInstance(t, settings, url, senders.back(), HaSection(group)));
  }
  for (auto& service : services) ASSERT_TRUE(RunningBefore(*service, t.due));

  ASSERT_TRUE(receiver.WaitForRequests(kBeforeFailure, Until(t.due + CheckBound()))) << Listing(services[0]->Records());
  const size_t runner = SenderIndex(senders, Deliveries(receiver)[0].sender);
  ASSERT_LT(runner, senders.size()) << "a post from no instance of this scenario";
  const auto failed_at = steady_clock::now();
  if (failure == Failure::kKilled) {
    services[runner]->process().Signal(SIGKILL);
  } else {
    proxies[runner]->Freeze();
  }
  std::vector<ServiceProcess*> standbys;
  for (size_t i = 0; i < services.size(); ++i) standbys.push_back(i == runner ? nullptr : services[i].get());
  const std::optional<size_t> taker = FirstToWrite(standbys, ": taking over from connection ", t.due + CheckBound());
  const milliseconds takeover = std::chrono::duration_cast<milliseconds>(steady_clock::now() - failed_at);
  ASSERT_TRUE(taker) << "no standby took over; runner:\n" << Listing(services[runner]->Records());
  ServiceProcess& took_over = *services[*taker];
  ASSERT_TRUE(ChecksDone(took_over, t.due + 2 * CheckBound()));
  std::optional<size_t> third;
  for (size_t i = 0; i < services.size(); ++i) {
    if (i != runner && i != *taker) third = i;
  }
  if (third) {
    EXPECT_TRUE(services[*third]->process().WaitForOutput("skipped, completed by connection ",
                                                          Until(t.due + 2 * CheckBound())))
        << Listing(services[*third]->Records());
  }
  ServiceProcess& failed = *services[runner];
  if (failure == Failure::kKilled) {
    ASSERT_TRUE(failed.process().Wait(10s));
    EXPECT_TRUE(failed.process().signaled() && failed.process().term_signal() == SIGKILL);
  } else {
    // Cut off from the server, it posts its remaining alerts and finds its lock gone.
    EXPECT_TRUE(ChecksDone(failed, t.due + 2 * CheckBound()));
    EXPECT_TRUE(failed.process().WaitForOutput(": lock lost (", 10s + WrapperAllowance(kRecords)))
        << Listing(failed.Records());
    proxies[runner]->Thaw();
  }
  for (size_t i = 0; i < services.size(); ++i) {
    if (i != runner || failure == Failure::kFrozen) {
      EXPECT_TRUE(StopOnSigterm(*services[i])) << senders[i];
    }
  }

  const std::vector<Delivery> deliveries = Deliveries(receiver);
  const std::map<std::string, int> per_account = PerAccount(deliveries);
  ASSERT_EQ(per_account.size(), static_cast<size_t>(kRecords)) << Figures(per_account);
  for (const auto& [account, n] : per_account) EXPECT_GE(n, 1) << account;
  EXPECT_EQ(PerAccount(deliveries, senders[*taker]), Each(kRecords, 1)) << "the standby runs the whole check";
  if (failure == Failure::kKilled) {
    // Killed while the receiver held back its last post: each of its posts was a record of its own.
    const std::map<std::string, int> killed = PerAccount(deliveries, senders[runner]);
    EXPECT_EQ(killed.size(), static_cast<size_t>(kBeforeFailure)) << Figures(killed);
    for (const auto& [account, n] : killed) EXPECT_EQ(n, 1) << account;
  }
  if (third) {
    EXPECT_TRUE(PerAccount(deliveries, senders[*third]).empty());
  }

  const std::string label = Label("First Check", reset);
  const std::vector<std::string> ran = CheckParts(failed, label);
  const std::optional<long> first = NumberAfter(ran, "running as connection ");
  const std::vector<std::string> took = CheckParts(took_over, label);
  const std::optional<long> second = NumberAfter(took, " as connection ");
  if (failure == Failure::kKilled) {
    EXPECT_EQ(ran, std::vector<std::string>{"running as connection " + Connection(first)}) << Listing(failed.Records());
  } else {
    ASSERT_EQ(ran.size(), 2u) << Listing(failed.Records());
    EXPECT_EQ(ran[0], "running as connection " + Connection(first));
    EXPECT_TRUE(ran[1].rfind("\u26a0\ufe0f lock lost (", 0) == 0 &&
                ran[1].ends_with("); a standby may send this check's alerts again"))
        << ran[1];
  }
  EXPECT_EQ(took, (std::vector<std::string>{Waiting(first, t.due),
                                            "taking over from connection " + Connection(first) + " as connection " +
                                                Connection(second),
                                            std::string("completed, holding done for ") + kHoldText}))
      << Listing(took_over.Records());
  if (third) {
    EXPECT_EQ(CheckParts(*services[*third], label),
              (std::vector<std::string>{Waiting(first, t.due),
                                        "skipped, completed by connection " + Connection(second)}))
        << Listing(services[*third]->Records());
  }

  const milliseconds bound =
      failure == Failure::kKilled ? TakeoverSlack() : milliseconds(SessionTimeout()) + TakeoverSlack();
  EXPECT_LE(takeover, bound);
  if (failure == Failure::kFrozen) {
    // The server frees a silent session's locks only once its timeout has run
    // out since its last statement, a heartbeat about a third of the timeout
    // before the freeze (later under load): a takeover much sooner means the
    // freeze let the lock go some other way.
    EXPECT_GE(takeover, milliseconds(SessionTimeout()) / 3) << "taken over before the frozen lock was freed";
  }
  Print(name + ": takeover " + std::to_string(takeover.count()) + " ms after the " +
        (failure == Failure::kKilled ? "kill" : "freeze") + " (" + std::to_string(kBeforeFailure) + " of " +
        std::to_string(kRecords) + " alerts posted); deliveries per record: " + Figures(per_account));
}

// `ha.enabled: false` (with the section's other keys given) on two
// instances of one deployment: each runs the check and posts both records,
// its log is that of a single instance, and the server's general log holds
// the login's queries but no lock statement.
void HaOff(const Timeline& t) {
  SCOPED_TRACE("ha off, two instances");
  const WallTime reset = t.due - minutes(4);
  const std::string at = testing::Quote(SqlDateTime(reset));
  TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(db, {testing::AgentRow{101, 1, 1, "1", 4, at},
                                                 testing::AgentRow{102, 2, 2, "NULL", 8, at}}));
  const testing::MariaDbAccount account = db.OwnAccount();
  testing::GeneralLog general_log(db);
  ASSERT_TRUE(general_log.ok());
  TlsReceiver receiver(t.certs);
  const std::string path = "/api/webhooks/3003/ha-off";
  const std::vector<std::string> senders = {"HA Off One", "HA Off Two"};
  std::vector<std::unique_ptr<ServiceProcess>> services;
  for (const std::string& sender : senders) {
    services.push_back(StartInstance(t, db.Settings(account), receiver.Url(path), sender, HaSection("e2e-off", false)));
  }
  for (auto& service : services) ASSERT_TRUE(RunningBefore(*service, t.due));
  for (auto& service : services) ASSERT_TRUE(ChecksDone(*service, testing::CheckDone(t.due)));
  for (auto& service : services) ASSERT_TRUE(StopOnSigterm(*service));

  const testing::ExpectedRun run{"First Check", 4, t.due,
                                 {testing::ExpectedAlert{101, "Pulsa & Data", 4, HourMinute(reset)},
                                  testing::ExpectedAlert{102, "Games Ünlimited", 8, HourMinute(reset)}}};
  for (auto& service : services) {
    const std::vector<std::string> records = service->Records();
    EXPECT_TRUE(testing::RecordsAreRunsInTurn(records, {reset}, {run}));
    EXPECT_TRUE(HaRecords(*service).empty()) << Listing(records);
  }
  std::vector<testing::ExpectedPost> posts;
  for (const std::string& sender : senders) {
    posts.push_back({{sender, "First Check", 4, "Pulsa & Data", "SN-0001", "Agen Rina", 4, SqlDateTime(reset)}, t.due});
    posts.push_back({{sender, "First Check", 4, "Games Ünlimited", "SN-0002", "", 8, SqlDateTime(reset)}, t.due});
  }
  EXPECT_TRUE(testing::PostedAlerts(receiver.Requests(), path, posts));

  EXPECT_FALSE(general_log.Statements(account.User, "BIND_AGEN_ACC_SERV").empty())
      << "the general log holds none of the login's queries";
  for (const char* function : {"GET_LOCK", "IS_USED_LOCK", "RELEASE_LOCK", "IS_FREE_LOCK"}) {
    EXPECT_EQ(general_log.Statements(account.User, function), std::vector<std::string>{}) << function;
  }
  Print("ha off, two instances: deliveries per record: " + Figures(PerAccount(Deliveries(receiver))) + "; " +
        std::to_string(general_log.Statements(account.User).size()) + " statements of its login, none a lock");
}

TEST(EndToEndHaTest, ScenariosSideBySide) {
  TestCertificates certs;
  const Timeline t{certs, testing::NextMinuteBoundary(ServiceIsWrapped() ? 60s : 20s)};
  testing::RunSideBySide({
      {"two healthy instances 10 s apart", [&] { HealthyWithSkew(t); }},
      {"the runner killed mid-check", [&] { RunnerFails(t, "the runner killed mid-check", 2, Failure::kKilled); }},
      {"the runner's database link frozen mid-check",
       [&] { RunnerFails(t, "the runner's database link frozen mid-check", 2, Failure::kFrozen); }},
      {"three instances, the runner killed",
       [&] { RunnerFails(t, "three instances, the runner killed", 3, Failure::kKilled); }},
      {"ha off, two instances", [&] { HaOff(t); }},
  });
}

}  // namespace
}  // namespace bam
