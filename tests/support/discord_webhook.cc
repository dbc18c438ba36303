#include "support/discord_webhook.h"

#include <fmt/format.h>

#include <functional>

namespace bam::testing {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Seconds with three decimals, rounded up so that a client waiting that long
// never arrives before the bucket refilled.
std::string Seconds(Steady::duration d) {
  const auto ms = std::chrono::ceil<milliseconds>(d).count();
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

std::string EpochSeconds(Steady::duration fromNow) {
  const auto at = std::chrono::system_clock::now() + fromNow;
  const auto ms = std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count();
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

}  // namespace

Reply DiscordWebhook::Limited(milliseconds retryAfter, bool global) const {
  Reply r = Reply::Status(
      429, fmt::format(R"({{"message": "You are being rate limited.", "retry_after": {}, "global": {}}})",
                       Seconds(retryAfter), global ? "true" : "false"));
  r.headers.emplace_back("Retry-After", std::to_string((retryAfter.count() + 999) / 1000));
  r.headers.emplace_back("Content-Type", "application/json");
  if (global) r.headers.emplace_back("X-RateLimit-Global", "true");
  return r;
}

Reply DiscordWebhook::Answer(const ReceivedRequest& request) {
  std::lock_guard<std::mutex> hold(mu_);
  const Steady::time_point now = Steady::now();
  if (globalOnce_.count() >= 0) {
    const milliseconds wait = globalOnce_;
    globalOnce_ = milliseconds(-1);
    ++refused_;
    return Limited(wait, true);
  }
  if (refuseAll_.count() >= 0) {
    ++refused_;
    return Limited(refuseAll_, refuseAllGlobal_);
  }

  Bucket& bucket = buckets_[request.target];
  if (bucket.used == 0 || now >= bucket.opened + window_) bucket = Bucket{now, 0};
  const Steady::duration resetAfter = bucket.opened + window_ - now;
  Reply reply;
  if (bucket.used >= limit_) {
    ++refused_;
    reply = Limited(std::chrono::ceil<milliseconds>(resetAfter), false);
  } else {
    ++bucket.used;
    accepted_.push_back(Post{request.target, request.body, now});
    reply = Reply::Status(204);
  }
  reply.headers.emplace_back("X-RateLimit-Limit", std::to_string(limit_));
  reply.headers.emplace_back("X-RateLimit-Remaining", std::to_string(limit_ - bucket.used));
  reply.headers.emplace_back("X-RateLimit-Reset", EpochSeconds(resetAfter));
  reply.headers.emplace_back("X-RateLimit-Reset-After", Seconds(resetAfter));
  reply.headers.emplace_back("X-RateLimit-Bucket", fmt::format("{:016x}", std::hash<std::string>()(request.target)));
  return reply;
}

void DiscordWebhook::RefuseAll(milliseconds retryAfter, bool global) {
  std::lock_guard<std::mutex> hold(mu_);
  refuseAll_ = retryAfter;
  refuseAllGlobal_ = global;
}

void DiscordWebhook::GlobalLimitOnce(milliseconds retryAfter) {
  std::lock_guard<std::mutex> hold(mu_);
  globalOnce_ = retryAfter;
}

std::vector<DiscordWebhook::Post> DiscordWebhook::Accepted() const {
  std::lock_guard<std::mutex> hold(mu_);
  return accepted_;
}

int DiscordWebhook::Refused() const {
  std::lock_guard<std::mutex> hold(mu_);
  return refused_;
}

milliseconds DiscordWebhook::Floor(int posts) const {
  const int windows = (posts + limit_ - 1) / limit_;
  return window_ * (windows > 0 ? windows - 1 : 0);
}

}  // namespace bam::testing
