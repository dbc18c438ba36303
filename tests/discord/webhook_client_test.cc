/*
 * Checks WebhookClient from outside: a test fills in the fixture's settings, fallback and env,
 * tells a local receiver how to reply, posts, and then compares three records with what it
 * expects. These are the returned Error, the requests and connections the receiver counted, and
 * the lines captured in the log. The receiver and the log keep adding up within a test, so loops
 * compare running totals or the last entry. Replies and settings must be in place before the post
 * they are meant for. SendOnce stands in for Send where a failure would otherwise be tried again.
 */
#include "discord/discord.h"
#include "discord/webhook_client.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discord/webhook_client_fixture.h"
#include "support/tls_connect_proxy.h"
#include "support/test_env.h"

namespace bam {
namespace {

using std::chrono::milliseconds;
using testing::PlainHttp;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestCertificates;
using testing::TlsConnectProxy;
using testing::TlsReceiver;
using testing::UtcAt;
using webhook_test::Embed;
using webhook_test::kEmbedBody;
using webhook_test::kHookPath;
using webhook_test::WebhookClientTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A clock whose monotonic time moves on by `step` at every reading, to spend
// the client's deadline between its start and the exchange.
class SteppingClock final : public Clock {
 public:
  // The client allows 10 seconds from its first reading. A step of 11 s therefore puts the next
  // reading past the deadline, while 9.7 s leaves 0.3 s for the exchange.
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  // Wall time stands still, so only the monotonic readings can use up a deadline.
  WallTime Now() override { return UtcAt(2025, 1, 31, 10, 4, 7); }
  // Adds before it returns: the first reading is one step, the second two, and neighbouring
  // readings always lie one step apart. The sum has no lock, so one clock serves one thread.
  MonoTime MonotonicNow() override { return mono_ += step_; }
  // Returns at once without releasing the lock, so code that waits on this clock does not sleep.
  void WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, WallTime) override {}

 private:
  std::chrono::nanoseconds step_;
  MonoTime mono_{};
};

// The set drops order and repetition, so the comparison is about which names occur; a header sent
// twice would look like one sent once.
std::set<std::string> HeaderNames(const ReceivedRequest& r) {
  std::set<std::string> names;
  for (const auto& [n, v] : r.headers) names.insert(n);
  return names;
}

// The version that CMake gives the project, as CTest passes it on.
std::string ProjectVersion() {
  return testing::RequiredEnv("BAM_VERSION");
}

// The exact picture of one plain post. The other tests look only at the part they vary.
TEST_F(WebhookClientTest, PostsTheJsonBodyWithItsLengthItsTypeAndTheUserAgent) {
  settings.WebhookURL = receiver.Url(kHookPath);
  ASSERT_TRUE(Send().ok());

  const std::vector<ReceivedRequest> got = receiver.Requests();
  // Fatal on purpose: got[0] below must not be reached with an empty vector.
  ASSERT_EQ(got.size(), 1u);
  const ReceivedRequest& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, kHookPath);
  EXPECT_EQ(r.body, kEmbedBody);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(std::string(kEmbedBody).size()));
  EXPECT_EQ(r.Header("User-Agent"), "bind-agent-monitor/" + ProjectVersion());
  // libcurl's own Host and Accept; no chunking, no Expect, nothing else.
  EXPECT_EQ(HeaderNames(r), (std::set<std::string>{"Host", "User-Agent", "Accept", "Content-Type", "Content-Length"}));
  // ElementsAre takes the whole list, so a second line, or a line that shows more than the status,
  // fails here too.
  EXPECT_THAT(log.Messages(), ElementsAre("[DISCORD] Webhook sent successfully (status 204)"));
}

TEST_F(WebhookClientTest, LargeBodyIsSentWholeWithoutExpectContinue) {
  settings.WebhookURL = receiver.Url(kHookPath);
  DiscordEmbed big = Embed();
  // 1536 * 1024 is 1,572,864 bytes against a threshold of 1,048,576. The letter d needs no JSON
  // escape, so the description can be looked up unchanged in the body below.
  big.Description = std::string(1536 * 1024, 'd');  // beyond libcurl's 1 MiB threshold for Expect
  ASSERT_TRUE(Client().Post("", {big}).ok());

  const std::vector<ReceivedRequest> got = receiver.Requests();
  ASSERT_EQ(got.size(), 1u);
  // Waiting for a "100 Continue" would cost a pause with a server that sends none, and a chunked
  // body would carry no length. Both headers must be absent even at this size.
  EXPECT_FALSE(got[0].Header("Expect").has_value());
  EXPECT_FALSE(got[0].Header("Transfer-Encoding").has_value());
  EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(got[0].body.size()));
  EXPECT_THAT(got[0].body, HasSubstr(big.Description));
}

TEST_F(WebhookClientTest, ContentIsSentWhenGiven) {
  settings.WebhookURL = receiver.Url(kHookPath);
  ASSERT_TRUE(Client().Post("", {Embed()}, MessageOptions{"hello <all>"}).ok());
  ASSERT_EQ(receiver.RequestCount(), 1u);
  EXPECT_THAT(receiver.Requests()[0].body, StartsWith(R"({"content":"hello \u003call\u003e","username":)"));
}

TEST_F(WebhookClientTest, OneMessageCarriesUpToTenEmbedsInOrder) {
  settings.WebhookURL = receiver.Url(kHookPath);
  std::vector<DiscordEmbed> embeds;
  // Only title and color are set. The expected JSON below has no other keys, which shows that
  // unset fields are left out instead of being sent empty.
  for (const char* title : {"first", "second", "third"}) {
    DiscordEmbed e;
    e.Title = title;
    e.Color = 15158332;
    embeds.push_back(e);
  }
  ASSERT_TRUE(Client().Post("", embeds).ok());
  ASSERT_EQ(receiver.RequestCount(), 1u);
  EXPECT_EQ(receiver.Requests()[0].body,
            R"({"username":"Zelvora Agents Monitor","embeds":[{"title":"first","color":15158332},)"
            R"({"title":"second","color":15158332},{"title":"third","color":15158332}]})");
  EXPECT_THAT(log.Messages(), ElementsAre("[DISCORD] Webhook sent successfully (status 204)"));

  // The two counts just outside the range. They are refused before anything is sent, which the
  // total at the end confirms.
  for (const size_t count : {size_t{0}, size_t{11}}) {
    SCOPED_TRACE(count);
    const Error err = Client().Post("", std::vector<DiscordEmbed>(count, Embed()));
    EXPECT_EQ(err.message(), "a message carries 1 to 10 embeds, not " + std::to_string(count));
  }
  // Ten is the upper bound and still passes. The total is 2: the message with three embeds and
  // this one, with nothing from the counts 0 and 11.
  ASSERT_TRUE(Client().Post("", std::vector<DiscordEmbed>(10, Embed())).ok());
  EXPECT_EQ(receiver.RequestCount(), 2u);
}

// One mix of the three places a URL can come from. Each path differs, so the target the receiver
// sees tells which place won.
struct PrecedenceCase {
  std::string name;
  const char* configured;  // paths on the receiver; null for an empty URL
  const char* caller;
  const char* fallback;
  const char* expected;
};

TEST_F(WebhookClientTest, UrlPrecedenceIsConfiguredThenCallerThenFallback) {
  const std::vector<PrecedenceCase> cases = {
      {"all three", "/configured", "/caller", "/fallback", "/configured"},
      {"configured over caller", "/configured", "/caller", nullptr, "/configured"},
      {"configured alone", "/configured", nullptr, nullptr, "/configured"},
      {"caller over fallback", nullptr, "/caller", "/fallback", "/caller"},
      {"fallback alone", nullptr, nullptr, "/fallback", "/fallback"},
  };
  // A null path becomes an empty string, which the client takes as "not set" and passes over for
  // the next source.
  const auto url = [&](const char* path) { return path != nullptr ? receiver.Url(path) : std::string(); };
  size_t sent = 0;
  for (const PrecedenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    settings.WebhookURL = url(c.configured);
    fallback = url(c.fallback);
    ASSERT_TRUE(Send(url(c.caller)).ok());
    // The receiver keeps the requests of earlier cases, so the expected total grows by one each
    // turn. A case that posted twice, or to two places, would fail here.
    ASSERT_EQ(receiver.RequestCount(), ++sent);
    EXPECT_EQ(receiver.Requests().back().target, c.expected);
  }
}

TEST_F(WebhookClientTest, NoUrlAnywhereFailsWithoutRequestOrLog) {
  // Relies on the fixture starting with neither a configured URL nor a fallback; the caller's URL
  // is the third empty one.
  const Error err = Send("");
  EXPECT_EQ(err.message(), "discord webhook URL is empty");
  // Counting connections is stricter than counting requests: even an attempt that stopped after
  // connecting would show.
  EXPECT_EQ(receiver.Connections(), 0);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(WebhookClientTest, UrlIsUsedExactlyAsWrittenBlanksIncluded) {
  // Without the blank the URL is the receiver's own and the post would succeed, so a failure
  // proves that the client does not trim it.
  for (const std::string& written : {" " + receiver.Url(kHookPath), receiver.Url(kHookPath) + " "}) {
    SCOPED_TRACE("[" + written + "]");
    settings.WebhookURL = written;
    const Error err = Send();
    EXPECT_THAT(err.message(), StartsWith("create request: "));
  }
  EXPECT_EQ(receiver.Connections(), 0);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(WebhookClientTest, UnusableUrlsFailWithTheirTexts) {
  struct Case {
    std::string url;
    std::string prefix;
  };
  // The prefix tells the stage that failed. Text that cannot be read as a URL, such as one with
  // port 99999 (above 65535), stops while the request is built; a readable URL with an unsupported
  // scheme or no host fails only when it is to be sent.
  const std::vector<Case> cases = {
      {"no-scheme.example/api/webhooks/1/s3cr3t-T0ken_zq", "create request: "},
      {"https://[::1/api/webhooks", "create request: "},
      {"https://127.0.0.1:99999/api/webhooks", "create request: "},
      {"ftp://127.0.0.1/api/webhooks", "http request failed: "},
      {"https://", "http request failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    settings.WebhookURL = c.url;
    const Error err = Send();
    EXPECT_THAT(err.message(), StartsWith(c.prefix));
    EXPECT_TRUE(err.Cause()) << "the cause stays attached";
  }
  EXPECT_EQ(receiver.Connections(), 0);
}

TEST_F(WebhookClientTest, SenderNameIsConfiguredOrDefault) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // Only the empty name selects the default. Blanks around a name are part of it and are sent
  // along.
  for (const auto& [configured, sent] : std::vector<std::pair<std::string, std::string>>{
           {"", "Zelvora Agents Monitor"}, {"Ops Bot", "Ops Bot"}, {" spaced ", " spaced "}}) {
    settings.Username = configured;
    ASSERT_TRUE(Send().ok());
    // The name is pasted into the expected JSON as it is, which works because none of these names
    // holds a character that JSON escapes.
    EXPECT_THAT(receiver.Requests().back().body, StartsWith(R"({"username":")" + sent + R"(","embeds":)"));
  }
}

TEST_F(WebhookClientTest, AnyStatusFrom200To299IsSuccess) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // Both ends of the range and two codes in common use. HTTP allows a 204 no body, so that reply
  // gets an empty one.
  for (int status : {200, 201, 204, 299}) {
    receiver.SetReply(Reply::Status(status, status == 204 ? "" : "{\"id\":\"1\"}"));
    const Error err = Send();
    EXPECT_TRUE(err.ok()) << status << ": " << err.message();
    EXPECT_EQ(log.Messages().back(), "[DISCORD] Webhook sent successfully (status " + std::to_string(status) + ")");
  }
}

TEST_F(WebhookClientTest, SuccessWithAHugeBodyStopsReceiving) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // 4 MiB is far more than the client has use for. Reading it all would also return success, so
  // the closed connection below is the actual proof.
  receiver.SetReply(Reply::Status(200, std::string(4 * 1024 * 1024, 'b')));
  EXPECT_TRUE(Send().ok());
  // Stopping early means the connection cannot carry another request.
  EXPECT_TRUE(receiver.WaitForOpenConnectionsAtMost(0));
}

TEST_F(WebhookClientTest, OtherStatusesFailWithTheFirst4096BytesOfTheReply) {
  settings.WebhookURL = receiver.Url(kHookPath);
  const std::string five_thousand(5000, 'x');
  // Bytes 1 to 4095 are y, byte 4096 is 0xC3 and 0xA9 would be byte 4097. The cut at 4096 keeps
  // the first half of the character, which then appears as the four characters \xc3.
  const std::string cut_in_char = std::string(4095, 'y') + "\xC3\xA9 and more";  // é split at the bound
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // The bound counts bytes of the reply before escaping, so the message may be longer than 4096
  // plus its prefix. With an empty body the prefix keeps its colon and trailing space.
  const std::vector<Case> cases = {
      {400, five_thousand, "discord API error: status 400: " + five_thousand.substr(0, 4096)},
      // The cut lead byte is no UTF-8: escaped, so the record stays valid UTF-8.
      {400, cut_in_char, "discord API error: status 400: " + cut_in_char.substr(0, 4095) + "\\xc3"},
      // Control characters are escaped: a reply cannot forge a log record or
      // reach the terminal; printable UTF-8 is kept.
      {500, "line one\nline two\n", "discord API error: status 500: line one\\nline two\\n"},
      {400, "bad\r\n2026/01/01 00:00:00 [CHECK] Discord alerts: 3/3 sent successfully\x1b[2J \xE2\x9C\x93",
       "discord API error: status 400: bad\\r\\n2026/01/01 00:00:00 [CHECK] Discord alerts: 3/3 sent successfully"
       "\\x1b[2J \xE2\x9C\x93"},
      {404, "", "discord API error: status 404: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    receiver.SetReply(Reply::Status(c.status, c.body));
    const Error err = SendOnce();  // a 500 is otherwise tried again
    EXPECT_EQ(err.message(), c.expected);
  }
  EXPECT_THAT(log.Messages(), IsEmpty());
}

// With nowhere to go the 302 is the final reply, and since it lies outside 200 to 299 it is
// reported like any other refusal, body included.
TEST_F(WebhookClientTest, ARedirectWithNoTargetIsAStatusError) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Reply::Status(302, "go elsewhere"));
  EXPECT_EQ(Send().message(), "discord API error: status 302: go elsewhere");
}

TEST_F(WebhookClientTest, SlowReplyWithinTheLimitSucceeds) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Reply::Delayed(milliseconds(300)));
  EXPECT_TRUE(Send().ok());
}

TEST_F(WebhookClientTest, ReceiverThatNeverAnswersFailsAfterTheTimeLimit) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Reply::Silent());
  const Error err = SendOnce();  // takes the full 10 seconds
  EXPECT_THAT(err.message(), StartsWith("http request failed: "));
  EXPECT_TRUE(err.Is(ErrorCode::kDeadlineExceeded)) << err.message();
  // The request did arrive: the time ran out while waiting for the reply, not while connecting.
  EXPECT_EQ(receiver.RequestCount(), 1u);
}

TEST_F(WebhookClientTest, DeadlineSpentBeforeSendingStopsTheExchange) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // The deadline is set at the first reading plus 10 s, and the next reading is already 11 s
  // later. The check has to come before the exchange, or a connection would be counted below.
  SteppingClock late(std::chrono::seconds(11));
  const Error err = SendOnce("", &late);
  EXPECT_EQ(err.message(), "http request failed: deadline exceeded");
  EXPECT_TRUE(err.Is(ErrorCode::kDeadlineExceeded));
  EXPECT_EQ(receiver.Connections(), 0);
}

TEST_F(WebhookClientTest, TheEarlierOfDeadlineAndClientLimitWins) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Reply::Delayed(milliseconds(2000)));
  // 9.7 s of the deadline are gone when the exchange starts: 0.3 s are left,
  // although the client's own limit would allow the 2-second reply.
  SteppingClock late(milliseconds(9700));
  const Error err = SendOnce("", &late);
  EXPECT_THAT(err.message(), StartsWith("http request failed: "));
  EXPECT_TRUE(err.Is(ErrorCode::kDeadlineExceeded)) << err.message();
}

TEST_F(WebhookClientTest, ABodyCutShortLeavesTheReplyStanding) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // A status line that has arrived decides the outcome, whatever happens to the body afterwards.
  // What came of the body is used as the error text.
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"success, time runs out in the body", Reply::Truncated(200, "{\"id\":", false), ""},
      {"refusal, time runs out in the body", Reply::Truncated(400, "partial", false),
       "discord API error: status 400: partial"},
      {"refusal, connection closed in the body", Reply::Truncated(400, "partial", true),
       "discord API error: status 400: partial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.SetReply(c.reply);
    // Keeps the cases that wait for the rest of a body to about 0.3 s instead of the full 10.
    SteppingClock late(milliseconds(9700));  // 0.3 s left for the exchange
    // A success has an empty message, so one comparison serves both kinds of case.
    EXPECT_EQ(Send("", &late).message(), c.error);
  }
  // One line for three posts: only the 200 is logged, and the refusals are left to the caller
  // through the Error.
  EXPECT_THAT(log.Messages(), ElementsAre("[DISCORD] Webhook sent successfully (status 200)"));
}

TEST_F(WebhookClientTest, UntrustedCertificateFails) {
  settings.WebhookURL = receiver.Url(kHookPath);
  TestCertificates other;
  // An empty CaFile makes the client fall back to the system's roots, which do not know the test
  // CA either.
  for (const std::string& ca : {other.ca_file(), std::string()}) {  // another CA; the system store
    SCOPED_TRACE(ca.empty() ? "system store" : "other CA");
    env.CaFile = ca;
    const Error err = Send();
    EXPECT_THAT(err.message(), StartsWith("http request failed: "));
    EXPECT_THAT(err.message(), HasSubstr("certificate"));
  }
  // Verification happens in the handshake, before the request is written, so neither the path nor
  // the body has left the client.
  EXPECT_EQ(receiver.RequestCount(), 0u);
}

TEST_F(WebhookClientTest, CertificateFolderIsTrusted) {
  // SSL_CERT_DIR form: a folder of certificates named by subject hash.
  settings.WebhookURL = receiver.Url(kHookPath);
  const std::string dir = certs.dir() + "/roots";
  // OpenSSL finds certificates in a folder by file names made from the subject hash. The copy
  // alone would not be found; rehash adds the link with that name. The openssl program must be on
  // the PATH.
  ASSERT_EQ(std::system(("mkdir -p " + dir + " && cp " + certs.ca_file() + " " + dir + "/ca.pem && openssl rehash " +
                         dir + " >/dev/null 2>&1")
                            .c_str()),
            0);
  // With the file setting emptied, the folder is the only place the test CA can come from.
  env.CaFile = "";
  env.CaDir = dir;
  const Error err = Send();
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST_F(WebhookClientTest, MissingCertificateFileFails) {
  settings.WebhookURL = receiver.Url(kHookPath);
  env.CaFile = certs.dir() + "/missing.pem";
  EXPECT_THAT(Send().message(), StartsWith("http request failed: "));
  EXPECT_EQ(receiver.RequestCount(), 0u);
}

TEST_F(WebhookClientTest, TrustedRootsAreParsedOnceAndRetriedUntilReadable) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // A file name of this test's own, since the roots read from it are remembered: a path that
  // another test had already loaded could not show the first failure.
  const std::string roots = certs.dir() + "/roots-once.pem";
  env.CaFile = roots;
  // Not there yet: the post fails, and the next one tries again.
  EXPECT_THAT(Send().message(), StartsWith("http request failed: "));
  ASSERT_EQ(std::system(("cp " + certs.ca_file() + " " + roots).c_str()), 0);
  // Each post on a thread of its own, so each has a new TLS context: the
  // first reads the file, the second trusts the store parsed from it
  // although the file is gone.
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "file removed" : "file present");
    if (removed) {
      ASSERT_EQ(std::remove(roots.c_str()), 0);
    }
    Error err;
    // Joining at once keeps the two posts in order and makes it sound to read err afterwards. The
    // thread's connection ends with it, so the next post has to shake hands and verify again.
    std::thread([&] { err = Send(); }).join();
    EXPECT_TRUE(err.ok()) << err.message();
  }
  // One for each thread. The first post of the test failed for want of roots and completed none.
  EXPECT_EQ(receiver.Handshakes(), 2);
}

struct RedirectCase {
  int status;
  std::string method;  // of the request that follows the redirect
  bool body;
};

TEST_F(WebhookClientTest, RedirectsTurnIntoGetOrRepeatThePost) {
  // After 301, 302 and 303 the POST goes on as a GET without a body, as browsers do it; 307 and
  // 308 demand the same method and body again.
  const std::vector<RedirectCase> cases = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true},
  };
  settings.WebhookURL = receiver.Url(kHookPath);
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string target = "/moved-" + std::to_string(c.status);
    // Holds c and target by reference, so it is good for this turn only; the next turn installs
    // its own before it posts.
    receiver.SetHandler([&](const ReceivedRequest& r) {
      return r.target == kHookPath ? Reply::Redirect(c.status, target) : Reply::Status(204);
    });
    const size_t before = receiver.RequestCount();
    ASSERT_TRUE(Send().ok());
    const std::vector<ReceivedRequest> got = receiver.Requests();
    // Two more than before: the request that was redirected and the one that followed it.
    ASSERT_EQ(got.size(), before + 2);
    const ReceivedRequest& next = got.back();
    EXPECT_EQ(next.target, target);
    EXPECT_EQ(next.method, c.method);
    if (c.body) {
      EXPECT_EQ(next.body, kEmbedBody);
      EXPECT_EQ(next.Header("Content-Length"), std::to_string(next.body.size()));
    } else {
      // The GET must drop the length along with the body, or the server would wait for bytes that
      // do not come.
      EXPECT_EQ(next.body, "");
      EXPECT_FALSE(next.Header("Content-Length").has_value());
    }
  }
}

TEST_F(WebhookClientTest, TenRequestsAtMost) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // Nine redirects and a final reply: 10 requests, accepted.
  receiver.SetHandler([](const ReceivedRequest& r) {
    // The webhook path is hop 0 and "/moved-8" gives 8, which is sent on to "/moved-9". Hop 9 gets
    // the 204, so hops 0 to 9 make ten requests.
    const int hop = r.target == kHookPath ? 0 : std::stoi(r.target.substr(std::string("/moved-").size()));
    return hop < 9 ? Reply::Redirect(307, "/moved-" + std::to_string(hop + 1)) : Reply::Status(204);
  });
  EXPECT_TRUE(Send().ok());
  EXPECT_EQ(receiver.RequestCount(), 10u);

  // A redirect in reply to the tenth request fails: a loop.
  receiver.SetReply(Reply::Redirect(302, "/moved-again"));
  const Error err = Send();
  EXPECT_THAT(err.message(), StartsWith("http request failed: "));
  // Ten from the first post and ten from this one: the eleventh request is not made, and the
  // failed chain is not started afresh.
  EXPECT_EQ(receiver.RequestCount(), 20u);
}

TEST_F(WebhookClientTest, RedirectsOnlyToHttpOrHttps) {
  settings.WebhookURL = receiver.Url(kHookPath);
  receiver.SetReply(Reply::Redirect(307, "ftp://127.0.0.1/moved-ftp"));
  const Error err = Send();
  EXPECT_THAT(err.message(), StartsWith("http request failed: "));
  // One request also means that the refused redirect is not tried again.
  EXPECT_EQ(receiver.RequestCount(), 1u);
}

TEST_F(WebhookClientTest, RedirectFromHttpsLeadsToHttpsOnly) {
  testing::TlsReceiver plain{testing::PlainHttp{}};
  AlsoSecret(std::to_string(plain.port()));
  settings.WebhookURL = receiver.Url(kHookPath);
  // A 307 would repeat the POST with its body, so following it would send the message in the
  // clear. The zero count below shows that the refusal comes before any request.
  receiver.SetReply(Reply::Redirect(307, plain.Url("/moved-to-cleartext")));
  EXPECT_EQ(Send().message(), "http request failed: redirect to a non-https URL refused");
  EXPECT_EQ(plain.RequestCount(), 0u);

  // A webhook URL that is itself http may still be redirected over http.
  plain.SetHandler([](const ReceivedRequest& r) {
    // The relative target stays on the same http server, so the scheme does not get weaker and the
    // rule above does not apply.
    return r.target == kHookPath ? Reply::Redirect(307, "/moved-on") : Reply::Status(204);
  });
  settings.WebhookURL = plain.Url(kHookPath);
  const Error err = Send();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(plain.RequestCount(), 2u);
}

TEST_F(WebhookClientTest, CertificateForAnotherHostIsNamedSo) {
  testing::TestCertificates other(testing::ServerNames{"DNS:webhooks.example.org"});
  testing::TlsReceiver elsewhere(other);
  AlsoSecret(std::to_string(elsewhere.port()));
  settings.WebhookURL = elsewhere.Url(kHookPath);
  // The CA that signed this certificate is trusted here, which leaves the host name as the only
  // thing wrong with it.
  env.CaFile = other.ca_file();
  EXPECT_EQ(Send().message(), "http request failed: SSL: certificate does not match host name");
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST_F(WebhookClientTest, OverlargeResponseHeaderIsNamedSo) {
  settings.WebhookURL = receiver.Url(kHookPath);
  Reply reply = Reply::Status(400, "never read");
  // One header line of 1 MiB exceeds what libcurl accepts. The status 400 came first but does not
  // count, because the header never completes.
  reply.headers.emplace_back("X-Filler", std::string(1024 * 1024, 'h'));
  receiver.SetReply(reply);
  EXPECT_EQ(Send().message(), "http request failed: response header too large");
}

TEST_F(WebhookClientTest, RedirectBodyIsNotTheReplyText) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // Both hops carry a body. Text collected from the first has to be discarded, or the message
  // below would begin with "redirect body".
  receiver.SetHandler([](const ReceivedRequest& r) {
    Reply moved = Reply::Redirect(302, "/moved-x");
    moved.body = "redirect body";
    return r.target == kHookPath ? moved : Reply::Status(400, "final");
  });
  EXPECT_EQ(Send().message(), "discord API error: status 400: final");
}

TEST_F(WebhookClientTest, HttpsProxyCarriesTheTunnel) {
  TlsConnectProxy proxy;
  AlsoSecret(std::to_string(proxy.port()));
  settings.WebhookURL = receiver.Url(kHookPath);
  env.HttpsProxy = proxy.Url();
  env.HttpProxy = "http://127.0.0.1:9";  // for http URLs only
  ASSERT_TRUE(Send().ok());
  // The proxy is asked for host and port only; path and body travel inside the TLS session with
  // the receiver.
  EXPECT_THAT(proxy.Targets(), ElementsAre("127.0.0.1:" + std::to_string(receiver.port())));
  ASSERT_EQ(receiver.RequestCount(), 1u);
  EXPECT_EQ(receiver.Requests()[0].body, kEmbedBody);

  // Listed in NO_PROXY: straight to the receiver.
  env.NoProxy = "example.org,127.0.0.1";
  ASSERT_TRUE(Send().ok());
  // Still the one tunnel of the first post, while the receiver has one request more. The match is
  // the second entry, so the list is read beyond its first comma.
  EXPECT_EQ(proxy.Targets().size(), 1u);
  EXPECT_EQ(receiver.RequestCount(), 2u);
}

TEST_F(WebhookClientTest, HttpProxyCarriesPlainHttpUrls) {
  TlsReceiver proxy{PlainHttp{}};  // answers as the proxy, recording the request it relays
  AlsoSecret(std::to_string(proxy.port()));
  TlsConnectProxy unused;
  env.HttpProxy = proxy.Url("");
  env.HttpsProxy = unused.Url();
  // The proxy answers by itself, so nothing needs to listen at the address in the URL.
  settings.WebhookURL = "http://127.0.0.1:9" + std::string(kHookPath);
  ASSERT_TRUE(Send().ok());
  ASSERT_EQ(proxy.RequestCount(), 1u);
  // A request for an http URL names the whole URL in its request line when it goes through a
  // proxy, not just the path.
  EXPECT_EQ(proxy.Requests()[0].target, settings.WebhookURL);
  EXPECT_EQ(proxy.Requests()[0].body, kEmbedBody);
  EXPECT_THAT(unused.Targets(), IsEmpty());
}

TEST_F(WebhookClientTest, NoProxyWhenNoneIsSet) {
  // libcurl would otherwise read https_proxy itself.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  settings.WebhookURL = receiver.Url(kHookPath);
  const Error err = Send();
  // Removed before the result is checked: the environment belongs to the whole process, and later
  // tests would inherit the variable.
  unsetenv("https_proxy");
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST_F(WebhookClientTest, FailedConnectionNamesNoAddress) {
  {
    // A port that was just given up: nothing listens there now.
    const TlsReceiver gone{certs};
    settings.WebhookURL = gone.Url(kHookPath);
    AlsoSecret(std::to_string(gone.port()));
  }
  const Error err = SendOnce();
  EXPECT_THAT(err.message(), StartsWith("http request failed: "));
}

TEST_F(WebhookClientTest, PostsOfOneThreadShareOneConnection) {
  settings.WebhookURL = receiver.Url(kHookPath);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Send().ok());
  // The connection outlives the single post and is kept for the thread, so only the first of the
  // five pays for a handshake.
  EXPECT_EQ(receiver.Connections(), 1);
  EXPECT_EQ(receiver.Handshakes(), 1);
  EXPECT_EQ(receiver.RequestCount(), 5u);
}

TEST_F(WebhookClientTest, ThreadsPostAtOnceOnConnectionsOfTheirOwn) {
  settings.WebhookURL = receiver.Url(kHookPath);
  // The delay makes the posts of different threads overlap, so that sharing a connection would
  // show.
  receiver.SetReply(Reply::Delayed(milliseconds(20)));
  constexpr int kThreads = 4, kPosts = 5;
  // One slot for each thread: every thread writes only its own string, so no lock is needed.
  std::vector<std::string> failures(kThreads);
  {
    // A jthread joins when it is destroyed. The inner block thus ends only after all posts are
    // done, and failures can be read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const WebhookClient client(settings, fallback, DefaultUsername, env, clock, log.logger());
        for (int i = 0; i < kPosts; ++i) {
          // An Error converts to true when it holds a failure. It is collected as text and
          // compared on the main thread.
          if (Error err = client.Post("", {Embed()})) failures[t] += err.message() + "\n";
        }
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(receiver.RequestCount(), static_cast<size_t>(kThreads * kPosts));
  // Four connections for twenty posts: each thread reuses its own and none borrows another's.
  EXPECT_EQ(receiver.Connections(), kThreads);
  // Each thread's connection was closed when that thread ended.
  EXPECT_TRUE(receiver.WaitForOpenConnectionsAtMost(0));
}

}  // namespace
}  // namespace bam
