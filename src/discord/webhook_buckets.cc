#include "discord/webhook_buckets.h"

#include <algorithm>

namespace bam {

MonoTime WebhookBuckets::Reserve(const std::string& url, MonoTime now) {
  std::lock_guard<std::mutex> hold(mu_);
  if (globalUntil_ > now) return globalUntil_;
  const auto it = buckets_.find(url);
  if (it == buckets_.end()) return now;
  Bucket& bucket = it->second;
  if (bucket.resetAt <= now) {
    // Refilled: nothing is known until the next reply.
    buckets_.erase(it);
    return now;
  }
  if (bucket.remaining <= 0) return bucket.resetAt;
  --bucket.remaining;
  return now;
}

void WebhookBuckets::Observe(const std::string& url, int64_t remaining, std::chrono::nanoseconds resetAfter,
                             MonoTime at) {
  std::lock_guard<std::mutex> hold(mu_);
  buckets_[url] = Bucket{remaining, at + resetAfter};
}

void WebhookBuckets::Limited(const std::string& url, bool global, MonoTime until) {
  std::lock_guard<std::mutex> hold(mu_);
  if (global) {
    globalUntil_ = std::max(globalUntil_, until);
    return;
  }
  Bucket& bucket = buckets_[url];
  bucket.remaining = 0;
  bucket.resetAt = std::max(bucket.resetAt, until);
}

WebhookBuckets& ProcessWebhookBuckets() {
  // Never destroyed, so no thread can outlive it.
  static WebhookBuckets* const buckets = new WebhookBuckets();
  return *buckets;
}

}  // namespace bam
