// The bounds of one delivery on the hand-driven clock: the process's stop
// (no wait ends beyond its bound, and what is not delivered by then fails
// with "stopping: alert not sent") and the caller's own give-up instant
// (the last attempt's error once it comes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discord/webhook_client_fixture.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using webhook_test::Embed;
using webhook_test::kHookPath;
using webhook_test::PostInBackground;
using webhook_test::WebhookClientTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kStopping[] = "stopping: alert not sent";
const std::string kStorm = R"({"message": "You are being rate limited.", "retry_after": 59, "global": false})";
const std::string kStormError = "discord API error: status 429: " + kStorm;

Reply Storm() { return Reply::Status(429, kStorm); }

// A post with `options` on a thread of its own.
PostInBackground PostWith(WebhookClientTest* test, SendOptions options) {
  return PostInBackground(test, [test, options] { return test->Client().Post("", {Embed()}, MessageOptions{}, options); });
}

// `options` giving up `after` from now on `clock`.
SendOptions GiveUpAfter(Clock& clock, std::chrono::nanoseconds after) {
  SendOptions options;
  options.give_up_at = clock.MonotonicNow() + after;
  return options;
}

TEST_F(WebhookClientTest, A429WaitUnderWayEndsAtTheStopsBound) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Storm());
  PostInBackground post(this, "");
  ASSERT_TRUE(clock.AwaitWaiters(1));
  StopBegan(30s);  // the bound: 30 s from now, within the 59 s asked for
  clock.Advance(30s - 1ms);
  EXPECT_FALSE(post.Ended(50ms)) << "ended before the bound";
  clock.Advance(1ms);
  EXPECT_EQ(post.Result().message(), kStopping);
  EXPECT_EQ(receiver.RequestCount(), 1u);
  EXPECT_THAT(log.Messages(), ElementsAre("[DISCORD] Rate limited (status 429), retrying in 59s"));
}

TEST_F(WebhookClientTest, A429WaitBeyondTheBoundIsNotBegun) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Storm());
  StopBegan(0s);
  PostInBackground post(this, "");
  // The first wait ends 59 s from now, within the bound; the second would not.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(59s);
  EXPECT_EQ(post.Result().message(), kStopping);
  EXPECT_EQ(receiver.RequestCount(), 2u);
  EXPECT_THAT(log.Messages(), ElementsAre("[DISCORD] Rate limited (status 429), retrying in 59s"));
  // The next post would wait for the same 429 beyond the bound: it fails at once.
  EXPECT_EQ(Send().message(), kStopping);
  EXPECT_EQ(receiver.RequestCount(), 2u);
}

TEST_F(WebhookClientTest, ABackOffBeyondTheBoundIsNotBegun) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Reply::Status(503, "down"));
  StopBegan(59500ms);  // half a second left: less than the first back-off
  PostInBackground post(this, "");
  EXPECT_EQ(post.Result().message(), kStopping);
  EXPECT_EQ(receiver.RequestCount(), 1u);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(WebhookClientTest, ABackOffUnderWayEndsAtTheBound) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Reply::Status(503, "down"));
  PostInBackground post(this, "");
  ASSERT_TRUE(receiver.WaitForRequests(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(1s);
  ASSERT_TRUE(receiver.WaitForRequests(2));
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the second back-off, of 2 s
  StopBegan(59s);
  clock.Advance(1s);
  EXPECT_EQ(post.Result().message(), kStopping);
  EXPECT_EQ(receiver.RequestCount(), 2u);
}

TEST_F(WebhookClientTest, NothingIsPostedOnceTheBoundHasPassed) {
  settings.WebhookURL = receiver.Url(kHookPath);
  StopBegan(60s);
  EXPECT_EQ(Send().message(), kStopping);
  EXPECT_EQ(receiver.Connections(), 0);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(WebhookClientTest, AnEmptyBucketBeyondTheBoundFailsAtOnce) {
  settings.WebhookURL = receiver.Url(kHookPath);
  Reply paced = Reply::Status(204);
  paced.headers = {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "30"}};
  receiver.SetReply(paced);
  ASSERT_TRUE(Send().ok());
  StopBegan(40s);  // the bound: 20 s from now, before the bucket refills
  EXPECT_EQ(Send().message(), kStopping);
  EXPECT_EQ(receiver.RequestCount(), 1u);
}

TEST_F(WebhookClientTest, PostsWaitingInLineEndAtTheBound) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Storm());
  PostInBackground first(this, "");
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the 429's wait, keeping its turn
  PostInBackground second(this, "");   // waits behind it, with no bound yet
  EXPECT_FALSE(second.Ended(50ms));
  StopBegan(30s);  // the bound: 30 s from now, before the 429's wait ends
  ASSERT_TRUE(clock.AwaitWaiters(2));  // both now wait for the bound
  clock.Advance(30s - 1ms);
  EXPECT_FALSE(first.Ended(50ms)) << "ended before the bound";
  clock.Advance(1ms);
  EXPECT_EQ(first.Result().message(), kStopping);
  EXPECT_EQ(second.Result().message(), kStopping);
  EXPECT_EQ(receiver.RequestCount(), 1u);
}

TEST_F(WebhookClientTest, GivingUpReturnsTheLastAttemptsError) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Storm());
  int rate_limited = 0;
  SendOptions options = GiveUpAfter(clock, 60s);
  options.rate_limited = &rate_limited;
  PostInBackground post = PostWith(this, options);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(59s);  // the second 429's wait would end after the minute
  EXPECT_EQ(post.Result().message(), kStormError);
  EXPECT_EQ(receiver.RequestCount(), 2u);
  EXPECT_EQ(rate_limited, 2);
  EXPECT_THAT(log.Messages(), ElementsAre("[DISCORD] Rate limited (status 429), retrying in 59s"));
}

TEST_F(WebhookClientTest, GivingUpEndsTheBackOffToo) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Reply::Status(503, "down"));
  PostInBackground post = PostWith(this, GiveUpAfter(clock, 2500ms));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(1s);  // the second back-off, 2 s, would end after 2.5 s
  EXPECT_EQ(post.Result().message(), "discord API error: status 503: down");
  EXPECT_EQ(receiver.RequestCount(), 2u);
  EXPECT_THAT(log.Messages(), ElementsAre("[DISCORD] Delivery failed (discord API error: status 503: down), retrying in 1s"));
}

TEST_F(WebhookClientTest, NoAttemptLastsBeyondTheGiveUpInstant) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Reply::Silent());
  // The client's own 10-second limit would let the stalled reply run on;
  // the give-up instant, a second away, ends it (on the real clock).
  SendOptions options;
  options.give_up_at = SystemClock().MonotonicNow() + 1s;
  const Error err = Client(&SystemClock()).Post("", {Embed()}, MessageOptions{}, options);
  EXPECT_THAT(err.message(), StartsWith("http request failed: "));
  EXPECT_TRUE(err.Is(ErrorCode::kDeadlineExceeded)) << err.message();
  EXPECT_EQ(receiver.RequestCount(), 1u);
}

TEST_F(WebhookClientTest, GivingUpBeforeAnyAttemptSaysWhy) {
  settings.WebhookURL = receiver.Url(kHookPath);
  Reply paced = Reply::Status(204);
  paced.headers = {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "30"}};
  receiver.SetReply(paced);
  ASSERT_TRUE(Send().ok());
  EXPECT_EQ(Send("", nullptr, GiveUpAfter(clock, 10s)).message(), "rate limit wait exceeds the time limit");
  EXPECT_EQ(receiver.RequestCount(), 1u);
}

}  // namespace
}  // namespace bam
