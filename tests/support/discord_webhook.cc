/*
 * Answers webhook requests from in-memory state, so that a client's rate limiting and message
 * editing can be tested. A request passes the forced refusals first, then its route's bucket, then
 * the check of its body, and only then is it recorded as a post or an edit. The other methods set
 * up refusals or read back what was recorded; they share that state with Answer under one mutex.
 */
#include "support/discord_webhook.h"

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace bam::testing {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Seconds with three decimals, rounded up so that a client waiting that long
// never arrives before the bucket refilled.
std::string Seconds(Steady::duration d) {
  // Rounding up matters below a millisecond: 1500.2 ms becomes 1501 and prints as "1.501".
  const auto ms = std::chrono::ceil<milliseconds>(d).count();
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// The steady clock has no calendar epoch, so the remaining time is added to the system clock's
// present time.
std::string EpochSeconds(Steady::duration from_now) {
  const auto at = std::chrono::system_clock::now() + from_now;
  const auto ms = std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count();
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// The length of UTF-8 `text` in UTF-16 code units: one per character, two
// for a character of four bytes (beyond U+FFFF).
size_t Utf16Units(const std::string& text) {
  size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Continuation bytes (10xxxxxx) are skipped, so each character counts once at its lead byte. A
    // lead byte from 0xF0 up adds the second unit: C3 BC gives 1, F0 9F 98 80 gives 2.
    if ((b & 0xC0) != 0x80) ++units;
    if (b >= 0xF0) ++units;
  }
  return units;
}

// Discord's 50035 body for the field at `path` (keys from the message's top).
std::string TooLong(const std::vector<std::string>& path, size_t limit) {
  using Json = nlohmann::ordered_json;
  Json field = {{"_errors", Json::array({{{"code", "BASE_TYPE_MAX_LENGTH"},
                                          {"message", fmt::format("Must be {} or fewer in length.", limit)}}})}};
  // Wraps from the innermost key outwards, hence the reverse walk: {"embeds", "0", "title"} ends
  // as embeds, holding "0", holding title, holding the _errors list.
  for (auto key = path.rbegin(); key != path.rend(); ++key) field = Json{{*key, field}};
  return Json{{"message", "Invalid Form Body"}, {"code", 50035}, {"errors", field}}.dump();
}

// Discord's reply body for a message it refuses for its form, or none.
std::optional<std::string> FormError(const std::string& body) {
  // With false as the third argument a syntax error yields a discarded value instead of an
  // exception.
  const nlohmann::json message = nlohmann::json::parse(body, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return R"({"message": "The request body contains invalid JSON.", "code": 50109})";
  }
  // A missing or non-string field reads as empty, so it passes every length check.
  const auto text = [](const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (Utf16Units(text(message, "content")) > 2000) return TooLong({"content"}, 2000);
  if (Utf16Units(text(message, "username")) > 80) return TooLong({"username"}, 80);
  const nlohmann::json embeds = message.value("embeds", nlohmann::json::array());
  if (embeds.size() > 10) return TooLong({"embeds"}, 10);
  size_t total = 0;
  for (size_t i = 0; i < embeds.size(); ++i) {
    const size_t title = Utf16Units(text(embeds[i], "title"));
    const size_t description = Utf16Units(text(embeds[i], "description"));
    if (title > 256) return TooLong({"embeds", std::to_string(i), "title"}, 256);
    if (description > 4096) return TooLong({"embeds", std::to_string(i), "description"}, 4096);
    // The sum runs over all embeds, so two descriptions of 3100 units each pass alone but fail
    // together at 6200. Exactly 6000 is still accepted.
    total += title + description;
  }
  if (total > 6000) {
    return R"({"message": "Invalid Form Body", "code": 50035, "errors": {"embeds": {"_errors": [{"code": )"
           R"("MAX_EMBED_SIZE_EXCEEDED", "message": "Embed size exceeds maximum size of 6000"}]}}})";
  }
  return std::nullopt;
}

}  // namespace

Reply DiscordWebhook::Limited(milliseconds retry_after, bool global) const {
  Reply r = Reply::Status(
      429, fmt::format(R"({{"message": "You are being rate limited.", "retry_after": {}, "global": {}}})",
                       Seconds(retry_after), global ? "true" : "false"));
  // The header takes whole seconds, rounded up so that a client obeying it does not return early:
  // 1500 ms gives 2, while the body says 1.500.
  r.headers.emplace_back("Retry-After", std::to_string((retry_after.count() + 999) / 1000));
  r.headers.emplace_back("Content-Type", "application/json");
  if (global) r.headers.emplace_back("X-RateLimit-Global", "true");
  return r;
}

Reply DiscordWebhook::Answer(const ReceivedRequest& request) {
  std::lock_guard<std::mutex> hold(mu_);
  // Read after taking the lock, so the times in accepted_ and edits_ never run backwards.
  const Steady::time_point now = Steady::now();
  // Switched off as it is used, so only one request sees it. It returns before the bucket is
  // looked up and takes no slot there, as does the refusal below.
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

  // Discord keys its buckets by route: every edit of one webhook's messages
  // shares one, apart from its posts.
  const size_t query = request.target.find('?');
  const std::string path = request.target.substr(0, query);
  const size_t messages = path.find("/messages/");
  const bool edit = request.method == "PATCH" && messages != std::string::npos;
  // A PATCH of /hook/messages/5 and one of /hook/messages/6 both map to "PATCH /hook", while a
  // post to /hook keeps the key "/hook".
  const std::string route = edit ? "PATCH " + path.substr(0, messages) : path;
  Bucket& bucket = buckets_[route];
  // A new map entry has used at 0, so the window opens with the first request counted and not when
  // the webhook is built.
  if (bucket.used == 0 || now >= bucket.opened + window_) bucket = Bucket{now, 0};
  const Steady::duration reset_after = bucket.opened + window_ - now;
  Reply reply;
  // Tested before the body, so a full bucket gives 429 even for a malformed message. The refusal
  // is not counted and does not move the window.
  if (bucket.used >= limit_) {
    ++refused_;
    reply = Limited(std::chrono::ceil<milliseconds>(reset_after), false);
  } else if (const std::optional<std::string> form_error = FormError(request.body)) {
    // A message refused for its form still uses up a slot.
    ++bucket.used;
    ++invalid_;
    reply = Reply::Status(400, *form_error);
    reply.headers.emplace_back("Content-Type", "application/json");
  } else if (edit) {
    ++bucket.used;
    // 10 is the length of "/messages/", which leaves the id.
    const std::string id = path.substr(messages + 10);
    // Comes before the lookup in stored_, so an id marked too old gets this reply even if it was
    // forgotten.
    if (too_old_.contains(id)) {
      reply = Reply::Status(400, R"({"message": "Maximum number of edits to messages older than 1 hour reached. Try )"
                                 R"(again after 1 hour", "code": 30046})");
    } else if (!stored_.contains(id)) {
      reply = Reply::Status(404, R"({"message": "Unknown Message", "code": 10008})");
    } else {
      // This parse cannot fail, because FormError has already accepted the body as a JSON object.
      // An edit without embeds leaves an empty list.
      stored_[id] = nlohmann::json::parse(request.body).value("embeds", nlohmann::json::array());
      edits_.push_back(Post{request.target, request.body, now});
      reply = Reply::Status(200, R"({"id": ")" + id + R"("})");
    }
  } else {
    ++bucket.used;
    accepted_.push_back(Post{request.target, request.body, now});
    // Only posts that ask to wait get an id and are stored; the rest appear in accepted_ alone and
    // cannot be edited later.
    if (query != std::string::npos && request.target.find("wait=true", query) != std::string::npos) {
      const std::string id = std::to_string(next_id_++);
      stored_[id] = nlohmann::json::parse(request.body).value("embeds", nlohmann::json::array());
      order_.push_back(id);
      // The id after the embeds, as in Discord's own replies.
      reply = Reply::Status(200, R"({"type": 0, "content": "", "embeds": )" + stored_[id].dump() + R"(, "id": ")" + id +
                                     R"("})");
    } else {
      reply = Reply::Status(204);
    }
  }
  reply.headers.emplace_back("X-RateLimit-Limit", std::to_string(limit_));
  // Computed after the request was counted, and never negative, since used stops at limit_.
  reply.headers.emplace_back("X-RateLimit-Remaining", std::to_string(limit_ - bucket.used));
  reply.headers.emplace_back("X-RateLimit-Reset", EpochSeconds(reset_after));
  reply.headers.emplace_back("X-RateLimit-Reset-After", Seconds(reset_after));
  reply.headers.emplace_back("X-RateLimit-Bucket", fmt::format("{:016x}", std::hash<std::string>()(route)));
  return reply;
}

void DiscordWebhook::RefuseAll(milliseconds retry_after, bool global) {
  std::lock_guard<std::mutex> hold(mu_);
  // Both fields change under one lock, so Answer cannot pair a new wait with the old global flag.
  refuse_all_ = retry_after;
  refuse_all_global_ = global;
}

void DiscordWebhook::GlobalLimitOnce(milliseconds retry_after) {
  std::lock_guard<std::mutex> hold(mu_);
  // Holds one pending refusal: a second call before the next request replaces the first. It goes
  // ahead of RefuseAll.
  global_once_ = retry_after;
}

std::vector<DiscordWebhook::Post> DiscordWebhook::Accepted() const {
  std::lock_guard<std::mutex> hold(mu_);
  return accepted_;
}

std::vector<DiscordWebhook::Post> DiscordWebhook::Edits() const {
  std::lock_guard<std::mutex> hold(mu_);
  return edits_;
}

nlohmann::json DiscordWebhook::Stored(const std::string& id) const {
  std::lock_guard<std::mutex> hold(mu_);
  const auto it = stored_.find(id);
  // Null tells an unknown id apart from a message stored without embeds, which gives an empty
  // array.
  return it == stored_.end() ? nlohmann::json() : it->second;
}

std::vector<std::string> DiscordWebhook::StoredIds() const {
  std::lock_guard<std::mutex> hold(mu_);
  return order_;
}

void DiscordWebhook::Forget(const std::string& id) {
  std::lock_guard<std::mutex> hold(mu_);
  stored_.erase(id);
}

void DiscordWebhook::TooOldToEdit(const std::string& id) {
  std::lock_guard<std::mutex> hold(mu_);
  too_old_.insert(id);
}

int DiscordWebhook::Refused() const {
  std::lock_guard<std::mutex> hold(mu_);
  return refused_;
}

int DiscordWebhook::Invalid() const {
  std::lock_guard<std::mutex> hold(mu_);
  return invalid_;
}

milliseconds DiscordWebhook::Floor(int posts) const {
  // Rounds up: with a limit of 5, 11 posts need (11 + 4) / 5 = 3 windows. The first opens with the
  // first post and costs no wait, so the result is two windows; zero posts give zero.
  const int windows = (posts + limit_ - 1) / limit_;
  return window_ * (windows > 0 ? windows - 1 : 0);
}

}  // namespace bam::testing
