// A hostile or scripted MySQL server for client tests (and for the
// programs, run against its port): it listens on 127.0.0.1 on a free port,
// serves each connection on a thread of its own (at most kMaxConnections at
// once, with connection ids from 1 up), and keeps every byte the clients
// sent and every statement they asked. The destructor stops the threads and
// closes every socket. A read during the login, and every read of the
// hostile scripts, waits at most 5 s; a connection that answers by the
// answer table waits for its client's next command for as long as the
// client keeps it open and the server runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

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
    // Takes any login (mysql_native_password) and answers by an answer
    // table of one entry: "SELECT VERSION()" answered with `version`.
    kAnyLoginReportsVersion,
    // Takes any login (mysql_native_password) and answers by the answer
    // table given to the table constructor.
    kAnswerTable,
  };

  static constexpr int kMaxConnections = 32;

  // The answers of the answer table. A result set's cells are texts or NULL
  // (std::nullopt), every column a VAR_STRING; kConnectionId in a cell
  // stands for the id of the connection that asked.
  struct ResultSet {
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
  };
  struct Ok {};
  struct SqlError {
    uint16_t number = 0;
    std::string sqlstate;
    std::string message;
  };
  using Answer = std::variant<ResultSet, Ok, SqlError>;
  static constexpr std::string_view kConnectionId = "$CONNECTION_ID";

  // One entry: a text query that equals `statement` (kExact) or begins with
  // it (kPrefix) gets `answer`.
  enum class Match { kExact, kPrefix };
  struct Entry {
    Match match = Match::kExact;
    std::string statement;
    Answer answer;
  };

  // A statement a client sent: a text query (COM_QUERY), or one it asked to
  // prepare (COM_STMT_PREPARE).
  struct Statement {
    int64_t connection_id = 0;
    std::string text;
    bool prepared = false;
  };

  // `version` is what kAnyLoginReportsVersion answers; the greeting always
  // names "8.0.99-fake". kAnswerTable gets an empty table here.
  FakeMysqlServer(Script script, std::string password, std::string version = "8.0.99-fake");
  // kAnswerTable: each text query gets the answer of the first entry of
  // `table` that matches it; one that none matches gets the syntax error
  // 1064 (42000). "SET NAMES ..." and the ping get OK before any entry is
  // looked at, a statement to prepare gets the error 1295 (HY000), another
  // command 1047 (08S01); COM_QUIT closes the connection.
  explicit FakeMysqlServer(std::vector<Entry> table);
  ~FakeMysqlServer();
  FakeMysqlServer(const FakeMysqlServer&) = delete;
  FakeMysqlServer& operator=(const FakeMysqlServer&) = delete;

  bool ok() const { return listener_.ok() && stop_fd_ >= 0; }
  int port() const { return listener_.port(); }

  // Every byte received so far, over all connections.
  std::string Received();
  // Every statement received so far (kAnswerTable, kAnyLoginReportsVersion),
  // in the order they came.
  std::vector<Statement> Statements();
  // Whether a client proved it knows the password (kCachingSha2FullAuth).
  bool PasswordVerified() const { return verified_.load(); }
  // Whether a client asked for the RSA public key.
  bool KeyRequested() const { return key_requested_.load(); }
  // The collation id of the last handshake response, -1 before one.
  int ClientCollation() const { return collation_.load(); }

 private:
  // A connection's thread; `done` once it has closed its socket.
  struct Session {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Starts the serving thread once the listener is up.
  void Start();
  void Serve();
  // Joins the sessions that are done; with `all`, waits for every one.
  void JoinSessions(bool all);
  void Converse(int fd, int64_t id);
  // Reads one packet, waiting at most `timeout_ms` (-1: until the server
  // stops) for each piece of it.
  bool ReadPacket(int fd, std::string* payload, unsigned char* seq, int timeout_ms);
  bool WritePacket(int fd, const std::string& payload, unsigned char seq);

  void AnswerCommands(int fd, int64_t id);
  // The packets that answer the text query `text` of connection `id`.
  std::vector<std::string> AnswerQuery(const std::string& text, int64_t id) const;

  const Script script_;
  const std::string password_;
  const std::vector<Entry> table_;
  LoopbackListener listener_{ListenOptions{.backlog = 8, .nonblocking = true}};
  int stop_fd_ = -1;
  std::string private_key_pem_;
  std::string public_key_pem_;
  std::atomic<bool> verified_{false};
  std::atomic<bool> key_requested_{false};
  std::atomic<int> collation_{-1};
  std::mutex mu_;
  std::string received_;              // guarded by mu_
  std::vector<Statement> statements_;  // guarded by mu_
  std::vector<std::unique_ptr<Session>> sessions_;  // the serving thread's own
  std::thread thread_;
};

// The answers a MariaDB 10.11.3 server gives to what the pool and a lock
// session ask before any lock: the version, the session's limits and id, its
// identity (db2:3306, server_id 2) and its topology, with `galera` a node of
// a Galera cluster of three, else a single writable server. The entries of
// `first` come before these, so that they win.
std::vector<FakeMysqlServer::Entry> MariaDbAnswers(bool galera, std::vector<FakeMysqlServer::Entry> first = {});

}  // namespace bam::testing
