// Where each webhook request goes, and the rate-limit bucket it counts in.
#include "discord/webhook_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bam {
namespace {

// Has no query, fragment or trailing slash, so each case adds just the part it is about.
constexpr char kHook[] = "https://discord.com/api/webhooks/123/tok";

// Parameters join with "?" when the URL has no query and with "&" when it has one. One that is
// already there is not added twice, and its value stays: thread_id=1 holds against the setting
// 987.
TEST(WebhookUrlTest, PostsAskForTheStoredMessageAndTheThreadOnlyWhenToldTo) {
  struct Case {
    std::string name;
    std::string url;
    bool wait;
    std::string thread;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"neither: the URL as configured", std::string(kHook) + "#x", false, "", std::string(kHook) + "#x"},
      {"wait", kHook, true, "", std::string(kHook) + "?wait=true"},
      {"thread", kHook, false, "987", std::string(kHook) + "?thread_id=987"},
      {"both", kHook, true, "987", std::string(kHook) + "?wait=true&thread_id=987"},
      {"a query of its own", std::string(kHook) + "?wait=true", true, "987",
       std::string(kHook) + "?wait=true&thread_id=987"},
      {"a thread of its own wins", std::string(kHook) + "?thread_id=1", true, "987",
       std::string(kHook) + "?thread_id=1&wait=true"},
      {"a fragment is dropped where parameters are added", std::string(kHook) + "#x", true, "",
       std::string(kHook) + "?wait=true"},
  };
  // Not fatal, so one wrong case does not hide the ones after it.
  for (const Case& c : cases) EXPECT_EQ(PostTarget(c.url, c.wait, c.thread), c.target) << c.name;
}

// The message path has to go in before the query, so the URL is taken apart and only thread_id is
// put back. A trailing slash must not lead to "//messages".
TEST(WebhookUrlTest, EditsGoToTheMessageWithTheThreadAndNothingElseOfTheQuery) {
  struct Case {
    std::string name;
    std::string url;
    std::string thread;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"plain", kHook, "", std::string(kHook) + "/messages/555"},
      {"a trailing slash", std::string(kHook) + "/", "", std::string(kHook) + "/messages/555"},
      {"the thread setting", kHook, "987", std::string(kHook) + "/messages/555?thread_id=987"},
      {"the URL's own thread wins, its wait is dropped", std::string(kHook) + "?wait=true&thread_id=1", "987",
       std::string(kHook) + "/messages/555?thread_id=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(EditTarget(c.url, "555", c.thread), c.target) << c.name;
}

// Discord paces edits and posts of one webhook apart, and every edit of its
// messages together: the buckets follow the route, not the message.
TEST(WebhookUrlTest, PostsAndEditsOfOneWebhookCountInTwoBuckets) {
  // For a plain URL the bucket's name is the URL itself; the edits' name differs by its method and
  // its path.
  EXPECT_EQ(PostBucket(kHook), kHook);
  EXPECT_EQ(EditBucket(kHook), std::string("PATCH ") + kHook + "/messages");
  // The thread in the query does not split the bucket, so edits in different threads of one
  // webhook are counted together.
  EXPECT_EQ(EditBucket(std::string(kHook) + "?thread_id=1"), EditBucket(kHook));
  EXPECT_NE(EditBucket(kHook), PostBucket(kHook));
}

}  // namespace
}  // namespace bam
