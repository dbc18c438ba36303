#include "http/https_post.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/version.h"
#include "http/root_store.h"

namespace bam {
namespace {

constexpr long kMaxRedirects = 9;  // 10 requests in all

// libcurl's global set-up, done once and never undone: handles are cleaned
// up at the exit of their threads, whenever that is.
CURLcode GlobalInit() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

// The calling thread's own handle, cleaned up when the thread ends. Its
// connection cache survives curl_easy_reset, so a thread's posts reuse one
// connection while the server keeps it open.
class ThreadHandle {
 public:
  ~ThreadHandle() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  CURL* Get() {
    if (curl_ == nullptr) curl_ = curl_easy_init();
    return curl_;
  }

 private:
  CURL* curl_ = nullptr;
};

class HeaderList {
 public:
  ~HeaderList() { curl_slist_free_all(list_); }
  bool Add(const char* header) {
    curl_slist* next = curl_slist_append(list_, header);
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What the callbacks learn about the reply while it arrives.
struct Transfer {
  CURL* curl = nullptr;
  long replied = 0;       // status of a final reply whose headers are complete
  bool location = false;  // the current header block names a redirect target
  bool in_headers = false;  // a status line came and its header block has not ended
  bool redirected = false;  // a redirect reply arrived, to be followed
  std::vector<std::pair<std::string, std::string>> headers;  // of the current header block
  size_t header_bytes = 0;  // of the lines kept in `headers`
  size_t block_bytes = 0;   // of the current header block, all lines
  bool header_overflow = false;  // the block grew beyond kMaxReplyHeaderBlockBytes
  std::string body;
  size_t max_body = kMaxReplyBytes;
};

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ::strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// `s` without blanks in front and without blanks or the line end behind.
std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps one "Name: value" line of the current reply, within the bound.
void KeepHeader(Transfer* t, std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  if (t->header_bytes + line.size() > kMaxReplyHeaderBytes) return;
  t->header_bytes += line.size();
  t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1))));
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  const bool status_line = StartsWithIgnoreCase(line, "HTTP/");
  if (status_line) t->block_bytes = 0;
  t->block_bytes += line.size();
  if (t->block_bytes > kMaxReplyHeaderBlockBytes) {
    // A short count makes libcurl end the transfer.
    t->header_overflow = true;
    return 0;
  }
  if (status_line) {
    // A new reply begins. libcurl hands no body of a followed redirect to
    // OnBody, so the body kept is always the final reply's; its headers
    // are those after the last status line.
    t->location = false;
    t->in_headers = true;
    t->headers.clear();
    t->header_bytes = 0;
  } else if (line == "\r\n" || line == "\n") {
    t->in_headers = false;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // A redirect is followed, so only a reply that is no redirect is final.
    const bool redirect = status / 100 == 3 && t->location;
    if (redirect) t->redirected = true;
    if (status >= 200 && !redirect) t->replied = status;
  } else {
    if (StartsWithIgnoreCase(line, "location:")) t->location = true;
    KeepHeader(t, line);
  }
  return size * count;
}

// Keeps the first max_body bytes, then stops receiving: a short count makes
// libcurl end the transfer, which HttpSend takes as the end of the body.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  const size_t room = t->max_body - t->body.size();
  if (len <= room) {
    t->body.append(data, len);
    return len;
  }
  t->body.append(data, room);
  return room;
}

const char* VerifyResultText(long result) {
  switch (result) {
    case 2: return "unable to get issuer certificate";
    case 9: return "certificate is not yet valid";
    case 10: return "certificate has expired";
    case 18: return "self-signed certificate";
    case 19: return "self-signed certificate in certificate chain";
    case 20: return "unable to get local issuer certificate";
    case 21: return "unable to verify the first certificate";
    case 23: return "certificate revoked";
    default: return nullptr;
  }
}

// Whether `rc` says the server could not be reached or the connection
// failed before a reply came: worth another try later.
bool ConnectionFailed(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// The cause of a failed exchange. Built from the result code and facts that
// hold no part of the URL: libcurl's error buffer is not used, since its
// texts name the host, the port, the path or a redirect target.
Error Failure(CURL* curl, CURLcode rc, const Transfer& t, bool https) {
  // libcurl refuses a header line over its limit (100 KiB) as out of
  // memory; an endless stream of shorter lines meets our own bound.
  if (t.header_overflow || (rc == CURLE_OUT_OF_MEMORY && t.in_headers)) {
    return Error::Wrap("http request failed", Error::New("response header too large"));
  }
  std::string text = curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Only https redirect targets are allowed from an https URL.
      if (t.redirected && https) text = "redirect to a non-https URL refused";
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      long os_errno = 0;
      if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
        text += ": " + std::generic_category().message(static_cast<int>(os_errno));
      }
      break;
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      long result = 0;
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &result);
      // libcurl checks the host name itself, after a chain that verified,
      // and leaves the verify result at its initial 1 when that check fails.
      if (result == 1 || result == 62) {
        text = "SSL: certificate does not match host name";
      } else if (const char* why = VerifyResultText(result)) {
        text += ": ";
        text += why;
      } else if (result != 0) {
        text += ": certificate verify result " + std::to_string(result);
      }
      break;
    }
    case CURLE_TOO_MANY_REDIRECTS:
      text += ": stopped after " + std::to_string(kMaxRedirects + 1) + " requests";
      break;
    default:
      break;
  }
  ErrorCode code = ErrorCode::kUnknown;
  if (rc == CURLE_OPERATION_TIMEDOUT) code = ErrorCode::kDeadlineExceeded;
  if (ConnectionFailed(rc)) code = ErrorCode::kBadConnection;
  return Error::Wrap("http request failed", Error::New(std::move(text), code));
}

// The variable `upper`, else `lower`; a variable set to the empty text counts
// as unset.
std::string Variable(const char* upper, const char* lower = nullptr) {
  const char* value = std::getenv(upper);
  if ((value == nullptr || *value == '\0') && lower != nullptr) value = std::getenv(lower);
  return value != nullptr ? value : "";
}

}  // namespace

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), name.size()) == 0) return v;
  }
  return std::nullopt;
}

HttpEnvironment HttpEnvironmentFromProcess() {
  HttpEnvironment env;
  env.HttpsProxy = Variable("HTTPS_PROXY", "https_proxy");
  env.HttpProxy = Variable("HTTP_PROXY", "http_proxy");
  env.NoProxy = Variable("NO_PROXY", "no_proxy");
  env.CaFile = Variable("SSL_CERT_FILE");
  env.CaDir = Variable("SSL_CERT_DIR");
  return env;
}

Error ParseRequestURL(const std::string& url, UrlOrigin* origin) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Error::Wrap("create request", Error::New("out of memory"));
  CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* part = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(parsed, CURLUPART_SCHEME, &part, 0);
  if (part != nullptr) origin->Scheme = part;
  curl_free(part);
  // The host is only shown; reading it never changes the outcome.
  part = nullptr;
  if (uc == CURLUE_OK && curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) origin->Host = part;
  curl_free(part);
  curl_url_cleanup(parsed);
  if (uc == CURLUE_NO_HOST) return Error::Wrap("http request failed", Error::New("no host in request URL"));
  // curl_url_strerror gives a fixed text per code, never the URL itself.
  if (uc != CURLUE_OK) return Error::Wrap("create request", Error::New(curl_url_strerror(uc)));
  if (origin->Scheme != "https" && origin->Scheme != "http") {
    return Error::Wrap("http request failed", Error::New("unsupported protocol scheme"));
  }
  return Error();
}

Error InitHttpClient() {
  const CURLcode rc = GlobalInit();
  if (rc != CURLE_OK) return Error::Wrap("init http client", Error::New(curl_easy_strerror(rc)));
  return Error();
}

Error HttpSend(const HttpEnvironment& env, Clock& clock, MonoTime deadline, const HttpRequest& request,
               HttpReply* reply) {
  const std::string& url = request.url;
  const std::string_view body = request.body;
  if (Error err = InitHttpClient()) return err;
  UrlOrigin origin;
  if (Error err = ParseRequestURL(url, &origin)) return err;

  thread_local ThreadHandle handle;
  CURL* curl = handle.Get();
  HeaderList headers;
  // "Expect:" only keeps libcurl from sending "Expect: 100-continue" (which
  // it does for large bodies); an empty header is never sent.
  const std::string type_header = "Content-Type: " + std::string(request.content_type);
  if (curl == nullptr || !headers.Add(type_header.c_str()) || !headers.Add("Expect:")) {
    return Error::Wrap("create request", Error::New("out of memory"));
  }

  curl_easy_reset(curl);
  Transfer transfer;
  transfer.curl = curl;
  transfer.max_body = request.max_reply_bytes;
  const std::string& proxy = origin.Scheme == "https" ? env.HttpsProxy : env.HttpProxy;
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // From https, never on to cleartext: a redirect may lead to https only.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, origin.Scheme == "https" ? "https" : "http,https");
  // libcurl's defaults already turn a POST into a GET without a body after
  // 301, 302 and 303, and repeat it with its body after 307 and 308. Set on
  // every request, since the thread's handle serves every caller.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  const long post_redirect = request.keep_post_on_redirect
                                 ? CURL_REDIR_POST_301 | CURL_REDIR_POST_302 | CURL_REDIR_POST_303
                                 : CURL_REDIR_GET_ALL;
  curl_easy_setopt(curl, CURLOPT_POSTREDIR, post_redirect);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Set even when empty, so that libcurl reads no environment of its own.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, env.NoProxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const RootSources roots = RootSourcesFor(env);
  UseSharedRootStore(curl, roots);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  static const std::string user_agent = "bind-agent-monitor/" + std::string(kProjectVersion);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  // A PATCH sends its body as a POST would; only the method's name differs.
  const std::string method(request.method);
  if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  // The caller's deadline and the client's own limit bound the same
  // exchange; the earlier one wins.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.MonotonicNow());
  if (left.count() <= 0) {
    return Error::Wrap("http request failed", Error::New("deadline exceeded", ErrorCode::kDeadlineExceeded));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(left, kClientTimeout).count()));

  const CURLcode rc = curl_easy_perform(curl);
  // Once a final reply's headers are in, a failure while its body is read
  // (our own stop at the size bound, a time limit, a broken connection)
  // only ends the body.
  if (rc != CURLE_OK && transfer.replied == 0) return Failure(curl, rc, transfer, origin.Scheme == "https");
  reply->Status = transfer.replied;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply->Status);
  reply->Body = std::move(transfer.body);
  reply->Headers = std::move(transfer.headers);
  return Error();
}

}  // namespace bam
