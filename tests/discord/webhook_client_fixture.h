// The fixture of the webhook client's tests: a client over settings, a
// fallback URL and an environment that trusts a TLS receiver with a
// certificate made for the test, on a hand-driven clock, with buckets and a
// stop deadline of the test's own, no jitter in its back-off, and its log
// captured; and the means to drive a post's waits on that clock. Shared by the test files of the client, so that all its cases
// form one suite.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "discord/discord.h"
#include "discord/webhook_client.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam::webhook_test {

using testing::UtcAt;

// A webhook path shaped like Discord's: the id and the token are secrets.
constexpr char kHookPath[] = "/api/webhooks/918273645546372819/s3cr3t-T0ken_zq";

inline DiscordEmbed Embed() {
  DiscordEmbed e;
  e.Title = "SYSTEM ALERT: Reset Failure Detected (First Check)";
  e.Description = "**Service:** Payments\n**Agent:** Rina";
  e.Color = 15158332;
  e.Timestamp = "2025-01-31T10:04:07Z";
  return e;
}

constexpr char kEmbedBody[] =
    R"j({"username":"Zelvora Agents Monitor","embeds":[{"title":"SYSTEM ALERT: Reset Failure Detected (First Check)",)j"
    R"j("description":"**Service:** Payments\n**Agent:** Rina","color":15158332,"timestamp":"2025-01-31T10:04:07Z"}]})j";

class PostInBackground;

class WebhookClientTest : public ::testing::Test {
 public:
  WebhookClientTest() { env.CaFile = certs.ca_file(); }

  // The client over `settings`, `fallback`, `env` and the test's own
  // `buckets` and `stop`, on `with` (else the test's clock).
  WebhookClient Client(Clock* with = nullptr) {
    return WebhookClient(settings, fallback, DefaultUsername, env, with != nullptr ? *with : clock, log.logger(),
                         buckets, stop, [] { return 0.0; });
  }

  // Sends through Client, and checks that an error's text holds no part of
  // any URL the test used.
  Error Send(std::string_view webhookURL = "", Clock* with = nullptr, const SendOptions& options = {}) {
    Error err = Client(with).Post(webhookURL, {Embed()}, MessageOptions{}, options);
    ExpectNoUrlIn(err.message());
    return err;
  }
  // Send with one attempt only: the budget for transient faults is spent.
  Error SendOnce(std::string_view webhookURL = "", Clock* with = nullptr) {
    SendOptions once;
    once.budget = &spent;
    return Send(webhookURL, with, once);
  }

  void ExpectNoUrlIn(const std::string& text) {
    std::vector<std::string> secrets = {"127.0.0.1", "localhost", "/api/webhooks", "918273645546372819",
                                        "s3cr3t-T0ken_zq", "moved-", std::to_string(receiver.port())};
    for (const std::string& extra : secrets_) secrets.push_back(extra);
    for (const std::string& s : secrets) {
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(s))) << "error text leaks a part of a URL";
    }
  }
  void AlsoSecret(std::string s) { secrets_.push_back(std::move(s)); }

  // The stop began `ago` before now, so its bound lies 60 s after that.
  void StopBegan(std::chrono::nanoseconds ago) { stop.Begin(clock.MonotonicNow() - ago); }

  // From now on each request gets the next of `replies` (the last
  // repeating), and the test clock's time of each is noted.
  void AnswerInTurn(std::vector<testing::Reply> replies) {
    {
      std::lock_guard<std::mutex> hold(times_mu_);
      request_times_.clear();
    }
    requests_before_ = receiver.RequestCount();
    receiver.SetHandler([this, replies = std::move(replies), n = size_t{0}](const testing::ReceivedRequest&) mutable {
      std::lock_guard<std::mutex> hold(times_mu_);
      request_times_.push_back(clock.MonotonicNow());
      return replies[std::min(n++, replies.size() - 1)];
    });
  }
  // The times of the requests since AnswerInTurn, counted from the first.
  std::vector<std::chrono::nanoseconds> RequestOffsets() {
    std::lock_guard<std::mutex> hold(times_mu_);
    std::vector<std::chrono::nanoseconds> offsets;
    for (const MonoTime t : request_times_) offsets.push_back(t - request_times_.front());
    return offsets;
  }
  // Lets `post` wait each of `waits` in turn on the test clock, each only
  // once the attempt before it has arrived and the post waits again, so
  // that RequestOffsets shows a wait shorter or longer than asked.
  void DriveWaits(PostInBackground& post, const std::vector<std::chrono::nanoseconds>& waits);

  testing::TestCertificates certs;
  testing::TlsReceiver receiver{certs};
  testing::ManualClock clock{UtcAt(2025, 1, 31, 10, 4, 7)};
  testing::LogCapture log{clock};
  DiscordSettings settings;
  std::string fallback;
  HttpEnvironment env;
  WebhookBuckets buckets;
  StopDeadline stop;
  RetryBudget spent{std::chrono::seconds(0)};

 private:
  std::vector<std::string> secrets_;
  std::mutex times_mu_;
  std::vector<MonoTime> request_times_;  // written on the receiver's threads
  size_t requests_before_ = 0;
};

// One post on a thread of its own, so that the test can drive the clock
// while it waits. The destructor lets any wait run out, so that a failed
// expectation cannot leave the thread blocked.
class PostInBackground {
 public:
  // `send` runs on the thread; by default the test's Send to `url`.
  PostInBackground(WebhookClientTest* test, std::string url)
      : PostInBackground(test, [test, url] { return test->Send(url); }) {}
  PostInBackground(WebhookClientTest* test, std::function<Error()> send)
      : clock_(test->clock), result_(std::async(std::launch::async, std::move(send))) {}
  ~PostInBackground() {
    using namespace std::chrono_literals;
    while (result_.valid() && result_.wait_for(10ms) != std::future_status::ready) clock_.Advance(1h);
  }
  // The post's error once it ended; fails the test when it has not ended
  // within 10 s.
  Error Result() {
    if (result_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the post is still waiting";
      return Error::New("still waiting");
    }
    return result_.get();
  }
  // Whether the post has ended, looking for `for_at_most`.
  bool Ended(std::chrono::milliseconds for_at_most) {
    return result_.wait_for(for_at_most) == std::future_status::ready;
  }

 private:
  testing::ManualClock& clock_;
  std::future<Error> result_;
};

inline void WebhookClientTest::DriveWaits(PostInBackground& post, const std::vector<std::chrono::nanoseconds>& waits) {
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(receiver.WaitForRequests(requests_before_ + i + 1)) << "attempt " << i + 1 << " did not come";
    // An attempt may take its full 10 s on the real clock before the wait.
    ASSERT_TRUE(clock.AwaitWaiters(1, std::chrono::seconds(15))) << "no wait after attempt " << i + 1;
    clock.Advance(waits[i]);
  }
  ASSERT_TRUE(post.Ended(std::chrono::seconds(10))) << "still waiting after the expected waits";
}

}  // namespace bam::webhook_test
