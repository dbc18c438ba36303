#include "discord/webhook_buckets.h"

#include <algorithm>

namespace bam {

MonoTime WebhookBuckets::ReadyLocked(const Webhook& webhook, MonoTime now) const {
  MonoTime ready = std::max({now, global_until_, webhook.limited_until});
  // Once the refill is due, nothing is known until the next reply.
  if (webhook.remaining && *webhook.remaining <= 0 && webhook.reset_at > now) {
    ready = std::max(ready, webhook.reset_at);
  }
  return ready;
}

WebhookBuckets::Turn WebhookBuckets::Place::Await(const TurnBounds& bounds) {
  WebhookBuckets& b = buckets_;
  std::unique_lock<std::mutex> lock(b.mu_);
  if (!ticket_) {
    ticket_ = b.next_ticket_++;
    b.webhooks_[url_].line.push_back(*ticket_);
  }
  // Stays in the map while this place is in its line.
  Webhook& webhook = b.webhooks_[url_];
  bool told = false;
  // The end of the wait for the bucket under way: once begun, it runs to
  // its end or to the stop's bound, whichever comes first.
  std::optional<MonoTime> begun;
  for (;;) {
    const MonoTime now = clock_.MonotonicNow();
    const std::optional<MonoTime> bound = bounds.stop.Bound();
    if (bound && now >= *bound) return Turn::kStopped;
    if (bounds.give_up_at && now >= *bounds.give_up_at) return Turn::kTimeUp;

    std::optional<MonoTime> until = bound;
    if (bounds.give_up_at && (!until || *bounds.give_up_at < *until)) until = bounds.give_up_at;
    if (webhook.line.front() == *ticket_) {
      webhook.head_posting = false;
      const MonoTime ready = b.ReadyLocked(webhook, now);
      if (ready <= now) {
        if (webhook.remaining && webhook.reset_at > now) {
          --*webhook.remaining;
        } else {
          webhook.remaining.reset();
        }
        webhook.head_posting = true;
        return Turn::kGo;
      }
      if (begun != ready) {
        // A new wait: not begun when it would end beyond a bound.
        if (bound && ready > *bound) return Turn::kStopped;
        if (bounds.give_up_at && ready > *bounds.give_up_at) return Turn::kTimeUp;
        begun = ready;
      }
      if (!told && bounds.on_bucket_wait) {
        told = true;
        lock.unlock();
        bounds.on_bucket_wait(ready - now);
        lock.lock();
        continue;
      }
      if (!until || ready < *until) until = ready;
    }
    // Woken by a clock move, a post leaving the line, or the stop.
    if (until) {
      clock_.WaitUntilMonotonic(lock, b.changed_, *until);
    } else {
      b.changed_.wait(lock);
    }
  }
}

void WebhookBuckets::Place::Leave() {
  if (!ticket_) return;
  WebhookBuckets& b = buckets_;
  {
    std::lock_guard<std::mutex> hold(b.mu_);
    const auto it = b.webhooks_.find(url_);
    Webhook& webhook = it->second;
    if (webhook.line.front() == *ticket_) webhook.head_posting = false;
    webhook.line.erase(std::find(webhook.line.begin(), webhook.line.end(), *ticket_));
    const MonoTime now = clock_.MonotonicNow();
    if (webhook.line.empty() && webhook.reset_at <= now && webhook.limited_until <= now) b.webhooks_.erase(it);
  }
  ticket_.reset();
  b.changed_.notify_all();
}

void WebhookBuckets::Observe(const std::string& url, int64_t remaining, std::chrono::nanoseconds reset_after,
                             MonoTime at) {
  std::lock_guard<std::mutex> hold(mu_);
  Webhook& webhook = webhooks_[url];
  webhook.remaining = remaining;
  webhook.reset_at = at + reset_after;
}

void WebhookBuckets::Limited(const std::string& url, bool global, MonoTime until) {
  std::lock_guard<std::mutex> hold(mu_);
  if (global) {
    global_until_ = std::max(global_until_, until);
    return;
  }
  Webhook& webhook = webhooks_[url];
  webhook.limited_until = std::max(webhook.limited_until, until);
}

MonoTime WebhookBuckets::ReadyAt(const std::string& url, MonoTime now) {
  std::lock_guard<std::mutex> hold(mu_);
  const auto it = webhooks_.find(url);
  return it == webhooks_.end() ? std::max(now, global_until_) : ReadyLocked(it->second, now);
}

bool WebhookBuckets::WouldWait(const std::string& url, MonoTime now) {
  std::lock_guard<std::mutex> hold(mu_);
  if (global_until_ > now) return true;
  const auto it = webhooks_.find(url);
  if (it == webhooks_.end()) return false;
  const Webhook& webhook = it->second;
  if (webhook.limited_until > now) return true;
  if (!webhook.remaining || webhook.reset_at <= now) return false;
  // The posts ahead that have yet to take theirs from the bucket.
  const auto ahead = static_cast<int64_t>(webhook.line.size()) - (webhook.head_posting ? 1 : 0);
  return *webhook.remaining - ahead <= 0;
}

void WebhookBuckets::WakeAll() {
  std::lock_guard<std::mutex> hold(mu_);
  changed_.notify_all();
}

WebhookBuckets& ProcessWebhookBuckets() {
  // Never destroyed, so no thread can outlive it.
  static WebhookBuckets* const buckets = new WebhookBuckets();
  return *buckets;
}

}  // namespace bam
