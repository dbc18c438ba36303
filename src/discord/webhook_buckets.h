// The rate-limit state of Discord webhooks that every post of the process
// shares: per webhook URL the bucket's posts known to be left and when it
// refills (as its replies announced them), and a pause of every post after
// a global 429. Posts ask it when they may go out. Thread-safe; a URL is
// kept only as a key, never printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace bam {

class WebhookBuckets {
 public:
  // The earliest instant at which a post to `url` may go out, `now` when it
  // may go at once; in that case one post of the bucket's known rest is
  // taken, so that concurrent posts do not all count on the same one. A
  // caller that must wait asks again after the wait.
  MonoTime Reserve(const std::string& url, MonoTime now);

  // A reply to a post to `url`, received at `at`, announced `remaining`
  // posts left and a refill `reset_after` from then.
  void Observe(const std::string& url, int64_t remaining, std::chrono::nanoseconds reset_after, MonoTime at);

  // A 429: no post to `url`, or with `global` no post at all, before `until`.
  void Limited(const std::string& url, bool global, MonoTime until);

 private:
  struct Bucket {
    int64_t remaining = 0;
    MonoTime reset_at;
  };

  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;  // only while a refill lies ahead
  MonoTime global_until_;
};

// The process's one instance, shared by every webhook client in production.
WebhookBuckets& ProcessWebhookBuckets();

}  // namespace bam
