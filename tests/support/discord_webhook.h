// A Discord-like webhook for tests, answering through the TLS receiver: each
// webhook path has a bucket of `limit` posts per `window` (a window opens at
// the first post after the last one closed), every reply carries the five
// X-RateLimit headers (Limit, Remaining, Reset as epoch seconds, Reset-After
// in seconds, Bucket), a post into an empty bucket gets 429 with Retry-After
// (whole seconds) and Discord's JSON body, a message over Discord's size
// limits gets 400 with Discord's "Invalid Form Body" (code 50035), and
// accepted posts get 204, or, asked with wait=true, 200 with the stored
// message (its embeds, then its snowflake "id"). A PATCH of
// <path>/messages/<id> edits a stored message's embeds (200), answers 404
// with code 10008 for an id it does not know and 400 with code 30046 for one
// marked too old; edits count in a bucket of their own, per webhook, as
// Discord keys its buckets by route. The limits are counted as Discord counts them, in
// UTF-16 code units: title 256, description 4096, the texts of all embeds of
// a message together 6000, at most 10 embeds, username 80, content 2000. It
// can also refuse everything, or send one global 429. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tls_receiver.h"

namespace bam::testing {

class DiscordWebhook {
 public:
  DiscordWebhook(int limit, std::chrono::milliseconds window) : limit_(limit), window_(window) {}

  // The reply to `request`, counted in its path's bucket.
  Reply Answer(const ReceivedRequest& request);
  // Answer as the receiver's handler; the webhook must outlive the receiver's use of it.
  ReplyHandler Handler() {
    return [this](const ReceivedRequest& r) { return Answer(r); };
  }

  // From now on every request gets 429 asking for `retry_after` (global or
  // not), whatever its bucket holds; a negative `retry_after` ends that.
  void RefuseAll(std::chrono::milliseconds retry_after, bool global = false);
  // The next request gets a global 429 asking for `retry_after`.
  void GlobalLimitOnce(std::chrono::milliseconds retry_after);

  struct Post {
    std::string path;
    std::string body;
    std::chrono::steady_clock::time_point at;  // when it was accepted
  };
  // The accepted posts, in the order they were accepted.
  std::vector<Post> Accepted() const;
  // The accepted edits (path with the message, body), in order.
  std::vector<Post> Edits() const;
  // The embeds the stored message `id` holds now; null when none is stored.
  nlohmann::json Stored(const std::string& id) const;
  // The ids of the stored messages, in the order they were posted.
  std::vector<std::string> StoredIds() const;
  // Forgets the message `id` (it was deleted) / marks it too old to edit.
  void Forget(const std::string& id);
  void TooOldToEdit(const std::string& id);
  // How many requests got 429.
  int Refused() const;
  // How many requests got 400 for their body.
  int Invalid() const;

  // The shortest time in which `posts` posts to one path can be accepted:
  // (ceil(posts / limit) - 1) whole windows.
  std::chrono::milliseconds Floor(int posts) const;

 private:
  struct Bucket {
    std::chrono::steady_clock::time_point opened;
    int used = 0;
  };
  Reply Limited(std::chrono::milliseconds retry_after, bool global) const;

  const int limit_;
  const std::chrono::milliseconds window_;
  mutable std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
  std::vector<Post> accepted_;
  std::vector<Post> edits_;
  std::map<std::string, nlohmann::json> stored_;  // by id
  std::vector<std::string> order_;
  std::set<std::string> too_old_;
  uint64_t next_id_ = 1184829382943928320;
  int refused_ = 0;
  int invalid_ = 0;
  std::chrono::milliseconds refuse_all_{-1};  // negative: off
  bool refuse_all_global_ = false;
  std::chrono::milliseconds global_once_{-1};
};

}  // namespace bam::testing
