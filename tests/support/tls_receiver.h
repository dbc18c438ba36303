// A webhook receiver for tests: an HTTPS/1.1 server on 127.0.0.1 (ephemeral
// port) on OpenSSL, with a certificate from TestCertificates. It records every
// request (method, target, headers, raw body), counts TCP connections and TLS
// handshakes, and answers as told: a status, a body, a redirect, a delay, or
// never. One thread accepts, one thread serves each connection; the destructor
// closes every socket and joins every thread. All waits are bounded.
// A client trusts it through the CA file of its TestCertificates: as
// HttpEnvironment::CaFile, or as SSL_CERT_FILE set before InitDiscord.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_listener.h"
#include "support/tls_certs.h"

namespace bam::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string method;
  std::string target;   // as sent: a path, or an absolute URL through a proxy
  std::string version;  // "HTTP/1.1"
  Headers headers;      // in order, names as sent
  std::string body;     // the raw bytes (chunked bodies decoded)
  int connection = 0;   // which TCP connection, 1 for the first accepted

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

// How to answer one request.
struct Reply {
  int status = 204;
  std::string body;   // sent with Content-Length (never for 1xx, 204, 304)
  Headers headers;    // extra headers, such as Location
  std::chrono::milliseconds delay{0};  // wait before answering
  bool silent = false;  // never answer; keep the connection until the client drops it
  // Declare this many bytes more than `body` holds, send `body`, then close
  // the connection (hang_up) or keep it open sending nothing.
  size_t missing = 0;
  bool hang_up = false;
  bool reset = false;            // no reply: the connection is reset (TCP RST) once the request is read
  bool endless_headers = false;  // the status line, then header lines until the client hangs up

  static Reply Status(int status, std::string body = {});
  static Reply Redirect(int status, std::string location);
  static Reply Delayed(std::chrono::milliseconds delay, int status = 204);
  static Reply Silent();
  // A reply whose body stops short of its declared length.
  static Reply Truncated(int status, std::string body, bool hang_up);
  static Reply Reset();
  static Reply EndlessHeaders();
};

// Chooses the reply for each request. Calls are serialised; they run on the
// receiver's connection threads.
using ReplyHandler = std::function<Reply(const ReceivedRequest&)>;

// Tag for a receiver that speaks plain HTTP (for plain http:// URLs and proxies).
struct PlainHttp {};

class TlsReceiver {
 public:
  // Serves HTTPS with the server certificate of `certs`, which must outlive
  // the constructor only.
  explicit TlsReceiver(const TestCertificates& certs, uint16_t port = 0);
  explicit TlsReceiver(PlainHttp, uint16_t port = 0);
  ~TlsReceiver();
  TlsReceiver(const TlsReceiver&) = delete;
  TlsReceiver& operator=(const TlsReceiver&) = delete;

  uint16_t port() const { return listener_.port(); }
  // "https://127.0.0.1:<port>" (or http://) followed by `path`.
  std::string Url(std::string_view path = "/") const;

  // Every request gets `reply` (204 with no body until told otherwise).
  void SetReply(Reply reply);
  // Every request gets what `handler` returns.
  void SetHandler(ReplyHandler handler);

  std::vector<ReceivedRequest> Requests() const;
  size_t RequestCount() const;
  // Accepted TCP connections, completed TLS handshakes (of which resumed
  // sessions), and connections still open.
  int Connections() const;
  int Handshakes() const;
  int ResumedHandshakes() const;
  int OpenConnections() const;

  // Block (up to `timeout`) until at least `n` requests arrived / at most `n`
  // connections are open. Return whether that happened.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool WaitForOpenConnectionsAtMost(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Connection {
    int fd;
    std::thread thread;
    bool done = false;
  };
  class Stream;

  TlsReceiver(void* ssl_ctx, uint16_t port);
  void AcceptLoop();
  void Serve(Connection* conn, int number);
  // False when the connection is to be reset rather than closed.
  bool ServeRequests(Stream& stream, int number);
  // Writes header lines after `status_line` until the client stops reading.
  void SendEndlessHeaders(Stream& stream, const std::string& status_line);
  Reply Choose(const ReceivedRequest& request);
  // Waits `d` unless the receiver stops first; false on the stop.
  bool Pause(std::chrono::milliseconds d);
  void JoinFinished();

  void* ssl_ctx_;  // SSL_CTX*, null for plain HTTP
  LoopbackListener listener_;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::list<Connection> connections_;
  std::vector<ReceivedRequest> requests_;
  int accepted_ = 0;
  int handshakes_ = 0;
  int resumed_ = 0;
  int open_ = 0;

  std::mutex handler_mu_;
  ReplyHandler handler_;
};

}  // namespace bam::testing
