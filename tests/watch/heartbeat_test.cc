// The heartbeat pings against the TLS receiver standing for the monitor.
#include "watch/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/version.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/stepping_clock.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedRequest;
using testing::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kToken[] = "6e1f4d2c-ping-token";

TEST(PingUrlTest, SuffixGoesOnThePathAheadOfAQuery) {
  struct Case {
    std::string url, suffix, want;
  };
  const Case cases[] = {
      {"https://hc.example/ping/abc", "/start", "https://hc.example/ping/abc/start"},
      {"https://hc.example/ping/abc/", "/fail", "https://hc.example/ping/abc/fail"},
      {"https://hc.example/ping/abc", "", "https://hc.example/ping/abc"},
      {"https://hc.example/ping/abc?rid=7", "/start", "https://hc.example/ping/abc/start?rid=7"},
      {"https://hc.example/ping/abc#x", "/fail", "https://hc.example/ping/abc/fail#x"},
  };
  for (const Case& c : cases) EXPECT_EQ(PingURL(c.url, c.suffix), c.want) << c.url << " " << c.suffix;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() { env.CaFile = certs.ca_file(); }

  Heartbeat Make(Clock& with) {
    return Heartbeat(receiver.Url(std::string("/ping/") + kToken), env, with, log.logger(), stop, [] { return 0.0; });
  }
  // No record may hold any part of the ping URL.
  void ExpectNoUrlLogged() {
    for (const std::string& m : log.Messages()) {
      EXPECT_THAT(m, ::testing::Not(::testing::HasSubstr(kToken)));
      EXPECT_THAT(m, ::testing::Not(::testing::HasSubstr("/ping")));
      EXPECT_THAT(m, ::testing::Not(::testing::HasSubstr(std::to_string(receiver.port()))));
    }
  }

  testing::TestCertificates certs;
  testing::TlsReceiver receiver{certs};
  testing::SteppingClock clock{testing::UtcAt(2025, 1, 31, 10, 4, 0)};
  testing::LogCapture log{clock};
  HttpEnvironment env;
  StopDeadline stop;
};

TEST_F(HeartbeatTest, StartEndAndFailPingsFollowTheConventions) {
  const Heartbeat heartbeat = Make(clock);
  EXPECT_TRUE(heartbeat.PingStart());
  EXPECT_TRUE(heartbeat.PingEnd(true, "Second Check 10:08 UTC: 3 stuck, 3/3 alerts sent"));
  EXPECT_TRUE(heartbeat.PingEnd(false, "First Check 10:04 UTC: query failed: invalid connection"));
  heartbeat.PingFatal("[ERROR] Failed to connect to database: dial tcp 127.0.0.1:1: connect: connection refused");
  const std::vector<ReceivedRequest> requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::string> seen;
  for (const ReceivedRequest& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("User-Agent"), "bind-agent-monitor/" + std::string(kProjectVersion));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    seen.push_back(r.target.substr(r.target.find(kToken) + sizeof kToken - 1) + " " + r.body);
  }
  EXPECT_THAT(seen, ElementsAre("/start ", " Second Check 10:08 UTC: 3 stuck, 3/3 alerts sent",
                                "/fail First Check 10:04 UTC: query failed: invalid connection",
                                "/fail [ERROR] Failed to connect to database: dial tcp 127.0.0.1:1: connect: "
                                "connection refused"));
  EXPECT_THAT(log.Messages(), IsEmpty()) << "a ping that works writes no record";
}

// A monitor that moved: after 301, 302 and 303, as after 307 and 308, the follow-up
// is the POST with the run's summary, so the monitor keeps the run's log.
TEST_F(HeartbeatTest, ARedirectKeepsThePostAndItsBody) {
  constexpr char kSummary[] = "Second Check 10:08 UTC: 3 stuck, 3/3 alerts sent";
  const std::string ping_path = std::string("/ping/") + kToken;
  const Heartbeat heartbeat = Make(clock);
  for (const int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    const std::string moved = "/moved-" + std::to_string(status) + "/" + kToken;
    receiver.SetHandler([&](const ReceivedRequest& r) {
      return r.target == ping_path ? Reply::Redirect(status, moved) : Reply::Status(200, "OK");
    });
    const size_t before = receiver.RequestCount();
    EXPECT_TRUE(heartbeat.PingEnd(true, kSummary));
    const std::vector<ReceivedRequest> got = receiver.Requests();
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before].target, ping_path);
    const ReceivedRequest& next = got.back();
    EXPECT_EQ(next.target, moved);
    EXPECT_EQ(next.method, "POST");
    EXPECT_EQ(next.body, kSummary);
    EXPECT_EQ(next.Header("Content-Length"), std::to_string(next.body.size()));
    EXPECT_EQ(next.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_THAT(log.Messages(), IsEmpty());
}

// The heartbeat's way with redirects stays with its own requests: a post of
// another caller on the same thread (and so on the same handle) afterwards
// still goes on as a GET without its body after a 302, as Discord's posts do.
TEST_F(HeartbeatTest, AnotherPostOnTheThreadStillTurnsIntoAGet) {
  const Heartbeat heartbeat = Make(clock);
  receiver.SetHandler([](const ReceivedRequest& r) {
    return r.target.starts_with("/ping/") ? Reply::Redirect(302, "/moved") : Reply::Status(204);
  });
  ASSERT_TRUE(heartbeat.PingEnd(true, "First Check 10:04 UTC: 0 stuck, 0/0 alerts sent"));
  ASSERT_EQ(receiver.Requests().back().method, "POST");

  const std::string url = receiver.Url(std::string("/ping/other-") + kToken);
  HttpReply reply;
  const Error err = HttpSend(env, clock, clock.MonotonicNow() + 10s,
                             {.url = url, .content_type = kJsonContentType, .body = R"({"content":"x"})"}, &reply);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(reply.Status, 204);
  const ReceivedRequest next = receiver.Requests().back();
  EXPECT_EQ(next.target, "/moved");
  EXPECT_EQ(next.method, "GET");
  EXPECT_EQ(next.body, "");
}

// A monitor that fails: transient faults of the end ping are tried again
// within its 30 s; a refusal is not; either way one warning, with no URL.
TEST_F(HeartbeatTest, AFailingMonitorCostsOneWarningAndNeverTheUrl) {
  struct Case {
    std::string name;
    Reply reply;
    size_t attempts;  // of the end ping
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"refused", Reply::Status(404, "not found"), 1,
       "[WARN] Heartbeat ping failed: the heartbeat service answered status 404: not found"},
      // 1 + 2 + 4 + 8 s of back-off, then 15 s would pass the 30 s bound.
      {"down", Reply::Status(503), 5, "[WARN] Heartbeat ping failed: the heartbeat service answered status 503: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SteppingClock case_clock(testing::UtcAt(2025, 1, 31, 10, 4, 0));
    testing::LogCapture case_log(case_clock);
    receiver.SetReply(c.reply);
    const size_t before = receiver.RequestCount();
    const Heartbeat heartbeat(receiver.Url(std::string("/ping/") + kToken), env, case_clock, case_log.logger(), stop,
                              [] { return 0.0; });
    EXPECT_FALSE(heartbeat.PingEnd(true, "First Check 10:04 UTC: 0 stuck, 0/0 alerts sent"));
    EXPECT_EQ(receiver.RequestCount() - before, c.attempts);
    EXPECT_LE(case_clock.MonotonicNow() - MonoTime{} - 1h, kEndPingBound);
    EXPECT_THAT(case_log.Messages(), ElementsAre(c.warning));
  }
  ExpectNoUrlLogged();
}

// A monitor that takes the connection and never answers delays the run by
// the start ping's two seconds at most, on the real clock.
TEST_F(HeartbeatTest, AStallingMonitorHoldsTheStartPingTwoSecondsAtMost) {
  receiver.SetReply(Reply::Silent());
  const Heartbeat heartbeat = Make(SystemClock());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(heartbeat.PingStart());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kStartPingTimeout + 2s);
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_THAT(log.Messages()[0], ::testing::StartsWith("[WARN] Heartbeat ping failed: http request failed: "));
  ExpectNoUrlLogged();
}

// The body of the end ping sums the run up, or says this instance's part.
TEST(HeartbeatBodyTest, SumsTheRunUp) {
  CheckOutcome three{testing::UtcAt(2025, 1, 31, 10, 8, 0), "Second Check", false, 3, 2};
  EXPECT_EQ(HeartbeatBody(three, ""), "Second Check 10:08 UTC: 3 stuck, 2/3 alerts sent");
  CheckOutcome failed{testing::UtcAt(2025, 1, 31, 10, 4, 3), "First Check", true};
  EXPECT_EQ(HeartbeatBody(failed, "context deadline exceeded"),
            "First Check 10:04 UTC: query failed: context deadline exceeded");
  failed.ha = HaPart::kTookOver;
  EXPECT_EQ(HeartbeatBody(failed, "invalid connection"),
            "First Check 10:04 UTC (took over): query failed: invalid connection");
  CheckOutcome skipped{testing::UtcAt(2025, 1, 31, 10, 4, 0), "First Check"};
  skipped.ha = HaPart::kSkipped;
  EXPECT_EQ(HeartbeatBody(skipped, ""), "First Check 10:04 UTC: skipped");
}

}  // namespace
}  // namespace bam
