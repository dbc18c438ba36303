/*
 * Builds the ping URLs and the summary text, and sends them by POST. The three public pings differ
 * only in suffix, body, time limits and whether they retry; all go through Ping, which calls Post
 * once per attempt and turns the last error into one warning and a false result.
 */
#include "watch/heartbeat.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text_escape.h"
#include "base/time_format.h"
#include "http/retry_budget.h"

namespace bam {
namespace {

constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
// How much of a refusing monitor's reply its error shows.
constexpr size_t kReplyExcerpt = 200;

}  // namespace

std::string PingURL(std::string_view url, std::string_view suffix) {
  const size_t query = url.find_first_of("?#");
  std::string path(url.substr(0, query));
  // The npos case needs its own branch: substr with a start past the end throws.
  std::string_view rest = query == std::string_view::npos ? std::string_view() : url.substr(query);
  // Keeps a single slash at the joint: "/abc/?x=1" with "/fail" becomes "/abc/fail?x=1".
  if (!suffix.empty() && !path.empty() && path.back() == '/') suffix.remove_prefix(1);
  return path + std::string(suffix) + std::string(rest);
}

std::string HeartbeatBody(const CheckOutcome& outcome, std::string_view query_error, std::string_view instance) {
  const std::string part = outcome.ha && outcome.ran_here() ? fmt::format(" ({})", HaPartText(*outcome.ha)) : "";
  std::string figures;
  if (!outcome.ran_here()) {
    // Relies on `ha` being set whenever ran_here() is false.
    figures = HaPartText(*outcome.ha);
  } else if (outcome.query_failed) {
    figures = fmt::format("query failed: {}", query_error);
  } else {
    figures = fmt::format("{} stuck, {}/{} alerts sent", outcome.found, outcome.sent, outcome.found);
  }
  return fmt::format("{}{} {} UTC{}: {}", instance.empty() ? "" : fmt::format("{}: ", instance), outcome.check_type,
                     FormatHourMinuteUtc(outcome.now), part, figures);
}

bool Heartbeat::PingStart() const { return Ping(PingURL(url_, "/start"), "", kStartPingTimeout, kStartPingTimeout, false); }

bool Heartbeat::PingEnd(bool done, std::string_view body) const {
  return Ping(PingURL(url_, done ? "" : "/fail"), body, kEndPingAttempt, kEndPingBound, true);
}

void Heartbeat::PingFatal(std::string_view record) const {
  Ping(PingURL(url_, "/fail"), record, kFatalPingBound, kFatalPingBound, false);
}

Error Heartbeat::Post(const std::string& url, std::string_view body, MonoTime deadline, HttpReply* reply) const {
  // A monitor that moved answers with a redirect; the summary goes along.
  const HttpRequest request{.url = url, .content_type = kTextContentType, .body = body, .keep_post_on_redirect = true};
  if (Error err = HttpSend(env_, clock_, deadline, request, reply)) return err;
  if (reply->Status >= 200 && reply->Status <= 299) return Error();
  // The excerpt is cut before it is escaped, so the text shown can be longer than kReplyExcerpt.
  return Errorf(ErrorCode::kServer, "the heartbeat service answered status {}: {}", reply->Status,
                EscapeControls(std::string_view(reply->Body).substr(0, kReplyExcerpt)));
}

bool Heartbeat::Ping(const std::string& url, std::string_view body, std::chrono::nanoseconds attempt,
                     std::chrono::nanoseconds bound, bool retry) const {
  const MonoTime give_up = clock_.MonotonicNow() + bound;
  RetryBudget budget(bound);
  TransientRetry transient(budget, jitter_);
  for (;;) {
    HttpReply reply;
    // The overall bound also cuts the last attempt short: an end ping's try that begins 25 seconds
    // in gets 5 seconds, not 10.
    const Error err = Post(url, body, std::min(clock_.MonotonicNow() + attempt, give_up), &reply);
    if (!err) return true;
    // Once a status has arrived, the reply itself is handed over for judging, without the error
    // Post made of it; `err` goes along only when no reply came. Without `retry` there is no wait,
    // so the first failure is final.
    const std::optional<std::chrono::nanoseconds> wait =
        retry ? transient.NextWait(reply.Status != 0 ? Error() : err, reply, clock_.Now()) : std::nullopt;
    const MonoTime next = clock_.MonotonicNow() + wait.value_or(std::chrono::nanoseconds(0));
    // A wait that would end at or past the bound is not begun, since no time would be left for the
    // attempt after it.
    if (!wait || next >= give_up || !stop_.SleepUntil(clock_, next)) {
      logger_.Logf("[WARN] Heartbeat ping failed: {}", err.message());
      return false;
    }
  }
}

}  // namespace bam
