/*
 * Turns a webhook URL into request targets and rate-limit keys by text work on its path and query.
 * Both target builders cut the URL with Split and look names up with Parameter, which compares raw
 * text without percent-decoding. A post keeps the existing query and appends to it, while an edit
 * starts from the bare path and carries over at most a thread_id.
 */
#include "discord/webhook_url.h"

#include <algorithm>

namespace bam {
namespace {

struct SplitURL {
  std::string_view path;   // up to the query
  std::string_view query;  // after the '?', fragment left out
};

SplitURL Split(std::string_view url) {
  const size_t fragment = url.find('#');
  if (fragment != std::string_view::npos) url = url.substr(0, fragment);
  const size_t mark = url.find('?');
  if (mark == std::string_view::npos) return {url, {}};
  return {url.substr(0, mark), url.substr(mark + 1)};
}

// The value of `name` in `query`, or none.
std::string_view Parameter(std::string_view query, std::string_view name, bool* present) {
  *present = false;
  // With no '&' left, `end` is the query's size, so `at` moves one past it and the loop ends.
  for (size_t at = 0; at <= query.size();) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, end - at);
    // The character after the name decides: for `wait`, both `wait` and `wait=1` match,
    // `waiting=1` does not.
    if (pair.starts_with(name) && (pair.size() == name.size() || pair[name.size()] == '=')) {
      *present = true;
      return pair.size() > name.size() ? pair.substr(name.size() + 1) : std::string_view();
    }
    at = end + 1;
  }
  return {};
}

void AddParameter(std::string* url, bool* has_query, std::string_view name, std::string_view value) {
  *url += *has_query ? '&' : '?';
  *has_query = true;
  *url += name;
  *url += '=';
  *url += value;
}

}  // namespace

std::string PostTarget(std::string_view url, bool wait, std::string_view thread_id) {
  if (!wait && thread_id.empty()) return std::string(url);
  std::string target(url);
  const SplitURL split = Split(url);
  bool has_query = url.find('?') != std::string_view::npos;
  bool named = false;
  // A fragment is never sent; the parameters go where a request puts them.
  if (const size_t fragment = target.find('#'); fragment != std::string::npos) target.resize(fragment);
  // Parameter is called only to set `named`: a `wait=false` already in the URL stays as it is and
  // nothing is added.
  if (wait && (Parameter(split.query, "wait", &named), !named)) AddParameter(&target, &has_query, "wait", "true");
  if (!thread_id.empty() && (Parameter(split.query, "thread_id", &named), !named)) {
    AddParameter(&target, &has_query, "thread_id", thread_id);
  }
  return target;
}

std::string EditTarget(std::string_view url, std::string_view message_id, std::string_view thread_id) {
  const SplitURL split = Split(url);
  std::string target(split.path);
  if (!target.empty() && target.back() == '/') target.pop_back();
  target += "/messages/";
  target += message_id;
  bool named = false;
  const std::string_view own = Parameter(split.query, "thread_id", &named);
  // A `thread_id=` without a value in the URL still wins over the argument, and the edit then
  // carries no thread_id.
  const std::string_view thread = named ? own : thread_id;
  if (!thread.empty()) {
    target += "?thread_id=";
    target += thread;
  }
  return target;
}

std::string PostBucket(std::string_view url) { return std::string(url); }

std::string EditBucket(std::string_view url) {
  std::string bucket = "PATCH ";
  // Query and message id stay out of the key, so edits in different threads share one bucket.
  bucket += Split(url).path;
  bucket += "/messages";
  return bucket;
}

}  // namespace bam
