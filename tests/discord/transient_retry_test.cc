// The webhook client against transient faults (5xx, a reset connection, a
// stalled reply): tried again after back-off waits on the hand-driven clock,
// within the run's budget; what is not transient is never tried again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discord/webhook_client_fixture.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::ReceivedRequest;
using testing::Reply;
using webhook_test::Embed;
using webhook_test::kEmbedBody;
using webhook_test::kHookPath;
using webhook_test::PostInBackground;
using webhook_test::WebhookClientTest;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;

// The client's error text carries the reply's body verbatim, so the expected record is built from
// this same constant.
const char kServerError[] = R"({"message": "500: Internal Server Error", "code": 0})";

// The value is text and goes out as given. The fixed body reappears in the expected error texts of
// the cases that use this.
Reply WithRetryAfter(int status, std::string value) {
  Reply r = Reply::Status(status, "upstream busy");
  r.headers.emplace_back("Retry-After", std::move(value));
  return r;
}

// The record of one retry after an attempt whose error text is `error`.
std::string Retrying(const std::string& error, const std::string& wait) {
  // `wait` is the duration as the log prints it, such as "1s", "900ms" or "1.8s".
  return "[DISCORD] Delivery failed (" + error + "), retrying in " + wait;
}
// The same where only the start of the error text is fixed (libcurl's words).
Matcher<const std::string&> RetryingAfter(const std::string& error_start, const std::string& wait) {
  return AllOf(StartsWith("[DISCORD] Delivery failed (" + error_start), EndsWith("), retrying in " + wait));
}

// `replies` holds one more entry than `waits`, as the last reply is the 204 that ends the post;
// `records` has one entry for each wait.
struct RetryCase {
  std::string name;
  std::vector<Reply> replies;
  std::vector<nanoseconds> waits;
  std::vector<Matcher<const std::string&>> records;  // before the success record
};

TEST_F(WebhookClientTest, TransientFaultsAreDeliveredOnALaterAttempt) {
  const std::string status_500 = std::string("discord API error: status 500: ") + kServerError;
  const std::vector<RetryCase> cases = {
      {"500", {Reply::Status(500, kServerError), Reply::Status(204)}, {1s}, {Eq(Retrying(status_500, "1s"))}},
      {"502 twice",
       {Reply::Status(502, "bad gateway"), Reply::Status(502, "bad gateway"), Reply::Status(204)},
       {1s, 2s},
       {Eq(Retrying("discord API error: status 502: bad gateway", "1s")),
        Eq(Retrying("discord API error: status 502: bad gateway", "2s"))}},
      {"503 three times, the back-off doubling",
       {Reply::Status(503, ""), Reply::Status(503, ""), Reply::Status(503, ""), Reply::Status(204)},
       {1s, 2s, 4s},
       {Eq(Retrying("discord API error: status 503: ", "1s")), Eq(Retrying("discord API error: status 503: ", "2s")),
        Eq(Retrying("discord API error: status 503: ", "4s"))}},
      {"504", {Reply::Status(504, "timeout"), Reply::Status(204)}, {1s},
       {Eq(Retrying("discord API error: status 504: timeout", "1s"))}},
      {"503 with Retry-After: 3", {WithRetryAfter(503, "3"), Reply::Status(204)}, {3s},
       {Eq(Retrying("discord API error: status 503: upstream busy", "3s"))}},
      {"503 with a Retry-After over 60 s: the back-off", {WithRetryAfter(503, "61"), Reply::Status(204)}, {1s},
       {Eq(Retrying("discord API error: status 503: upstream busy", "1s"))}},
      {"a Retry-After on a 500 is no reason to wait longer", {WithRetryAfter(500, "30"), Reply::Status(204)}, {1s},
       {Eq(Retrying("discord API error: status 500: upstream busy", "1s"))}},
      {"a reset connection", {Reply::Reset(), Reply::Status(204)}, {1s},
       {RetryingAfter("http request failed: ", "1s")}},
      // The attempt's own 10-second limit runs on the real clock.
      {"a stall past the attempt's limit", {Reply::Silent(), Reply::Status(204)}, {1s},
       {Eq(Retrying("http request failed: Timeout was reached", "1s"))}},
  };
  settings.WebhookURL = receiver.Url(kHookPath);
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the receiver are shared by all cases and keep growing, so the case remembers
    // where its own records begin.
    const size_t logged = log.Messages().size();
    // Has to come before the post starts: it clears the noted request times and stores the request
    // count from which DriveWaits counts the attempts.
    AnswerInTurn(c.replies);
    PostInBackground post(this, "");
    // The post sleeps on the test clock, which moves only when driven, so without this Result
    // would give up after its 10 s.
    DriveWaits(post, c.waits);
    const Error err = post.Result();
    EXPECT_TRUE(err.ok()) << err.message();

    // The offsets are running sums of the waits: 1 s, 2 s and 4 s put the requests at 0, 1, 3 and
    // 7 s. A wait that is too short or too long shifts them.
    std::vector<nanoseconds> expected_offsets = {0ns};
    for (const nanoseconds w : c.waits) expected_offsets.push_back(expected_offsets.back() + w);
    EXPECT_EQ(RequestOffsets(), expected_offsets);
    const std::vector<ReceivedRequest> requests = receiver.Requests();
    // Requests of earlier cases come first in the list, so only the last waits.size() + 1 are
    // looked at: for three waits, the last four.
    for (size_t i = requests.size() - c.waits.size() - 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].body, kEmbedBody) << "the same body each time";
    }
    std::vector<Matcher<const std::string&>> records = c.records;
    // Success is logged once, after the retries, and nothing may follow it.
    records.push_back(Eq("[DISCORD] Webhook sent successfully (status 204)"));
    const std::vector<std::string> all = log.Messages();
    EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end()),
                ElementsAreArray(records));
  }
}

TEST_F(WebhookClientTest, TheJitterShortensEachBackOffByUpToAFifth) {
  settings.WebhookURL = receiver.Url(kHookPath);
  AnswerInTurn({Reply::Status(503, ""), Reply::Status(503, ""), Reply::Status(204)});
  // Built by hand because the fixture's Client fixes the jitter at 0. It shares the fixture's
  // clock and log, so DriveWaits and the log checks still work. Declared before `post`, it
  // outlives the thread that uses it.
  const WebhookClient half(settings, fallback, DefaultUsername, env, clock, log.logger(), buckets, stop,
                           [] { return 0.5; });
  PostInBackground post(this, [&] { return half.Post("", {Embed()}); });
  // A jitter of 0.5 takes half of the fifth, a tenth: 1 s becomes 900 ms and 2 s becomes 1800 ms.
  // The second wait doubles the full back-off, not the shortened one.
  DriveWaits(post, {900ms, 1800ms});
  EXPECT_TRUE(post.Result().ok());
  EXPECT_EQ(RequestOffsets(), (std::vector<nanoseconds>{0ns, 900ms, 2700ms}));
  EXPECT_THAT(log.Messages(), ElementsAreArray({Retrying("discord API error: status 503: ", "900ms"),
                                                Retrying("discord API error: status 503: ", "1.8s"),
                                                std::string("[DISCORD] Webhook sent successfully (status 204)")}));
}

TEST_F(WebhookClientTest, ADiscordDownForGoodSpendsTheRunsBudgetOnceThenOneAttemptEach) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // A single reply repeats for every later request, so the server never recovers.
  AnswerInTurn({Reply::Status(503, "down")});
  // One budget for all three posts, passed by pointer. It and `errors` are declared before `run`,
  // so they are still there while the thread is running.
  RetryBudget run_budget;
  std::vector<Error> errors;
  PostInBackground run(this, [&] {
    SendOptions options;
    options.budget = &run_budget;
    for (int alert = 0; alert < 3; ++alert) errors.push_back(Client().Post("", {Embed()}, MessageOptions{}, options));
    // The thread's own result is always ok and only tells that the loop ended; what each post
    // returned is in `errors`, read after Result has joined up with the thread.
    return Error();
  });
  // 1 + 2 + 4 + 8 + 15 + 15 + 15 = 60 s: the budget, spent by the first alert.
  const std::vector<nanoseconds> waits = {1s, 2s, 4s, 8s, 15s, 15s, 15s};
  DriveWaits(run, waits);
  ASSERT_TRUE(run.Result().ok());
  // The first alert makes one attempt plus seven retries; the other two find the budget empty and
  // make one attempt each.
  EXPECT_EQ(receiver.RequestCount(), 8u + 1u + 1u);
  const std::string down = "discord API error: status 503: down";
  ASSERT_EQ(errors.size(), 3u);
  for (const Error& err : errors) EXPECT_EQ(err.message(), down);
  std::vector<std::string> records;
  for (const char* wait : {"1s", "2s", "4s", "8s", "15s", "15s", "15s"}) records.push_back(Retrying(down, wait));
  // Compared as a whole: seven retries are logged, while giving up adds no record, as the caller
  // gets the error instead.
  EXPECT_EQ(log.Messages(), records);
  EXPECT_EQ(RequestOffsets().back(), 60s) << "the last two alerts waited for nothing";
}

TEST_F(WebhookClientTest, ABudgetNearlySpentShortensTheLastWait) {
  settings.WebhookURL = receiver.Url(kHookPath);
  AnswerInTurn({Reply::Status(502, ""), Reply::Status(502, ""), Reply::Status(204)});
  // The first wait takes 1 s of the 1500 ms. The next back-off would be 2 s, but just 500 ms are
  // left, so the wait is cut to that and the attempt is still made, at 1.5 s.
  RetryBudget nearly_spent(1500ms);
  SendOptions options;
  options.budget = &nearly_spent;
  PostInBackground post(this, [&] { return Client().Post("", {Embed()}, MessageOptions{}, options); });
  DriveWaits(post, {1s, 500ms});
  EXPECT_TRUE(post.Result().ok());
  EXPECT_EQ(RequestOffsets(), (std::vector<nanoseconds>{0ns, 1s, 1500ms}));
}

TEST_F(WebhookClientTest, WhatIsNotTransientIsNeverTriedAgain) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error_start;
  };
  // A second set of certificates, which did not sign the receiver's: trusting its CA makes
  // verification fail although the receiver would answer 204.
  testing::TestCertificates other;
  const std::vector<Case> cases = {
      {"400", Reply::Status(400, "{}"), "discord API error: status 400: {}"},
      {"401", Reply::Status(401, "{}"), "discord API error: status 401: {}"},
      {"403", Reply::Status(403, "{}"), "discord API error: status 403: {}"},
      {"404", Reply::Status(404, "{}"), "discord API error: status 404: {}"},
      {"a redirect to cleartext", Reply::Redirect(307, "http://127.0.0.1:9/moved"),
       "http request failed: redirect to a non-https URL refused"},
      {"an endless header block", Reply::EndlessHeaders(), "http request failed: response header too large"},
      {"a certificate that fails verification", Reply::Status(204), "http request failed: "},
  };
  settings.WebhookURL = receiver.Url(kHookPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Connections are counted, not requests, because a handshake that fails never delivers a
    // request.
    const int connections = receiver.Connections();
    // Set before the post starts, since the client is built from `env` on the post's thread. Each
    // case sets it anew, so none inherits the wrong CA.
    env.CaFile = c.name.starts_with("a certificate") ? other.ca_file() : certs.ca_file();
    receiver.SetReply(c.reply);
    PostInBackground post(this, "");
    // Nobody advances the clock here, so a post that wanted to retry would hang and be caught by
    // this limit. The destructor of `post` then lets the wait run out.
    ASSERT_TRUE(post.Ended(10s)) << "waiting to try again";
    EXPECT_THAT(post.Result().message(), StartsWith(c.error_start));
    EXPECT_EQ(receiver.Connections(), connections + 1) << "tried once";
  }
  // Holds over all cases together: a fault that is not transient leaves no retry record and no
  // success record, only the returned error.
  EXPECT_THAT(log.Messages(), IsEmpty());
}

}  // namespace
}  // namespace bam
