// The rate-limit state of Discord webhooks that every post of the process
// shares, and the line in which the posts to one webhook take their turns.
// Per webhook URL: the posts its bucket is known to have left and when it
// refills (as its replies announced them), the pause a 429 asked for, and
// the posts waiting, in order of arrival; besides, the pause of every post
// after a global 429. One post to a webhook is under way at a time and the
// first in line goes first, so no two posts count on the same rest of a
// bucket and no post is overtaken. Every wait is bounded by the stop and the
// caller's own limit. Thread-safe; a URL is kept only as a key, never printed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/stop_deadline.h"

namespace bam {

class WebhookBuckets {
 public:
  // How a wait for a post's turn ended.
  enum class Turn {
    kGo,       // first in line and the bucket has room: post now
    kStopped,  // the stop's bound came, or the wait would have ended beyond it
    kTimeUp,   // the caller's give-up instant came, or the wait would have ended beyond it
  };

  // What bounds one wait for a turn.
  struct TurnBounds {
    StopDeadline& stop;
    std::optional<MonoTime> give_up_at;
    // Told, before the first wait for the bucket to refill or a 429's pause
    // to end, how long that wait will be; called without the lock. May be empty.
    std::function<void(std::chrono::nanoseconds)> on_bucket_wait;
  };

  // A post's place in the line of one webhook. It joins at the back when it
  // first awaits its turn, and leaves by Leave or when destroyed.
  class Place {
   public:
    Place(WebhookBuckets& buckets, std::string url, Clock& clock)
        : buckets_(buckets), url_(std::move(url)), clock_(clock) {}
    ~Place() { Leave(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // Blocks, on the clock, until this place is first in line and a post may
    // go out (taking one of the bucket's known rest), or until `bounds` end
    // the wait: a wait for the bucket that would end beyond them is not
    // begun, and one under way ends at the stop's bound. Joins the line at
    // the back first when not in it. A place that keeps its turn (after a
    // 429) awaits again at the head.
    Turn Await(const TurnBounds& bounds);
    // Leaves the line, so the next post goes first; no-op when not in it.
    void Leave();

   private:
    WebhookBuckets& buckets_;
    const std::string url_;
    Clock& clock_;
    std::optional<uint64_t> ticket_;
  };

  // A reply to a post to `url`, received at `at`, announced `remaining`
  // posts left and a refill `reset_after` from then.
  void Observe(const std::string& url, int64_t remaining, std::chrono::nanoseconds reset_after, MonoTime at);
  // A 429: no post to `url`, or with `global` no post at all, before `until`.
  void Limited(const std::string& url, bool global, MonoTime until);

  // When the next post to `url` may go out by what its bucket and the 429s
  // say, the line aside; `now` when at once.
  MonoTime ReadyAt(const std::string& url, MonoTime now);
  // Whether a post to `url` that joined the line now would wait for the rate
  // limit: a pause of a 429 lies ahead, or the bucket is known to hold no
  // post for it before its refill.
  bool WouldWait(const std::string& url, MonoTime now);

  // Wakes every waiting post to look at its bounds again (the stop began).
  void WakeAll();

 private:
  struct Webhook {
    std::optional<int64_t> remaining;  // posts known to be left before reset_at
    MonoTime reset_at;
    MonoTime limited_until;    // a 429's pause
    std::deque<uint64_t> line;  // the waiting posts' tickets, in order of arrival
    bool head_posting = false;  // the first in line has taken its post
  };
  MonoTime ReadyLocked(const Webhook& webhook, MonoTime now) const;

  std::mutex mu_;  // guards what follows
  std::condition_variable changed_;
  std::map<std::string, Webhook> webhooks_;  // only while a post waits or something is known
  MonoTime global_until_;
  uint64_t next_ticket_ = 0;
};

// The process's one instance, shared by every webhook client in production.
WebhookBuckets& ProcessWebhookBuckets();

}  // namespace bam
