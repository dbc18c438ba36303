// The webhook client against Discord's rate limits: pacing from the bucket
// headers, 429 waited out and posted again, the bounds on both, the global
// limit, and concurrent posters sharing one bucket. Waits run on the hand-
// driven clock where their length is checked, on the real clock where
// threads race through a real bucket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "discord/webhook_client_fixture.h"
#include "support/discord_webhook.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::DiscordWebhook;
using testing::ReceivedRequest;
using testing::Reply;
using webhook_test::Embed;
using webhook_test::kEmbedBody;
using webhook_test::kHookPath;
using webhook_test::WebhookClientTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A 429 as Discord sends it, with `body` and the extra `headers`.
Reply TooMany(std::string body, testing::Headers headers = {}) {
  Reply r = Reply::Status(429, std::move(body));
  r.headers = std::move(headers);
  return r;
}

std::string RateLimitedRecord(const std::string& wait) {
  return "[DISCORD] Rate limited (status 429), retrying in " + wait;
}

// One post on a thread of its own, so that the test can drive the clock
// while it waits. The destructor lets any wait run out, so that a failed
// expectation cannot leave the thread blocked.
class PostInBackground {
 public:
  PostInBackground(WebhookClientTest* test, std::string url)
      : clock_(test->clock), result_(std::async(std::launch::async, [test, url] { return test->Send(url); })) {}
  ~PostInBackground() {
    while (result_.valid() && result_.wait_for(10ms) != std::future_status::ready) clock_.Advance(1h);
  }
  // The post's error once it ended; fails the test when it has not ended
  // within 10 s.
  Error Result() {
    if (result_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the post is still waiting";
      return Error::New("still waiting");
    }
    return result_.get();
  }

 private:
  testing::ManualClock& clock_;
  std::future<Error> result_;
};

struct WaitCase {
  std::string name;
  Reply refusal;
  std::chrono::nanoseconds wait;
  std::string wait_text;
};

TEST_F(WebhookClientTest, A429IsWaitedOutThenTheSameBodyIsPostedAgain) {
  const std::vector<WaitCase> cases = {
      {"retry_after of the body, fraction kept",
       TooMany(R"({"message": "You are being rate limited.", "retry_after": 1.234, "global": false})",
               {{"Retry-After", "2"}}),
       1234ms, "1.234s"},
      {"Retry-After header", TooMany("", {{"Retry-After", "3"}}), 3s, "3s"},
      {"unreadable retry_after, Retry-After header", TooMany(R"({"retry_after": "soon"})", {{"Retry-After", "2"}}), 2s,
       "2s"},
      {"neither: one second", TooMany("<html>Too Many Requests</html>"), 1s, "1s"},
      // The deadline of 10 s belongs to each attempt, not to the waits.
      {"a wait longer than the deadline", TooMany(R"({"retry_after": 30.5})"), 30500ms, "30.5s"},
      {"the longest wait that is still waited out", TooMany(R"({"retry_after": 60})"), 60s, "1m0s"},
  };
  const std::string url = receiver.Url(kHookPath);
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = log.Messages().size();
    const size_t before = receiver.RequestCount();
    receiver.SetHandler([&, first = true](const ReceivedRequest&) mutable {
      const bool refuse = first;
      first = false;
      return refuse ? c.refusal : Reply::Status(204);
    });
    PostInBackground post(this, url);
    ASSERT_TRUE(clock.AwaitWaiters(1)) << "the post did not wait";
    EXPECT_EQ(receiver.RequestCount(), before + 1);
    clock.Advance(c.wait - 1ms);
    std::this_thread::sleep_for(50ms);  // time for a premature retry to show
    EXPECT_EQ(receiver.RequestCount(), before + 1) << "posted again before the wait was over";
    clock.Advance(1ms);
    const Error err = post.Result();
    EXPECT_TRUE(err.ok()) << err.message();
    const std::vector<ReceivedRequest> got = receiver.Requests();
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before].body, kEmbedBody);
    EXPECT_EQ(got[before + 1].body, kEmbedBody);
    const std::vector<std::string> records = log.Messages();
    EXPECT_THAT(std::vector<std::string>(records.begin() + static_cast<std::ptrdiff_t>(logged), records.end()),
                ElementsAre(RateLimitedRecord(c.wait_text), "[DISCORD] Webhook sent successfully (status 204)"));
  }
}

TEST_F(WebhookClientTest, GivesUpAfterFiveRateLimitedAttempts) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // A body beyond the 4096 bytes that the error keeps.
  const std::string body = R"({"retry_after": 0.2, "global": false, "message": ")" + std::string(5000, 'm') + "\"}";
  receiver.SetReply(TooMany(body, {{"Retry-After", "1"}}));
  const Error err = Send("", &SystemClock());
  EXPECT_EQ(err.message(), "discord API error: status 429: " + body.substr(0, 4096));
  EXPECT_EQ(receiver.RequestCount(), 5u);
  const std::string waited = RateLimitedRecord("200ms");
  EXPECT_THAT(log.Messages(), ElementsAre(waited, waited, waited, waited));
}

TEST_F(WebhookClientTest, AWaitOverSixtySecondsIsGivenUpAtOnce) {
  settings.WebhookURL = receiver.Url(kHookPath);
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"retry_after 120", TooMany(R"({"retry_after": 120, "global": false})", {{"Retry-After", "120"}})},
      {"retry_after just over 60", TooMany(R"({"retry_after": 60.001})")},
      {"Retry-After 61", TooMany("", {{"Retry-After", "61"}})},
      {"global, retry_after 3600", TooMany(R"({"retry_after": 3600, "global": true})")},
  };
  size_t sent = 0;
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    receiver.SetReply(reply);
    EXPECT_EQ(Send().message(), "discord API error: status 429: " + reply.body);
    EXPECT_EQ(receiver.RequestCount(), ++sent);
  }
  EXPECT_THAT(log.Messages(), IsEmpty());
  // Nothing of those refusals holds up the next post.
  receiver.SetReply(Reply::Status(204));
  EXPECT_TRUE(Send().ok());
}

TEST_F(WebhookClientTest, NoOtherRefusalIsRetried) {
  settings.WebhookURL = receiver.Url(kHookPath);
  for (int status : {400, 401, 403, 404, 500, 502, 503}) {
    SCOPED_TRACE(status);
    const size_t before = receiver.RequestCount();
    Reply reply = TooMany(R"({"retry_after": 0.1})", {{"Retry-After", "1"}});
    reply.status = status;
    receiver.SetReply(reply);
    EXPECT_EQ(Send().message(), "discord API error: status " + std::to_string(status) + R"(: {"retry_after": 0.1})");
    EXPECT_EQ(receiver.RequestCount(), before + 1);
  }
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(WebhookClientTest, AnEmptyBucketHoldsTheNextPostUntilItRefills) {
  const std::string url = receiver.Url(kHookPath);
  receiver.SetHandler([n = 0](const ReceivedRequest&) mutable {
    Reply r = Reply::Status(204);
    r.headers = {{"X-RateLimit-Limit", "2"},
                 {"X-RateLimit-Remaining", ++n == 1 ? "1" : "0"},
                 {"x-ratelimit-reset-after", "3.400"}};
    return r;
  });
  ASSERT_TRUE(Send(url).ok());
  ASSERT_TRUE(Send(url).ok());  // one was left
  PostInBackground third(this, url);
  ASSERT_TRUE(clock.AwaitWaiters(1)) << "the third post did not wait";
  // A post to another webhook is not held.
  ASSERT_TRUE(Send(receiver.Url("/api/webhooks/2/other")).ok());
  EXPECT_EQ(receiver.RequestCount(), 3u);
  clock.Advance(3399ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(receiver.RequestCount(), 3u) << "posted before the bucket refilled";
  clock.Advance(1ms);
  EXPECT_TRUE(third.Result().ok());
  EXPECT_EQ(receiver.RequestCount(), 4u);
  // Pacing is silent: only the four success records.
  EXPECT_EQ(log.Messages().size(), 4u);
}

TEST_F(WebhookClientTest, IncompleteBucketHeadersChangeNothing) {
  const std::string url = receiver.Url(kHookPath);
  const std::vector<testing::Headers> replies = {
      {{"X-RateLimit-Remaining", "0"}},
      {{"X-RateLimit-Reset-After", "5"}},
      {{"X-RateLimit-Remaining", "none"}, {"X-RateLimit-Reset-After", "5"}},
      {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "-5"}},
  };
  for (const testing::Headers& headers : replies) {
    Reply r = Reply::Status(204);
    r.headers = headers;
    receiver.SetReply(r);
    PostInBackground twice(this, url);
    EXPECT_TRUE(twice.Result().ok());
    PostInBackground again(this, url);
    EXPECT_TRUE(again.Result().ok()) << "a post waited for a bucket no reply described";
  }
}

TEST_F(WebhookClientTest, AGlobal429HoldsThePostsToEveryWebhook) {
  DiscordWebhook discord(100, 10s);
  receiver.SetHandler(discord.Handler());
  for (const bool global : {true, false}) {
    SCOPED_TRACE(global ? "global" : "this webhook only");
    const std::string limited = receiver.Url(global ? "/api/webhooks/1/a" : "/api/webhooks/2/a");
    const std::string other = receiver.Url(global ? "/api/webhooks/1/b" : "/api/webhooks/2/b");
    if (global) {
      discord.GlobalLimitOnce(2s);
    } else {
      discord.RefuseAll(2s);
    }
    PostInBackground first(this, limited);
    ASSERT_TRUE(clock.AwaitWaiters(1));
    if (!global) discord.RefuseAll(-1ms);  // accept again
    const size_t before = discord.Accepted().size();
    PostInBackground second(this, other);
    if (global) {
      ASSERT_TRUE(clock.AwaitWaiters(2)) << "the other webhook's post did not wait";
      EXPECT_EQ(discord.Accepted().size(), before);
      clock.Advance(2s);
      EXPECT_TRUE(second.Result().ok());
    } else {
      EXPECT_TRUE(second.Result().ok());
      EXPECT_EQ(discord.Accepted().size(), before + 1);
      clock.Advance(2s);
    }
    EXPECT_TRUE(first.Result().ok());
    EXPECT_EQ(discord.Accepted().size(), before + 2);
  }
  EXPECT_EQ(discord.Refused(), 2);
}

TEST_F(WebhookClientTest, ConcurrentPostersShareOneBucketAndDeliverEachPostOnce) {
  DiscordWebhook discord(5, 400ms);
  receiver.SetHandler(discord.Handler());
  settings.WebhookURL = receiver.Url(kHookPath);
  constexpr int kThreads = 2, kPosts = 10;
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const WebhookClient client(settings, fallback, DefaultUsername, env, SystemClock(), log.logger(), buckets);
        for (int i = 0; i < kPosts; ++i) {
          DiscordEmbed e = Embed();
          e.Title = "run " + std::to_string(t) + " alert " + std::to_string(i);
          if (Error err = client.Send("", "", e)) failures[t] += err.message() + "\n";
        }
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  // Each post accepted once, each poster's posts in the order it sent them.
  std::vector<std::vector<int>> order(kThreads);
  for (const DiscordWebhook::Post& p : discord.Accepted()) {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPosts; ++i) {
        const std::string title = "\"run " + std::to_string(t) + " alert " + std::to_string(i) + "\"";
        if (p.body.find(title) != std::string::npos) order[t].push_back(i);
      }
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_THAT(order[t], ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9)) << "poster " << t;
  }
}

}  // namespace
}  // namespace bam
