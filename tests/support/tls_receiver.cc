/*
 * Runs a small HTTP/1.1 server on loopback, with or without TLS, that records requests and answers
 * them as the test dictates, including with broken answers. AcceptLoop starts a Serve thread per
 * connection; Serve does the handshake, lets ServeRequests read and answer requests, and closes
 * the socket. Each request is recorded first and then handed to the handler through Choose, whose
 * Reply says what to send or how to misbehave. mu_ guards the records, counters and connection
 * states, with changed_ signalling their changes; handler_mu_ guards only the handler.
 */
#include "support/tls_receiver.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

namespace bam::testing {
namespace {

// Limits how much is buffered while the blank line after the headers is still awaited. It is
// tested before each read, so the buffer can pass it by one read.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// A length in `base`, or nothing when `text` is not one.
std::optional<size_t> ParseSize(std::string_view text, int base) {
  size_t n = 0;
  // Parsing stops at the first character that is not a digit of the base, so a chunk line "1a;x=y"
  // gives 26 in base 16. Text without leading digits, a minus sign or a value too large for size_t
  // gives nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

// Decides whether Content-Length and body are sent at all; with 204 or 304 the client expects
// neither, and body bytes would be taken for the start of the next response.
bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Writes to a socket whose peer has gone give EPIPE instead of killing the
// test process: SIGPIPE from write(2) goes to the writing thread, where it
// stays blocked.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The caller owns the returned context. The key is loaded after the certificate, so OpenSSL also
// rejects a key that does not match it.
SSL_CTX* NewServerContext(const TestCertificates& certs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("tls receiver: SSL_CTX_new failed");
  if (SSL_CTX_use_certificate_chain_file(ctx, certs.cert_file().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certs.key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("tls receiver: cannot load the server certificate");
  }
  return ctx;
}

}  // namespace

// Names are compared without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::Status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::Delayed(std::chrono::milliseconds delay, int status) {
  Reply r;
  r.status = status;
  r.delay = delay;
  return r;
}

// Announces 1000 bytes more than are sent: the body "abc" goes out with Content-Length 1003. With
// hang_up the connection then closes at once; otherwise it stays open and the client waits for the
// rest.
Reply Reply::Truncated(int status, std::string body, bool hang_up) {
  Reply r = Status(status, std::move(body));
  r.missing = 1000;
  r.hang_up = hang_up;
  return r;
}

Reply Reply::Silent() {
  Reply r;
  r.silent = true;
  return r;
}

Reply Reply::Reset() {
  Reply r;
  r.reset = true;
  return r;
}

// Only the status line of this reply is used; SendEndlessHeaders follows it with filler headers
// and never sends the blank line that ends them.
Reply Reply::EndlessHeaders() {
  Reply r = Status(200);
  r.endless_headers = true;
  return r;
}

// One connection's byte stream: TLS over the socket, or the socket itself.
class TlsReceiver::Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Some bytes into `out`; false on end of stream or error.
  bool Read(std::string& out) {
    char buf[16 * 1024];
    const int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  // One call may take only part of the data, so the loop drops what was sent and goes on.
  // SSL_write has no counterpart to MSG_NOSIGNAL, which is why the threads block SIGPIPE.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      const int n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                    : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

TlsReceiver::TlsReceiver(const TestCertificates& certs, uint16_t port) : TlsReceiver(NewServerContext(certs), port) {}

TlsReceiver::TlsReceiver(PlainHttp, uint16_t port) : TlsReceiver(nullptr, port) {}

// Takes ownership of the context; null means plain HTTP, and SSL_CTX_free accepts null. The
// destructor does not run when this constructor throws, so the context is freed by hand on
// failure. The acceptor starts last, once the members it uses are ready.
TlsReceiver::TlsReceiver(void* ssl_ctx, uint16_t port)
    : ssl_ctx_(ssl_ctx), listener_(ListenOptions{.port = port, .backlog = 64, .reuse_address = true}) {
  if (!listener_.ok()) {
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
    throw std::runtime_error("tls receiver: cannot listen on 127.0.0.1: " + listener_.error());
  }
  acceptor_ = std::thread(&TlsReceiver::AcceptLoop, this);
}

// The order matters: the flag and the notification end a Pause, the acceptor is joined so that no
// connection can be added, then the open sockets are shut down and their threads joined. The
// context goes last because connection threads create their SSL objects from it.
TlsReceiver::~TlsReceiver() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  listener_.Shutdown();  // wakes the blocked accept(2)
  acceptor_.join();
  {
    // Wakes connection threads blocked in a read; a finished thread has
    // closed its socket already, so only open ones are touched.
    std::lock_guard<std::mutex> hold(mu_);
    for (Connection& c : connections_) {
      if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  for (Connection& c : connections_) c.thread.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string TlsReceiver::Url(std::string_view path) const {
  return std::string(ssl_ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

void TlsReceiver::SetReply(Reply reply) {
  SetHandler([reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

// Waits for a handler that is running, since Choose holds the same lock during the call. Requests
// chosen after this returns get the new handler.
void TlsReceiver::SetHandler(ReplyHandler handler) {
  std::lock_guard<std::mutex> hold(handler_mu_);
  handler_ = std::move(handler);
}

std::vector<ReceivedRequest> TlsReceiver::Requests() const {
  std::lock_guard<std::mutex> hold(mu_);
  return requests_;
}

size_t TlsReceiver::RequestCount() const {
  std::lock_guard<std::mutex> hold(mu_);
  return requests_.size();
}

int TlsReceiver::Connections() const {
  std::lock_guard<std::mutex> hold(mu_);
  return accepted_;
}

int TlsReceiver::Handshakes() const {
  std::lock_guard<std::mutex> hold(mu_);
  return handshakes_;
}

int TlsReceiver::ResumedHandshakes() const {
  std::lock_guard<std::mutex> hold(mu_);
  return resumed_;
}

int TlsReceiver::OpenConnections() const {
  std::lock_guard<std::mutex> hold(mu_);
  return open_;
}

bool TlsReceiver::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns as soon as enough requests are recorded, or false when the time runs out first.
  // Recording precedes the answer, so the client may not have its response yet.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool TlsReceiver::WaitForOpenConnectionsAtMost(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return open_ <= n; });
}

void TlsReceiver::AcceptLoop() {
  BlockSigpipe();
  for (;;) {
    const int fd = listener_.Accept();
    std::lock_guard<std::mutex> hold(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    JoinFinished();
    const int number = ++accepted_;
    ++open_;
    // Serve keeps a pointer to this entry, so connections_ must leave its elements in place while
    // others are added or erased. Serve sets done only under mu_, which is held here, so nobody
    // can find the entry done before its thread is assigned.
    Connection& conn = connections_.emplace_back(Connection{fd, {}});
    conn.thread = std::thread(&TlsReceiver::Serve, this, &conn, number);
    changed_.notify_all();
  }
}

// Called with mu_ held. A finished thread no longer needs the lock, so
// joining it here cannot deadlock.
void TlsReceiver::JoinFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = connections_.erase(it);
  }
}

// Runs one connection from handshake to close. A failed handshake and a reply with reset set both
// leave graceful false, and the client then sees RST; the other endings close in the normal way.
void TlsReceiver::Serve(Connection* conn, int number) {
  BlockSigpipe();
  SSL* ssl = nullptr;
  bool ready = true;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    ready = ssl != nullptr && SSL_set_fd(ssl, conn->fd) == 1 && SSL_accept(ssl) == 1;
    if (ready) {
      std::lock_guard<std::mutex> hold(mu_);
      ++handshakes_;
      if (SSL_session_reused(ssl)) ++resumed_;
    }
  }
  bool graceful = ready;
  if (ready) {
    Stream stream(conn->fd, ssl);
    graceful = ServeRequests(stream, number);
  }
  if (!graceful) {
    // Closing with a zero linger time sends RST instead of FIN.
    const linger abort{1, 0};
    ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  if (ssl != nullptr) {
    // Sends the TLS close notice while the socket is still open, without waiting for the client's.
    // It is left out before a reset, where the client must see the connection break off.
    if (graceful) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
  // The close, the done flag and the open count change under one lock: the destructor cannot shut
  // down a descriptor number already reused elsewhere, and whoever waits for open_ to fall finds
  // the socket closed.
  std::lock_guard<std::mutex> hold(mu_);
  ::close(conn->fd);
  conn->done = true;
  --open_;
  changed_.notify_all();
}

// Serves requests one after another until the connection should end. Returns false only for a
// reset; end of stream, malformed input and a finished exchange return true. Malformed requests
// are neither recorded nor answered. buf outlives each round, because a read may already bring in
// the start of the next request.
bool TlsReceiver::ServeRequests(Stream& stream, int number) {
  std::string buf;
  for (;;) {
    size_t header_end;
    while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeaderBytes || !stream.Read(buf)) return true;
    }
    ReceivedRequest req;
    req.connection = number;
    std::string_view head(buf.data(), header_end);
    const size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    // The first and the last space delimit the target: in "POST /hook HTTP/1.1" they are at 4 and
    // 10, which leaves "/hook". If both are the same space, the version is missing and the
    // connection ends.
    const size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return true;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    if (line_end != std::string_view::npos) {
      std::string_view rest = head.substr(line_end + 2);
      while (!rest.empty()) {
        const size_t eol = rest.find("\r\n");
        std::string_view h = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        const size_t colon = h.find(':');
        // A line without a colon is skipped rather than ending the connection.
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(Trim(h.substr(colon + 1))));
      }
    }
    buf.erase(0, header_end + 4);

    const std::optional<std::string> encoding = req.Header("Transfer-Encoding");
    if (encoding && EqualsIgnoreCase(*encoding, "chunked")) {
      for (;;) {
        size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) {
          if (!stream.Read(buf)) return true;
        }
        const std::optional<size_t> chunk = ParseSize(std::string_view(buf).substr(0, eol), 16);
        if (!chunk) return true;
        const size_t size = *chunk;
        // A chunk is complete with its size line, data and both line ends: "5\r\nhello\r\n" has
        // eol 1 and needs 1 + 2 + 5 + 2 = 10 bytes, with the data from offset 3. The final
        // "0\r\n\r\n" fits the same sum with 5 bytes, so buf then starts at the next request.
        while (buf.size() < eol + 2 + size + 2) {
          if (!stream.Read(buf)) return true;
        }
        req.body.append(buf, eol + 2, size);
        buf.erase(0, eol + 2 + size + 2);
        if (size == 0) break;  // no trailers are sent by the clients under test
      }
    } else if (const std::optional<std::string> length = req.Header("Content-Length")) {
      const std::optional<size_t> parsed = ParseSize(*length, 10);
      if (!parsed) return true;
      const size_t size = *parsed;
      while (buf.size() < size) {
        if (!stream.Read(buf)) return true;
      }
      // Takes only the announced length; further bytes stay in buf for the next round.
      req.body = buf.substr(0, size);
      buf.erase(0, size);
    }

    {
      std::lock_guard<std::mutex> hold(mu_);
      // Recorded before the handler is asked, so a handler that looks at the recorded requests
      // finds its own among them, and silent or reset replies are counted too.
      requests_.push_back(req);
    }
    changed_.notify_all();

    const Reply reply = Choose(req);
    if (reply.reset) return false;
    if (reply.silent) {
      // Hold the connection, answering nothing, until the client or the
      // destructor closes it.
      while (stream.Read(buf)) buf.clear();
      return true;
    }
    // Pause returns false when the receiver is being destroyed; the connection then ends without
    // an answer.
    if (reply.delay.count() > 0 && !Pause(reply.delay)) return true;

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n";
    if (reply.endless_headers) {
      SendEndlessHeaders(stream, out);
      return true;
    }
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    if (StatusHasBody(reply.status)) {
      // `missing` is added to the announced length only, so any value above zero makes the client
      // expect bytes that never come.
      out += "Content-Length: " + std::to_string(reply.body.size() + reply.missing) + "\r\n";
    }
    out += "\r\n";
    if (StatusHasBody(reply.status)) out += reply.body;
    if (!stream.WriteAll(out)) return true;
    if (reply.missing > 0) {
      if (reply.hang_up) return true;
      while (stream.Read(buf)) buf.clear();
      return true;
    }

    const std::optional<std::string> connection = req.Header("Connection");
    if (connection && EqualsIgnoreCase(*connection, "close")) return true;
  }
}

void TlsReceiver::SendEndlessHeaders(Stream& stream, const std::string& status_line) {
  // Builds one block of at least 64 KiB and sends it repeatedly, so the filler names recur from
  // block to block. Sending ends when the client closes, at the size limit, or when stopping_ is
  // seen between two blocks; a write that is blocked is ended by the destructor's shutdown.
  std::string lines;
  for (int i = 0; lines.size() < 64 * 1024; ++i) lines += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'h') + "\r\n";
  if (!stream.WriteAll(status_line)) return;
  // Bounded all the same: 64 MiB, far beyond any client's limit.
  for (size_t sent = 0; sent < 64 * 1024 * 1024; sent += lines.size()) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (stopping_) return;
    }
    if (!stream.WriteAll(lines)) return;
  }
}

// Runs the handler with handler_mu_ held, so handlers run one at a time across connections and
// must not call SetHandler or SetReply, which would wait for the same lock. mu_ is free, so a
// handler may call Requests or RequestCount. Without a handler a default Reply is used.
Reply TlsReceiver::Choose(const ReceivedRequest& request) {
  std::lock_guard<std::mutex> hold(handler_mu_);
  return handler_ ? handler_(request) : Reply();
}

// Sleeps for `d` and returns true, or false as soon as the destructor sets stopping_. changed_ is
// also notified for requests and connections; the predicate lets the wait go on after those.
bool TlsReceiver::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

}  // namespace bam::testing
