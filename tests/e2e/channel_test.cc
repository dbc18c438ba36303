// What the channel shows of fixed records, end to end: the real service on a
// fake wall clock (libfaketime, many times as fast; the monotonic clock stays
// real) against the private MariaDB server and a Discord-like receiver that
// stores each message posted with wait=true and edits it on PATCH. The test
// fixes records between the checks and during the watch, as the other
// system would, and reads what the receiver got.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/discord_webhook.h"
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
using testing::DiscordWebhook;
using testing::Listing;
using testing::Quote;
using testing::StartingWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kGreen = 3066993;
constexpr int kRed = 15158332;

// One service whose 10:00 reset of yesterday is checked at 10:04 and 10:08
// on a fake clock that starts shortly before 10:04, with `discord_keys`
// added to its configuration's discord section.
class ChannelRun {
 public:
  ChannelRun(std::vector<int64_t> ids, const std::string& discord_keys, int limit = 50,
             std::chrono::milliseconds window = 2s)
      : discord_(limit, window) {
    const WallTime day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - 24h;
    date_ = testing::UtcText(day, "%Y-%m-%d");
    std::vector<AgentRow> rows;
    for (int64_t id : ids) rows.push_back(AgentRow{id, 1, 1, "1", 4, Quote(date_ + " 10:00:00")});
    ok_ = testing::InsertNamesAndAgents(db_, rows);
    receiver_.SetHandler(discord_.Handler());
    testing::ServiceSetup setup(
        testing::ServiceConfig(db_.Settings(), receiver_.Url("/api/webhooks/2929/channel-token"), "") + discord_keys,
        certs_.ca_file());
    const bool slow = testing::ServiceIsWrapped();
    const std::chrono::seconds lead = slow ? 60s : 10s;
    rate_ = slow ? 4 : 20;
    setup.env = testing::FakeClockEnv(testing::UtcText(day + 10h + 4min - lead, "%Y-%m-%d %H:%M:%S"), rate_);
    service_ = std::make_unique<testing::ServiceProcess>(setup);
  }

  bool ok() const { return ok_; }
  testing::TestDatabase& db() { return db_; }
  DiscordWebhook& discord() { return discord_; }
  testing::ServiceProcess& service() { return *service_; }
  const std::string& date() const { return date_; }

  // Waits for `record` to be written `count` times, for up to `fake` of the
  // fake clock (and the slack a run needs).
  ::testing::AssertionResult Awaits(const std::string& record, std::chrono::seconds fake, int count = 1) {
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(fake) / rate_ + 60s;
    if (service_->process().WaitForOutput(record, real, count)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << record << "\" in\n" << Listing(service_->Records());
  }

  // The embeds of the message with `id`, as stored now.
  nlohmann::json Stored(const std::string& id) const { return discord_.Stored(id); }

 private:
  testing::TestDatabase db_;
  testing::TestCertificates certs_;
  testing::TlsReceiver receiver_{certs_};
  DiscordWebhook discord_;
  std::string date_;
  int rate_ = 1;
  bool ok_ = false;
  std::unique_ptr<testing::ServiceProcess> service_;
};

// A record fixed between the checks is edited green at the second check,
// one fixed during the watch at the next read, in the messages of both
// checks; the one still stuck stays red, and the watch's end says so. With a
// mention, the first message of each check carries it and every request
// lets exactly its roles and users be pinged; with a thread, every request
// goes to it.
void EditsMentionsAndAThread() {
  ChannelRun run({11, 12, 13},
                 "  resolved: edit\n  resolve_watch: 10m\n  mention: \"<@&111> <@222>\"\n  thread_id: \"999\"\n");
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.Awaits("[CHECK] Duration: ", 4min));
  ASSERT_TRUE(run.db().Exec("UPDATE bind_agen_acc_serv SET status = 0 WHERE id = 12"));
  ASSERT_TRUE(run.Awaits("[DISCORD] Marking resolved bind_agent_id=12 (status 0)", 6min));
  ASSERT_TRUE(run.db().Exec("UPDATE bind_agen_acc_serv SET aktif = 0 WHERE id = 13"));
  ASSERT_TRUE(run.Awaits("[DISCORD] Marking resolved bind_agent_id=13 (inactive)", 8min));
  ASSERT_TRUE(run.Awaits("[CHECK] Watch of reset_at=10:00 ended: 2 of 3 alerted records fixed, 1 still stuck (their "
                         "alerts stay red)",
                         12min));
  ASSERT_TRUE(testing::StopOnSigterm(run.service()));

  const std::vector<DiscordWebhook::Post> posts = run.discord().Accepted();
  const std::vector<DiscordWebhook::Post> edits = run.discord().Edits();
  ASSERT_EQ(posts.size(), 5u) << Listing(run.service().Records());
  ASSERT_EQ(edits.size(), 3u) << Listing(run.service().Records());
  for (const DiscordWebhook::Post& request : posts) {
    EXPECT_THAT(request.path, HasSubstr("?wait=true&thread_id=999"));
  }
  for (const DiscordWebhook::Post& request : edits) EXPECT_THAT(request.path, ::testing::EndsWith("?thread_id=999"));
  // The mention is the text of each check's first message only.
  std::vector<std::string> contents;
  for (const DiscordWebhook::Post& post : posts) {
    const nlohmann::json body = nlohmann::json::parse(post.body);
    contents.push_back(body.value("content", ""));
    EXPECT_EQ(body["allowed_mentions"].dump(), R"({"parse":[],"roles":["111"],"users":["222"]})");
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"<@&111> <@222>", "", "", "<@&111> <@222>", ""}));
  for (const DiscordWebhook::Post& edit : edits) {
    const nlohmann::json body = nlohmann::json::parse(edit.body);
    EXPECT_FALSE(body.contains("content")) << edit.body;
    EXPECT_EQ(body["allowed_mentions"].dump(), R"({"parse":[],"roles":["111"],"users":["222"]})");
  }

  // Messages in order: the first check's 11, 12, 13, the second's 11, 13.
  const std::vector<std::string> ids = run.discord().StoredIds();
  ASSERT_EQ(ids.size(), 5u);
  const std::string fixed_at = "\n**Resolved:** status 0 at " + run.date() + " 10:08:";
  EXPECT_EQ(run.Stored(ids[1])[0]["color"], kGreen);
  EXPECT_EQ(run.Stored(ids[1])[0]["title"], "RESOLVED: Reset Failure Detected (First Check)");
  EXPECT_THAT(run.Stored(ids[1])[0]["description"].get<std::string>(), HasSubstr(fixed_at));
  for (const size_t stays_red : {size_t{0}, size_t{3}}) EXPECT_EQ(run.Stored(ids[stays_red])[0]["color"], kRed);
  EXPECT_EQ(run.Stored(ids[2])[0]["title"], "RESOLVED: Reset Failure Detected (First Check)");
  EXPECT_EQ(run.Stored(ids[4])[0]["title"], "RESOLVED: Reset Failure Detected (Second Check)");
  EXPECT_THAT(run.Stored(ids[4])[0]["description"].get<std::string>(),
              HasSubstr("\n**Resolved:** inactive at " + run.date() + " 10:13:"));
  std::cout << "record 12's alert as posted: " << nlohmann::json::parse(posts[1].body)["embeds"][0].dump(2)
            << "\nand as edited: " << run.Stored(ids[1])[0].dump(2) << "\n";
}

// Eleven records at a bucket of one post per window: the first alone, the
// other ten packed into one message. Three of those fixed before the second
// check: one edit of the packed message, exactly those three green and the
// seven others as they were. The first record's message deleted meanwhile:
// its fix is posted instead, silently.
void APackedMessageAndOneThatIsGone() {
  std::vector<int64_t> ids;
  for (int64_t id = 21; id <= 31; ++id) ids.push_back(id);
  ChannelRun run(ids, "  resolved: edit\n  resolve_watch: 0s\n", 1, 2s);
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.Awaits("[CHECK] Duration: ", 4min));
  const std::vector<std::string> first = run.discord().StoredIds();
  ASSERT_EQ(first.size(), 2u) << Listing(run.service().Records());
  const nlohmann::json packed_before = run.Stored(first[1]);
  ASSERT_EQ(packed_before.size(), 10u);
  run.discord().Forget(first[0]);
  ASSERT_TRUE(run.db().Exec("UPDATE bind_agen_acc_serv SET status = 0 WHERE id IN (21, 23, 26, 29)"));
  ASSERT_TRUE(run.Awaits("[CHECK] Watch of reset_at=10:00 ended: 4 of 11 alerted records fixed, 7 still stuck (their "
                         "alerts stay red)",
                         8min));
  ASSERT_TRUE(testing::StopOnSigterm(run.service()));

  const std::vector<DiscordWebhook::Post> edits = run.discord().Edits();
  ASSERT_EQ(edits.size(), 1u) << Listing(run.service().Records());
  const nlohmann::json packed_after = run.Stored(first[1]);
  ASSERT_EQ(packed_after.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    const bool fixed = i == 1 || i == 4 || i == 7;  // records 23, 26, 29
    EXPECT_EQ(packed_after[i]["color"], fixed ? kGreen : kRed) << i;
    if (!fixed) {
      EXPECT_EQ(packed_after[i].dump(), packed_before[i].dump()) << i;
    }
  }
  const std::vector<std::string> records = run.service().Records();
  EXPECT_EQ(StartingWith(records, "[DISCORD] The alerts' message cannot be edited (discord API error: status 404: ")
                .size(),
            1u)
      << Listing(records);
  const std::vector<DiscordWebhook::Post> posts = run.discord().Accepted();
  ASSERT_FALSE(posts.empty());
  const nlohmann::json instead = nlohmann::json::parse(posts.back().body);
  EXPECT_EQ(instead["flags"], 4096);
  EXPECT_EQ(instead["embeds"].size(), 1u);
  EXPECT_EQ(instead["embeds"][0]["title"], "RESOLVED: Reset Failure Detected");
  EXPECT_THAT(posts.back().path, ::testing::Not(HasSubstr("wait=true")));
}

// With `post`, the alerts go out as always (no wait, never edited) and each
// fixed record gets a silent green embed of its own.
void SilentPosts() {
  ChannelRun run({41, 42}, "  resolved: post\n  resolve_watch: 0s\n");
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.Awaits("[CHECK] Duration: ", 4min));
  ASSERT_TRUE(run.db().Exec("UPDATE bind_agen_acc_serv SET deleted_at = NOW() WHERE id = 42"));
  ASSERT_TRUE(run.Awaits("[DISCORD] Marking resolved bind_agent_id=42 (deleted)", 6min));
  ASSERT_TRUE(run.Awaits("[CHECK] Watch of reset_at=10:00 ended: 1 of 2 alerted records fixed, 1 still stuck (their "
                         "alerts stay red)",
                         6min));
  ASSERT_TRUE(testing::StopOnSigterm(run.service()));
  const std::vector<DiscordWebhook::Post> posts = run.discord().Accepted();
  ASSERT_EQ(posts.size(), 4u) << Listing(run.service().Records());
  for (const DiscordWebhook::Post& post : posts) EXPECT_THAT(post.path, ::testing::Not(HasSubstr("wait=true")));
  EXPECT_TRUE(run.discord().Edits().empty());
  const nlohmann::json resolved = nlohmann::json::parse(posts.back().body);
  EXPECT_EQ(resolved["flags"], 4096);
  EXPECT_FALSE(resolved.contains("allowed_mentions"));
  EXPECT_EQ(resolved["embeds"][0]["color"], kGreen);
  EXPECT_THAT(resolved["embeds"][0]["description"].get<std::string>(),
              StartsWith("**Service:** Pulsa & Data\n**Account:** SN-0001\n**Agent:** Agen Rina\n**Alerted:** First "
                         "Check\n**Resolved:** deleted at "));
}

TEST(EndToEndChannelTest, ScenariosSideBySide) {
  testing::RunSideBySide({
      {"edits, mentions and a thread", EditsMentionsAndAThread},
      {"a packed message and one that is gone", APackedMessageAndOneThatIsGone},
      {"silent posts", SilentPosts},
  });
}

}  // namespace
}  // namespace bam
