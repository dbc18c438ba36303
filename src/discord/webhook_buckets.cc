#include "discord/webhook_buckets.h"

#include <algorithm>

namespace bam {

MonoTime WebhookBuckets::Reserve(const std::string& url, MonoTime now) {
  std::lock_guard<std::mutex> hold(mu_);
  if (global_until_ > now) return global_until_;
  const auto it = buckets_.find(url);
  if (it == buckets_.end()) return now;
  Bucket& bucket = it->second;
  if (bucket.reset_at <= now) {
    // Refilled: nothing is known until the next reply.
    buckets_.erase(it);
    return now;
  }
  if (bucket.remaining <= 0) return bucket.reset_at;
  --bucket.remaining;
  return now;
}

void WebhookBuckets::Observe(const std::string& url, int64_t remaining, std::chrono::nanoseconds reset_after,
                             MonoTime at) {
  std::lock_guard<std::mutex> hold(mu_);
  buckets_[url] = Bucket{remaining, at + reset_after};
}

void WebhookBuckets::Limited(const std::string& url, bool global, MonoTime until) {
  std::lock_guard<std::mutex> hold(mu_);
  if (global) {
    global_until_ = std::max(global_until_, until);
    return;
  }
  Bucket& bucket = buckets_[url];
  bucket.remaining = 0;
  bucket.reset_at = std::max(bucket.reset_at, until);
}

WebhookBuckets& ProcessWebhookBuckets() {
  // Never destroyed, so no thread can outlive it.
  static WebhookBuckets* const buckets = new WebhookBuckets();
  return *buckets;
}

}  // namespace bam
