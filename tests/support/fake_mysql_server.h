// A hostile or scripted MySQL server for client tests (and for the
// programs, run against its port): it listens on 127.0.0.1 on a free port,
// serves one connection at a time on a thread of its own, and keeps every
// byte the clients sent. The destructor stops the thread and closes every
// socket; each read waits at most 5 s.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "support/loopback_listener.h"

namespace bam::testing {

class FakeMysqlServer {
 public:
  enum class Script {
    // Greets with mysql_native_password, then asks the client to switch to
    // mysql_clear_password (which would send the password as it is).
    kSwitchToClearPassword,
    // caching_sha2_password full authentication: hands out its RSA public
    // key on request, decrypts the password the client sends and accepts
    // the login only when it is `password`; then answers every command OK.
    kCachingSha2FullAuth,
    // Takes any login (mysql_native_password), answers "SELECT VERSION()"
    // with `version`, the ping and "SET NAMES" with OK, and every other
    // command with an error.
    kAnyLoginReportsVersion,
  };

  // `version` is what kAnyLoginReportsVersion answers; the greeting always
  // names "8.0.99-fake".
  FakeMysqlServer(Script script, std::string password, std::string version = "8.0.99-fake");
  ~FakeMysqlServer();
  FakeMysqlServer(const FakeMysqlServer&) = delete;
  FakeMysqlServer& operator=(const FakeMysqlServer&) = delete;

  bool ok() const { return listener_.ok() && stop_fd_ >= 0; }
  int port() const { return listener_.port(); }

  // Every byte received so far, over all connections.
  std::string Received();
  // Whether a client proved it knows the password (kCachingSha2FullAuth).
  bool PasswordVerified() const { return verified_.load(); }
  // Whether a client asked for the RSA public key.
  bool KeyRequested() const { return key_requested_.load(); }
  // The collation id of the last handshake response, -1 before one.
  int ClientCollation() const { return collation_.load(); }

 private:
  void Serve();
  void Converse(int fd);
  bool ReadPacket(int fd, std::string* payload, unsigned char* seq);
  bool WritePacket(int fd, const std::string& payload, unsigned char seq);

  void AnswerCommands(int fd);

  const Script script_;
  const std::string password_;
  const std::string version_;
  LoopbackListener listener_{ListenOptions{.backlog = 8, .nonblocking = true}};
  int stop_fd_ = -1;
  std::string private_key_pem_;
  std::string public_key_pem_;
  std::atomic<bool> verified_{false};
  std::atomic<bool> key_requested_{false};
  std::atomic<int> collation_{-1};
  std::mutex mu_;
  std::string received_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace bam::testing
