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

std::string EpochSeconds(Steady::duration from_now) {
  const auto at = std::chrono::system_clock::now() + from_now;
  const auto ms = std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count();
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

}  // namespace

Reply DiscordWebhook::Limited(milliseconds retry_after, bool global) const {
  Reply r = Reply::Status(
      429, fmt::format(R"({{"message": "You are being rate limited.", "retry_after": {}, "global": {}}})",
                       Seconds(retry_after), global ? "true" : "false"));
  r.headers.emplace_back("Retry-After", std::to_string((retry_after.count() + 999) / 1000));
  r.headers.emplace_back("Content-Type", "application/json");
  if (global) r.headers.emplace_back("X-RateLimit-Global", "true");
  return r;
}

Reply DiscordWebhook::Answer(const ReceivedRequest& request) {
  std::lock_guard<std::mutex> hold(mu_);
  const Steady::time_point now = Steady::now();
  if (global_once_.count() >= 0) {
    const milliseconds wait = global_once_;
    global_once_ = milliseconds(-1);
    ++refused_;
    return Limited(wait, true);
  }
  if (refuse_all_.count() >= 0) {
    ++refused_;
    return Limited(refuse_all_, refuse_all_global_);
  }

  Bucket& bucket = buckets_[request.target];
  if (bucket.used == 0 || now >= bucket.opened + window_) bucket = Bucket{now, 0};
  const Steady::duration reset_after = bucket.opened + window_ - now;
  Reply reply;
  if (bucket.used >= limit_) {
    ++refused_;
    reply = Limited(std::chrono::ceil<milliseconds>(reset_after), false);
  } else {
    ++bucket.used;
    accepted_.push_back(Post{request.target, request.body, now});
    reply = Reply::Status(204);
  }
  reply.headers.emplace_back("X-RateLimit-Limit", std::to_string(limit_));
  reply.headers.emplace_back("X-RateLimit-Remaining", std::to_string(limit_ - bucket.used));
  reply.headers.emplace_back("X-RateLimit-Reset", EpochSeconds(reset_after));
  reply.headers.emplace_back("X-RateLimit-Reset-After", Seconds(reset_after));
  reply.headers.emplace_back("X-RateLimit-Bucket", fmt::format("{:016x}", std::hash<std::string>()(request.target)));
  return reply;
}

void DiscordWebhook::RefuseAll(milliseconds retry_after, bool global) {
  std::lock_guard<std::mutex> hold(mu_);
  refuse_all_ = retry_after;
  refuse_all_global_ = global;
}

void DiscordWebhook::GlobalLimitOnce(milliseconds retry_after) {
  std::lock_guard<std::mutex> hold(mu_);
  global_once_ = retry_after;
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
