/*
 * Runs the process-wide Discord setup and its sender against a local TLS receiver. A test arranges
 * environment variables through ScopedEnv, calls InitDiscord and then posts, because the fallback
 * URL and the certificate file are picked up at that call, while the settings object is consulted
 * at each post. The fixture clears inherited proxy and certificate variables beforehand and resets
 * the global state afterwards. The last two tests look at HttpEnvironmentFromProcess directly and
 * post nothing.
 */
#include "discord/discord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "http/https_post.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using testing::ReceivedRequest;
using testing::TestCertificates;
using testing::TlsReceiver;
using ::testing::HasSubstr;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // A name that was unset before is removed again instead of being set to an empty string, so the
  // two states stay distinct.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const char* value) {
    // Only the first Set of a name records the old value. DEFAULT_WEBHOOK_URL is changed in SetUp,
    // in a test and in TearDown, and without this check a value from the test would be restored.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // The value is copied into a string at once, since the pointer from getenv may not survive
      // the setenv or unsetenv that follows.
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value != nullptr) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The settings of a configuration without a discord section.
const DiscordSettings kNoSettings;

DiscordEmbed Embed() {
  DiscordEmbed e;
  e.Title = "t";
  return e;
}

class DiscordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("SSL_CERT_FILE", certs.ca_file().c_str());
    // A proxy variable inherited from the shell could lead the posts away from the local receiver.
    // Passing nullptr unsets the name.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "SSL_CERT_DIR", "DEFAULT_WEBHOOK_URL"}) {
      env.Set(name, nullptr);
    }
  }
  // No later test sees this one's settings or fallback.
  void TearDown() override {
    env.Set("DEFAULT_WEBHOOK_URL", nullptr);
    // InitDiscord goes on reading the settings object it was given, and in
    // ConfiguredSettingsAreReadOnEveryPost that object is a local of the test body, gone by now.
    // Switching to the constant ends that use, and the variable is unset first so that this call
    // finds no fallback.
    ASSERT_TRUE(InitDiscord(kNoSettings).ok());
  }

  // Declaration order matters: receiver is built from certs and must be destroyed before it, and
  // env, declared first, restores the variables last.
  ScopedEnv env;
  TestCertificates certs;
  TlsReceiver receiver{certs};
};

TEST_F(DiscordTest, DefaultUsernameIsTheMonitorsName) { EXPECT_EQ(DefaultUsername, "Zelvora Agents Monitor"); }

TEST_F(DiscordTest, FallbackUrlComesFromTheEnvironmentAtStartUp) {
  env.Set("DEFAULT_WEBHOOK_URL", receiver.Url("/fallback").c_str());
  ASSERT_TRUE(InitDiscord(kNoSettings).ok());
  EXPECT_EQ(DefaultWebhookURL, receiver.Url("/fallback"));
  // Read once: a later change of the variable changes nothing.
  env.Set("DEFAULT_WEBHOOK_URL", receiver.Url("/later").c_str());

  const Error err = SendDiscordWebhookEmbed("", "", Embed());
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(receiver.RequestCount(), 1u);
  EXPECT_EQ(receiver.Requests()[0].target, "/fallback");
  EXPECT_EQ(receiver.Requests()[0].body, R"({"username":"Zelvora Agents Monitor","embeds":[{"title":"t"}]})");
}

TEST_F(DiscordTest, UnsetFallbackIsEmpty) {
  ASSERT_TRUE(InitDiscord(kNoSettings).ok());
  EXPECT_EQ(DefaultWebhookURL, "");
  EXPECT_EQ(SendDiscordWebhookEmbed("", "", Embed()).message(), "discord webhook URL is empty");
}

TEST_F(DiscordTest, ConfiguredSettingsAreReadOnEveryPost) {
  DiscordSettings settings;
  ASSERT_TRUE(InitDiscord(settings).ok());
  EXPECT_TRUE(SendDiscordWebhookEmbed(receiver.Url("/caller"), "", Embed()).ok());
  // The object is changed after InitDiscord and no second call follows, so the next post must
  // notice by itself. The configured URL then wins over the one the caller passes.
  settings.WebhookURL = receiver.Url("/configured");
  settings.Username = "Night Watch";
  EXPECT_TRUE(SendDiscordWebhookEmbed(receiver.Url("/caller"), "", Embed()).ok());

  const std::vector<ReceivedRequest> got = receiver.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/caller");
  EXPECT_EQ(got[1].target, "/configured");
  EXPECT_THAT(got[1].body, HasSubstr(R"("username":"Night Watch")"));
}

TEST_F(DiscordTest, CertificateFileComesFromTheEnvironmentAtStartUp) {
  env.Set("SSL_CERT_FILE", nullptr);  // the system store does not know the test CA
  ASSERT_TRUE(InitDiscord(kNoSettings).ok());
  const std::string text = SendDiscordWebhookEmbed(receiver.Url("/api/webhooks/7/tok"), "", Embed()).message();
  EXPECT_THAT(text, ::testing::StartsWith("http request failed: "));
  // The path of a webhook URL carries its token, so the error text may show neither host, port nor
  // path.
  for (const std::string& part : {std::string("127.0.0.1"), std::to_string(receiver.port()), std::string("/api/")}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(part)));
  }
  // The failed certificate check ends the connection before a request is sent.
  EXPECT_EQ(receiver.RequestCount(), 0u);
}

TEST_F(DiscordTest, ProxyVariablesPreferTheUpperCaseName) {
  struct Case {
    const char* upper;
    const char* lower;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://upper:1", "http://lower:2", "http://upper:1"},
      {nullptr, "http://lower:2", "http://lower:2"},
      {"http://upper:1", nullptr, "http://upper:1"},
      {"", "http://lower:2", "http://lower:2"},  // an empty value counts as unset
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.upper ? c.upper : "(unset)") + " / " + (c.lower ? c.lower : "(unset)"));
    // Each pair of names gets the same two values, so one table covers the rule for all three
    // variables.
    for (const auto& [upper, lower] : {std::pair{"HTTPS_PROXY", "https_proxy"}, std::pair{"HTTP_PROXY", "http_proxy"},
                                       std::pair{"NO_PROXY", "no_proxy"}}) {
      env.Set(upper, c.upper);
      env.Set(lower, c.lower);
    }
    const HttpEnvironment got = HttpEnvironmentFromProcess();
    EXPECT_EQ(got.HttpsProxy, c.expected);
    EXPECT_EQ(got.HttpProxy, c.expected);
    EXPECT_EQ(got.NoProxy, c.expected);
  }
}

TEST_F(DiscordTest, CertificateVariablesAreTakenAsGiven) {
  env.Set("SSL_CERT_FILE", "/etc/roots.pem");
  env.Set("SSL_CERT_DIR", "/etc/roots:/opt/roots");
  const HttpEnvironment got = HttpEnvironmentFromProcess();
  EXPECT_EQ(got.CaFile, "/etc/roots.pem");
  EXPECT_EQ(got.CaDir, "/etc/roots:/opt/roots");
}

}  // namespace
}  // namespace bam
