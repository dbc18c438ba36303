// The resolution watch over the production road: check runs post their
// alerts through the run's posts and the real webhook client to a
// Discord-like receiver that stores each message (wait=true answers 200 with
// its id) and edits it (PATCH), on a hand-driven clock; the records' states
// come from a fake source, which counts its reads.
#include "resolve/resolution_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "check/run.h"
#include "check/run_posts.h"
#include "discord/discord.h"
#include "support/discord_webhook.h"
#include "support/e2e_records.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/named_zone.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedRequest;
using testing::Reply;
using testing::UtcAt;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kHookPath[] = "/api/webhooks/31/watch-token";
const WallTime kReset = UtcAt(2026, 12, 17, 10, 0, 0);

BindAgent Stuck(int64_t id) {
  BindAgent a;
  a.ID = id;
  a.Status = 4;
  a.DailyReset = true;
  a.DailyResetAt = kReset + std::chrono::seconds(id);
  a.ServiceName = "Service " + std::to_string(id);
  a.AccidSnid = "SN-" + std::to_string(id);
  a.AgentName = "Agent " + std::to_string(id);
  return a;
}

// The records' states as the database would give them; every read counted.
class States final : public RecordStateSource {
 public:
  Error Read(MonoTime, std::span<const int64_t> ids, std::vector<RecordState>* rows) override {
    std::lock_guard lock(mu_);
    reads.emplace_back(ids.begin(), ids.end());
    for (int64_t id : ids) {
      if (const auto it = states_.find(id); it != states_.end()) rows->push_back(it->second);
    }
    return Error();
  }
  void Set(int64_t id, int64_t status, int64_t aktif = 1) {
    std::lock_guard lock(mu_);
    states_[id] = RecordState{id, status, aktif, 1, 0};
  }
  void Remove(int64_t id) {
    std::lock_guard lock(mu_);
    states_.erase(id);
  }
  std::vector<std::vector<int64_t>> Reads() {
    std::lock_guard lock(mu_);
    return reads;
  }

 private:
  std::mutex mu_;
  std::map<int64_t, RecordState> states_;
  std::vector<std::vector<int64_t>> reads;
};

class FixedRows final : public StuckAgentSource {
 public:
  Error Query(MonoTime, WallTime, WallTime, std::vector<BindAgent>* out) override {
    *out = rows;
    return Error();
  }
  std::vector<BindAgent> rows;
};

// An environment that trusts the receiver's certificate.
HttpEnvironment Trusting(const testing::TestCertificates& certs) {
  HttpEnvironment env;
  env.CaFile = certs.ca_file();
  return env;
}

class ResolutionWatchTest : public ::testing::Test {
 protected:
  ResolutionWatchTest() {
    settings.WebhookURL = receiver.Url(kHookPath);
    receiver.SetHandler(discord.Handler());
  }

  // The check `job` of kReset, due now, finding `ids` stuck, with `watch`
  // keeping its alerts.
  void RunCheck(ResolutionWatch& watch, const CheckJob& job, std::vector<int64_t> ids) {
    FixedRows source;
    for (int64_t id : ids) source.rows.push_back(Stuck(id));
    const PostingContext posting{clock, testing::UtcZone(), log.logger(), client, "watch-host", login, &watch, kReset};
    RunPosts posts(posting);
    RunStuckAgentCheck({clock, log.logger(), source, posts}, job.offset_minutes, job.check_type, clock.Now());
    watch.CheckEnded(job, kReset);
  }

  // The requests of `method` the receiver got, in order.
  std::vector<ReceivedRequest> Requests(const std::string& method) const {
    std::vector<ReceivedRequest> out;
    for (const ReceivedRequest& r : receiver.Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  // Waits (really, up to 10 s) until the log holds `record`.
  bool AwaitRecord(const std::string& record) const {
    for (int i = 0; i < 1000; ++i) {
      const std::vector<std::string> m = log.Messages();
      if (std::find(m.begin(), m.end(), record) != m.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits (really, up to 10 s) until `n` records begin with `prefix`.
  bool AwaitCount(std::string_view prefix, size_t n) const {
    for (int i = 0; i < 1000 && Count(prefix) < n; ++i) std::this_thread::sleep_for(10ms);
    return Count(prefix) >= n;
  }
  size_t Count(std::string_view prefix) const {
    size_t n = 0;
    for (const std::string& m : log.Messages()) n += m.starts_with(prefix);
    return n;
  }

  testing::TestCertificates certs;
  testing::TlsReceiver receiver{certs};
  testing::DiscordWebhook discord{100, 1s};
  testing::ManualClock clock{kReset + 4min};
  testing::LogCapture log{clock};
  DiscordSettings settings;
  const DatabaseSettings login;
  std::string fallback;
  const HttpEnvironment env = Trusting(certs);
  WebhookBuckets buckets;
  StopDeadline stop;
  const WebhookClient client{settings, fallback, DefaultUsername, env, clock, log.logger(), buckets, stop,
                             [] { return 0.0; }};
  States states;
  const ResolveContext ctx{clock, testing::UtcZone(), log.logger(), client, states};
};

// A record fixed before the second check is edited green in the first
// check's message at the second check; one fixed during the watch at the
// next read, in both messages that hold it; one still stuck at the watch's
// end stays red, and the end says how many.
TEST_F(ResolutionWatchTest, FixedRecordsAreEditedGreenInEveryMessageThatHoldsThem) {
  ResolutionWatch watch(ctx, ResolvedMode::kEdit, 1h);
  for (int64_t id : {1, 2, 3}) states.Set(id, 4);
  RunCheck(watch, kFirstCheck, {1, 2, 3});
  const std::vector<ReceivedRequest> first = Requests("POST");
  ASSERT_EQ(first.size(), 3u);
  for (const ReceivedRequest& r : first) EXPECT_THAT(r.target, HasSubstr("?wait=true"));
  EXPECT_TRUE(Requests("PATCH").empty());

  clock.Set(kReset + 8min);
  states.Set(2, 0);
  RunCheck(watch, kSecondCheck, {1, 3});
  // Only the first check's record the second check did not find again was read.
  EXPECT_THAT(states.Reads(), ElementsAre(std::vector<int64_t>{2}));
  const std::vector<ReceivedRequest> edits = Requests("PATCH");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_THAT(edits[0].target, ::testing::EndsWith("/messages/1184829382943928321"));
  const nlohmann::json edited = nlohmann::json::parse(edits[0].body);
  EXPECT_FALSE(edited.contains("username"));
  EXPECT_FALSE(edited.contains("content"));
  ASSERT_EQ(edited["embeds"].size(), 1u);
  EXPECT_EQ(edited["embeds"][0]["title"], "RESOLVED: Reset Failure Detected (First Check)");
  EXPECT_EQ(edited["embeds"][0]["color"], 3066993);
  EXPECT_THAT(edited["embeds"][0]["description"].get<std::string>(),
              ::testing::EndsWith("\n**Resolved:** status 0 at 2026-12-17 10:08:00 UTC"));
  EXPECT_THAT(log.Messages(), ::testing::Contains("[DISCORD] Marking resolved bind_agent_id=2 (status 0)"));

  // The first read of the watch: record 3 inactive meanwhile.
  states.Set(3, 4, 0);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Set(kReset + 13min);
  ASSERT_TRUE(receiver.WaitForRequests(first.size() + 2 + 1 + 2));
  // The receiver counts a request before the fake stores it; the client
  // records each reply once it has it.
  ASSERT_TRUE(AwaitCount("[DISCORD] Webhook sent successfully", first.size() + 2 + 1 + 2));
  EXPECT_THAT(states.Reads(), ElementsAre(std::vector<int64_t>{2}, std::vector<int64_t>{1, 3}));
  EXPECT_EQ(discord.Stored("1184829382943928322")[0]["title"], "RESOLVED: Reset Failure Detected (First Check)");
  EXPECT_EQ(discord.Stored("1184829382943928324")[0]["title"], "RESOLVED: Reset Failure Detected (Second Check)");
  EXPECT_EQ(discord.Stored("1184829382943928320")[0]["title"], "SYSTEM ALERT: Reset Failure Detected (First Check)");

  // Its end: record 1 stays red.
  clock.Set(kReset + 8min + 1h);
  ASSERT_TRUE(AwaitRecord("[CHECK] Watch of reset_at=10:00 ended: 2 of 3 alerted records fixed, 1 still stuck (their "
                          "alerts stay red)"))
      << testing::Listing(log.Messages());
  const size_t reads = states.Reads().size();
  clock.Set(kReset + 3h);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(states.Reads().size(), reads) << "nothing is read once the watch ended";
}

// Ten alerts in one message, three fixed: one edit of that message, the
// three embeds green and the other seven exactly as they were.
TEST_F(ResolutionWatchTest, APackedMessageIsEditedOnceWithOnlyItsFixedEmbedsChanged) {
  ResolutionWatch watch(ctx, ResolvedMode::kEdit, 0s);
  std::vector<BindAgent> agents;
  std::vector<DiscordEmbed> embeds;
  for (int64_t id = 1; id <= 10; ++id) {
    agents.push_back(Stuck(id));
    embeds.push_back(ComposeAlert(AlertRecordOf(agents.back()), "First Check", 4, clock.Now(), testing::UtcZone()).embed);
    states.Set(id, 4);
  }
  ClientPoster poster(client, SendOptions{});
  std::string id;
  ASSERT_TRUE(poster.Post(embeds, MessageOptions{.keep_id = true}, &id).ok());
  watch.Alerted(kFirstCheck, kReset, agents, SentMessage{id, embeds});
  const nlohmann::json before = discord.Stored(id);
  for (int64_t fixed : {2, 5, 9}) states.Set(fixed, 0);
  clock.Set(kReset + 8min);
  watch.CheckEnded(kSecondCheck, kReset);
  ASSERT_EQ(Requests("PATCH").size(), 1u);
  const nlohmann::json after = discord.Stored(id);
  ASSERT_EQ(after.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    const bool fixed = i == 1 || i == 4 || i == 8;
    EXPECT_EQ(after[i]["color"], fixed ? 3066993 : 15158332) << i;
    if (!fixed) {
      EXPECT_EQ(after[i].dump(), before[i].dump()) << i;
    }
  }
  EXPECT_EQ(Count("[DISCORD] Marking resolved bind_agent_id="), 3u);
  EXPECT_THAT(log.Messages(),
              ::testing::Contains("[CHECK] Watch of reset_at=10:00 ended: 3 of 10 alerted records fixed, 7 still "
                                  "stuck (their alerts stay red)"));
}

// A message Discord no longer has: the fix is posted instead, silently.
TEST_F(ResolutionWatchTest, AnEditOfAMessageThatIsGoneFallsBackToASilentPost) {
  ResolutionWatch watch(ctx, ResolvedMode::kEdit, 0s);
  for (int64_t id : {1, 2}) states.Set(id, 4);
  RunCheck(watch, kFirstCheck, {1, 2});
  discord.Forget("1184829382943928320");
  states.Set(1, 0);
  states.Remove(2);
  clock.Set(kReset + 8min);
  RunCheck(watch, kSecondCheck, {});
  ASSERT_EQ(Requests("PATCH").size(), 2u);
  const std::vector<ReceivedRequest> posts = Requests("POST");
  ASSERT_EQ(posts.size(), 3u);
  const nlohmann::json instead = nlohmann::json::parse(posts[2].body);
  EXPECT_EQ(instead["flags"], 4096);
  EXPECT_THAT(posts[2].target, ::testing::Not(HasSubstr("wait=true")));
  ASSERT_EQ(instead["embeds"].size(), 1u);
  EXPECT_EQ(instead["embeds"][0]["title"], "RESOLVED: Reset Failure Detected");
  EXPECT_THAT(instead["embeds"][0]["description"].get<std::string>(), HasSubstr("**Service:** Service 1\n"));
  EXPECT_EQ(discord.Stored("1184829382943928321")[0]["title"], "RESOLVED: Reset Failure Detected (First Check)");
  EXPECT_THAT(discord.Stored("1184829382943928321")[0]["description"].get<std::string>(),
              ::testing::EndsWith("**Resolved:** deleted at 2026-12-17 10:08:00 UTC"));
}

// With `post`, the alerts are posted as always (no wait) and never edited;
// each fixed record gets a silent green embed naming the checks that
// alerted it.
TEST_F(ResolutionWatchTest, PostModePostsSilentGreenEmbeds) {
  ResolutionWatch watch(ctx, ResolvedMode::kPost, 1h);
  for (int64_t id : {1, 2}) states.Set(id, 4);
  RunCheck(watch, kFirstCheck, {1, 2});
  clock.Set(kReset + 8min);
  RunCheck(watch, kSecondCheck, {1, 2});
  EXPECT_TRUE(states.Reads().empty()) << "the second check found both again";
  states.Set(2, 8, 0);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Set(kReset + 13min);
  ASSERT_TRUE(receiver.WaitForRequests(5));
  const std::vector<ReceivedRequest> posts = Requests("POST");
  ASSERT_EQ(posts.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_THAT(posts[i].target, ::testing::Not(HasSubstr("wait=true")));
  const nlohmann::json resolved = nlohmann::json::parse(posts[4].body);
  EXPECT_EQ(resolved["flags"], 4096);
  EXPECT_EQ(resolved["embeds"][0]["description"],
            "**Service:** Service 2\n**Account:** SN-2\n**Agent:** Agent 2\n**Alerted:** First Check and Second "
            "Check\n**Resolved:** inactive at 2026-12-17 10:13:00 UTC");
  EXPECT_TRUE(Requests("PATCH").empty());
}

}  // namespace
}  // namespace bam
