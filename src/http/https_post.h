// One request with a body (a POST, or a PATCH) over HTTPS (or HTTP) on
// libcurl with OpenSSL, naming its client as "User-Agent:
// bind-agent-monitor/<version>".
// Each thread keeps one curl handle of its own for its whole life, so the
// posts of one thread travel over one kept-alive connection. Threads share no
// connection and no TLS session (sharing sessions raced inside OpenSSL under
// ThreadSanitizer); they share only the parsed, read-only store of trusted
// roots (root_store.h). Safe to call from several threads at once. No error
// text carries the URL or any part of it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace bam {

// What the exchange takes from the process environment; empty means unset.
struct HttpEnvironment {
  std::string HttpsProxy;  // HTTPS_PROXY, else https_proxy: for https URLs
  std::string HttpProxy;   // HTTP_PROXY, else http_proxy: for http URLs
  std::string NoProxy;     // NO_PROXY, else no_proxy: hosts reached directly
  std::string CaFile;      // SSL_CERT_FILE: trusted roots instead of the system bundle
  std::string CaDir;       // SSL_CERT_DIR: trusted roots instead of the system folder
};

// Reads those variables now; the upper-case name wins where both are set.
HttpEnvironment HttpEnvironmentFromProcess();

// At most this much of a reply body is received, unless the request asks
// for more.
constexpr size_t kMaxReplyBytes = 4096;
// The client's own limit on one exchange, counted from the start of sending.
constexpr std::chrono::milliseconds kClientTimeout{10000};

// At most this much of the final reply's header lines is kept.
constexpr size_t kMaxReplyHeaderBytes = 16 * 1024;
// A reply whose header block grows beyond this is given up as "response
// header too large", however its lines are cut.
constexpr size_t kMaxReplyHeaderBlockBytes = 100 * 1024;

// The content type of a webhook message.
inline constexpr std::string_view kJsonContentType = "application/json";

struct HttpReply {
  long Status = 0;
  std::string Body;  // the first HttpRequest::max_reply_bytes bytes at most, unchanged
  // The final reply's headers in order, values without surrounding blanks
  // (those beyond kMaxReplyHeaderBytes are dropped).
  std::vector<std::pair<std::string, std::string>> Headers;

  // The first header named `name` (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

// The parts of a request URL that may be shown: no path, query or port.
struct UrlOrigin {
  std::string Scheme;  // in lower case
  std::string Host;
};

// Reads `url` as HttpSend does before it sends anything. Errors, which hold
// no part of the URL, as HttpSend's for a URL it cannot use: "create
// request: <why>", "http request failed: no host in request URL" or "http
// request failed: unsupported protocol scheme".
Error ParseRequestURL(const std::string& url, UrlOrigin* origin);

// Sets libcurl up for the process. Call once on the main thread before other
// threads post; HttpSend also does it on first use. Idempotent.
Error InitHttpClient();

// One request: its method, where to, and its body.
struct HttpRequest {
  std::string_view method = "POST";  // or "PATCH"
  const std::string& url;
  std::string_view content_type;
  std::string_view body;
  // How much of the reply body to keep: more than kMaxReplyBytes where a
  // reply carries a record the caller reads (a stored message).
  size_t max_reply_bytes = kMaxReplyBytes;
  // After 301, 302 and 303 too, repeat the POST with its body rather than
  // go on as a GET without it (the heartbeat's summary must reach the
  // monitor; Discord's posts keep the usual turn into a GET).
  bool keep_post_on_redirect = false;
};

// Sends `request` with the headers "Content-Type: <content_type>" and the
// User-Agent, the body's length declared, following up to 9 redirects
// (after 301, 302 and 303 a POST goes on as a GET without its body, unless
// the request keeps it; after 307 and 308 it is repeated with it). The
// exchange stops at `deadline` (on `clock`'s monotonic time) or
// kClientTimeout after it starts, whichever comes first; a stop while the
// body is read only ends the body. Errors:
// "create request: <why>" when the URL cannot be parsed, or "http request
// failed: <why>" when no reply arrived; of those, a time limit carries
// ErrorCode::kDeadlineExceeded, and a failure to reach the server or to keep
// the connection (name lookup, connect, reset, a TLS handshake cut off, no
// reply at all) carries ErrorCode::kBadConnection.
Error HttpSend(const HttpEnvironment& env, Clock& clock, MonoTime deadline, const HttpRequest& request,
               HttpReply* reply);

}  // namespace bam
