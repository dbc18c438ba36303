// The webhook client against Discord's rate limits: pacing from the bucket
// headers, 429 waited out and posted again, the bounds on both, the global
// limit, concurrent posters sharing one bucket, and what WouldWait says. Waits run on the hand-
// driven clock where their length is checked, on the real clock where
// threads race through a real bucket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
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
using webhook_test::PostInBackground;
using webhook_test::WebhookClientTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A 429 as Discord sends it, with `body` and the extra `headers`.
Reply TooMany(std::string body, testing::Headers headers = {}) {
  Reply r = Reply::Status(429, std::move(body));
  r.headers = std::move(headers);
  return r;
}

// The record for a wait that follows a 429; waiting for an empty bucket is logged with another
// text. The argument has to be in the client's own format, in which 90 s reads "1m30s".
std::string RateLimitedRecord(const std::string& wait) {
  return "[DISCORD] Rate limited (status 429), retrying in " + wait;
}

// The same duration appears twice: `wait` drives the test clock and `wait_text` is how the record
// prints it, so the two must be changed together.
struct WaitCase {
  std::string name;
  Reply refusal;
  std::chrono::nanoseconds wait;
  std::string wait_text;
};

TEST_F(WebhookClientTest, A429IsWaitedOutThenTheSameBodyIsPostedAgain) {
  // All rows run on one clock, and each moves it forward by its own wait. The date 10:04:14 is 7 s
  // ahead only from the starting time, so that row would expect the wrong wait anywhere but at the
  // top.
  const std::vector<WaitCase> cases = {
      // First, while the test clock still reads 2025-01-31 10:04:07 UTC.
      {"Retry-After as an HTTP date", TooMany("", {{"Retry-After", "Fri, 31 Jan 2025 10:04:14 GMT"}}), 7s, "7s"},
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
      {"a minute and a half", TooMany(R"({"retry_after": 90, "global": false})"), 90s, "1m30s"},
      {"exponent form", TooMany(R"({"retry_after": 1e2})"), 100s, "1m40s"},
      {"the longest wait that is still waited out", TooMany(R"({"retry_after": 600})"), 10min, "10m0s"},
      // The record names the wait taken: the bucket's refill, announced by
      // the same reply, comes after the 429's own wait.
      {"bucket refill later than retry_after",
       TooMany(R"({"retry_after": 0.2})", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "20"}}), 20s,
       "20s"},
  };
  const std::string url = receiver.Url(kHookPath);
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and records pile up over the rows, so the checks below count from these two marks.
    const size_t logged = log.Messages().size();
    const size_t before = receiver.RequestCount();
    // A new closure is installed for each row, which makes `first` true again: one refusal, then
    // 204 for whatever follows.
    receiver.SetHandler([&, first = true](const ReceivedRequest&) mutable {
      const bool refuse = first;
      first = false;
      return refuse ? c.refusal : Reply::Status(204);
    });
    PostInBackground post(this, url);
    // The clock may move only once the post is asleep. A wait that began after the first step
    // would end later than the two steps together reach.
    ASSERT_TRUE(clock.AwaitWaiters(1)) << "the post did not wait";
    EXPECT_EQ(receiver.RequestCount(), before + 1);
    // Splitting the wait into all but a millisecond and then the last one fixes its length from
    // both sides: for 1234 ms nothing may arrive at 1233 and the retry must come at 1234.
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
  // Header and body disagree on purpose: 1 s against 0.2 s. The "200ms" in the records shows that
  // the body's value is used even when the body is longer than the part kept for the error.
  receiver.SetReply(TooMany(body, {{"Retry-After", "1"}}));
  // On the real clock the waits end by themselves; four of 200 ms make the test last about 0.8 s.
  const Error err = Send("", &SystemClock());
  EXPECT_EQ(err.message(), "discord API error: status 429: " + body.substr(0, 4096));
  EXPECT_EQ(receiver.RequestCount(), 5u);
  const std::string waited = RateLimitedRecord("200ms");
  // Five attempts give four records, since the last refusal ends the post and has no wait to
  // announce.
  EXPECT_THAT(log.Messages(), ElementsAre(waited, waited, waited, waited));
}

TEST_F(WebhookClientTest, AWaitOverTenMinutesIsGivenUpAtOnce) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // The bound is sharp: 600.001 is given up here, while 600 is still waited out in the test of
  // single refusals. It holds for the body, for both forms of the header and for a global limit.
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"retry_after 1200", TooMany(R"({"retry_after": 1200, "global": false})", {{"Retry-After", "1200"}})},
      {"retry_after just over 600", TooMany(R"({"retry_after": 600.001})")},
      {"Retry-After 601", TooMany("", {{"Retry-After", "601"}})},
      {"Retry-After a day ahead", TooMany("", {{"Retry-After", "Sat, 01 Feb 2025 10:04:07 GMT"}})},
      {"global, retry_after 3600", TooMany(R"({"retry_after": 3600, "global": true})")},
  };
  size_t sent = 0;
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    receiver.SetReply(reply);
    // Send runs on this thread and nobody advances the clock, so the post must return without
    // waiting. The body comes back whole in the error, and is empty for the two rows that use only
    // the header.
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
  for (int status : {400, 401, 403, 404, 405, 413}) {
    SCOPED_TRACE(status);
    const size_t before = receiver.RequestCount();
    // The reply keeps a valid retry_after and Retry-After and only its status is changed, so the
    // test shows that the status alone decides about a retry.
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
  // The first reply leaves one post in the bucket and each later one leaves none, with the refill
  // 3.4 s ahead. The header names differ in case, which must not matter.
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
  // One millisecond short of the announced 3400 ms, so that the next step alone releases the post.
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
    // This post brings in the incomplete headers, and the next one would be held if they had been
    // taken for an empty bucket. The clock stands still throughout, so nothing here could end such
    // a wait.
    PostInBackground twice(this, url);
    EXPECT_TRUE(twice.Result().ok());
    PostInBackground again(this, url);
    EXPECT_TRUE(again.Result().ok()) << "a post waited for a bucket no reply described";
  }
}

TEST_F(WebhookClientTest, AGlobal429HoldsThePostsToEveryWebhook) {
  // A bucket of 100 is far more than the four posts accepted here, so only the refusals set below
  // can hold anything back.
  DiscordWebhook discord(100, 10s);
  receiver.SetHandler(discord.Handler());
  for (const bool global : {true, false}) {
    SCOPED_TRACE(global ? "global" : "this webhook only");
    // Each pass uses two webhook paths of its own, so no bucket from the global pass carries over
    // into the other one.
    const std::string limited = receiver.Url(global ? "/api/webhooks/1/a" : "/api/webhooks/2/a");
    const std::string other = receiver.Url(global ? "/api/webhooks/1/b" : "/api/webhooks/2/b");
    if (global) {
      discord.GlobalLimitOnce(2s);
    } else {
      discord.RefuseAll(2s);
    }
    PostInBackground first(this, limited);
    ASSERT_TRUE(clock.AwaitWaiters(1));
    // The first post is already asleep on its 429, so accepting again affects only the second post
    // and the first one's retry.
    if (!global) discord.RefuseAll(-1ms);  // accept again
    const size_t before = discord.Accepted().size();
    PostInBackground second(this, other);
    if (global) {
      // Two waiters mean that the second post is held by a limit it never met itself: the 429 went
      // to the other webhook.
      ASSERT_TRUE(clock.AwaitWaiters(2)) << "the other webhook's post did not wait";
      EXPECT_EQ(discord.Accepted().size(), before);
      clock.Advance(2s);
      EXPECT_TRUE(second.Result().ok());
    } else {
      EXPECT_TRUE(second.Result().ok());
      EXPECT_EQ(discord.Accepted().size(), before + 1);
      // The clock moves only after the second post has ended, which proves that it went out while
      // the first was still held.
      clock.Advance(2s);
    }
    EXPECT_TRUE(first.Result().ok());
    EXPECT_EQ(discord.Accepted().size(), before + 2);
  }
  // One refusal in each pass: neither the held post nor the retry drew another 429.
  EXPECT_EQ(discord.Refused(), 2);
}

// A 204 announcing `remaining` posts left and a refill `reset_after` seconds ahead.
Reply Paced(const std::string& remaining, const std::string& reset_after) {
  Reply r = Reply::Status(204);
  r.headers = {{"X-RateLimit-Remaining", remaining}, {"X-RateLimit-Reset-After", reset_after}};
  return r;
}

TEST_F(WebhookClientTest, AnEmptyBucketIsWaitedForUpToTenMinutesAndALongWaitIsLogged) {
  struct Case {
    std::string name;
    std::string reset_after;
    std::chrono::nanoseconds wait;  // zero: the next post is not held
    std::vector<std::string> records;  // of the held post, before its success record
  };
  // Together the rows show both rules: 4.5 s is waited out silently and 20 s leaves a record, and
  // a refill of ten minutes is still waited for while one of a day is treated as if no bucket had
  // been announced.
  const std::vector<Case> cases = {
      {"a short wait is silent", "4.5", 4500ms, {}},
      {"a longer one is logged", "20", 20s, {"[DISCORD] Rate limited (bucket empty), waiting 20s"}},
      {"ten minutes", "600", 10min, {"[DISCORD] Rate limited (bucket empty), waiting 10m0s"}},
      // Not believed: the post goes out and the reply decides.
      {"a day", "86400", 0s, {}},
  };
  const std::string url = receiver.Url(kHookPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.SetReply(Paced("0", c.reset_after));
    ASSERT_TRUE(Send(url).ok());
    // The held post gets a reply without bucket headers, so it doesn't empty the bucket again for
    // the next row.
    receiver.SetReply(Reply::Status(204));
    const size_t logged = log.Messages().size();
    const size_t before = receiver.RequestCount();
    PostInBackground held(this, url);
    // A row with a zero wait leaves the clock alone, and the result below then shows that nothing
    // held the post.
    if (c.wait > 0s) {
      ASSERT_TRUE(clock.AwaitWaiters(1)) << "the post did not wait";
      clock.Advance(c.wait - 1ms);
      EXPECT_FALSE(held.Ended(50ms)) << "posted before the bucket refilled";
      EXPECT_EQ(receiver.RequestCount(), before);
      clock.Advance(1ms);
    }
    EXPECT_TRUE(held.Result().ok());
    EXPECT_EQ(receiver.RequestCount(), before + 1);
    std::vector<std::string> records = c.records;
    records.push_back("[DISCORD] Webhook sent successfully (status 204)");
    const std::vector<std::string> all = log.Messages();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end()), records);
  }
}

TEST_F(WebhookClientTest, WouldWaitTellsWhetherTheRateLimitHoldsTheNextPost) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // This client never posts. It answers from what the posts made through Send leave behind, so the
  // rate-limit state can't belong to a single client.
  const WebhookClient client = Client();
  EXPECT_FALSE(client.WouldWait("")) << "nothing known yet";

  receiver.SetReply(Paced("1", "2"));
  ASSERT_TRUE(Send().ok());
  EXPECT_FALSE(client.WouldWait("")) << "one post left";
  receiver.SetReply(Paced("0", "2"));
  ASSERT_TRUE(Send().ok());
  EXPECT_TRUE(client.WouldWait("")) << "the bucket is empty";
  EXPECT_TRUE(client.WouldWait(receiver.Url("/other"))) << "the configured URL is the one that counts";
  clock.Advance(2s);
  EXPECT_FALSE(client.WouldWait("")) << "the bucket has refilled";

  // A 429 whose wait the post does not take: it gives up within a second.
  const auto within_a_second = [&] {
    SendOptions options;
    // The limit is a point in time and not a duration, so it is worked out anew for each call;
    // after the clock moves by 3 s, an earlier value would already have passed.
    options.give_up_at = clock.MonotonicNow() + 1s;
    return options;
  };
  receiver.SetReply(TooMany(R"({"retry_after": 3, "global": false})"));
  // The 3 s asked for don't fit into the one second allowed, so the post fails without waiting.
  // The hold itself stays in force for whoever posts next, until the clock has moved 3 s.
  EXPECT_FALSE(Send("", nullptr, within_a_second()).ok());
  EXPECT_TRUE(client.WouldWait(""));
  clock.Advance(3s);
  EXPECT_FALSE(client.WouldWait(""));

  receiver.SetReply(TooMany(R"({"retry_after": 3, "global": true})"));
  EXPECT_FALSE(Send("", nullptr, within_a_second()).ok());
  // With no configured URL the argument counts, so the question can be put for a webhook that has
  // never had a post. The clock isn't moved again, so the global hold still applies at both
  // checks, and the last one is false only because there is no URL to post to.
  settings.WebhookURL.clear();
  EXPECT_TRUE(client.WouldWait(receiver.Url("/another/webhook"))) << "a global 429 holds every webhook";
  EXPECT_FALSE(client.WouldWait("")) << "no URL, no post";
}

TEST_F(WebhookClientTest, ConcurrentRunsQueueForOneBucketAndDeliverEachPostOnceInOrder) {
  struct Case {
    std::string name;
    int runs;
    int alerts;  // of each run
    int limit;   // posts per window of the receiver's bucket
    std::chrono::milliseconds window;
  };
  const std::vector<Case> cases = {
      {"two runs of 10, 5 posts per 400 ms", 2, 10, 5, 400ms},
      // Measured before the runs queued: 291 of 300 delivered, 431 replies 429.
      {"ten runs of 30, 5 posts per 200 ms", 10, 30, 5, 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscordWebhook discord(c.limit, c.window);
    receiver.SetHandler(discord.Handler());
    // The run count is part of the path, so the second case starts with a bucket the first one
    // never touched.
    settings.WebhookURL = receiver.Url("/api/webhooks/" + std::to_string(c.runs) + "/runs");
    // Sized before the threads start. Each run writes only to its own element, so no lock is
    // needed.
    std::vector<std::string> failures(static_cast<size_t>(c.runs));
    const auto start = std::chrono::steady_clock::now();
    {
      // A jthread joins when it is destroyed, so the inner block ends only after each run has
      // finished, and the failures can then be read.
      std::vector<std::jthread> runs;
      for (int r = 0; r < c.runs; ++r) {
        // The run number is captured by value because the loop goes on changing it while threads
        // start. What is captured by reference outlives the block.
        runs.emplace_back([&, r] {
          // A client of each run's own, as each check run has, over the shared buckets.
          const WebhookClient client = Client(&SystemClock());
          // A run sends its next alert only after the previous Post has returned, which is what
          // makes a fixed order within the run a fair demand.
          for (int i = 0; i < c.alerts; ++i) {
            DiscordEmbed e = Embed();
            e.Title = "run " + std::to_string(r) + " alert " + std::to_string(i);
            if (Error err = client.Post("", {e})) failures[r] += err.message() + "\n";
          }
        });
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    // Each post accepted once, each run's posts in the order it sent them.
    const std::vector<DiscordWebhook::Post> posts = discord.Accepted();
    EXPECT_EQ(posts.size(), static_cast<size_t>(c.runs * c.alerts));
    std::vector<int> next(static_cast<size_t>(c.runs), 0);
    for (const DiscordWebhook::Post& p : posts) {
      int run = -1, alert = -1;
      const size_t at = p.body.find("\"title\":\"run ");
      ASSERT_NE(at, std::string::npos);
      ASSERT_EQ(std::sscanf(p.body.c_str() + at, "\"title\":\"run %d alert %d\"", &run, &alert), 2);
      // The number comes from the received text and is used as an index below, so its range is
      // checked first.
      ASSERT_TRUE(run >= 0 && run < c.runs);
      // Holds the alert number expected next from each run: 0, then 1, and so on. A post that is
      // lost, repeated or overtaken breaks the sequence, while posts of different runs may mix
      // freely.
      EXPECT_EQ(alert, next[run]++) << "run " << run;
    }
    // Catches what the sequence can't: posts missing from the end of a run.
    EXPECT_EQ(next, std::vector<int>(static_cast<size_t>(c.runs), c.alerts));
    EXPECT_LE(discord.Refused(), 1) << "the known-empty bucket was raced";
    // The receiver works out the shortest time its bucket allows for 20 or 300 posts, and a faster
    // finish would mean that the limit had not been in force.
    EXPECT_GE(took, discord.Floor(c.runs * c.alerts));
    std::cout << c.name << ": " << posts.size() << "/" << c.runs * c.alerts << " delivered, " << discord.Refused()
              << " replies 429, " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms (floor " << discord.Floor(c.runs * c.alerts).count() << " ms)\n";
  }
}

}  // namespace
}  // namespace bam
