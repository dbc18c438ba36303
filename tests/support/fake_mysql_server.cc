/*
 * Speaks enough of the MySQL wire protocol on a loopback socket to log a client in and answer its
 * commands. One serving thread polls the listener and gives each accepted connection a session
 * thread, which runs Converse from greeting to close. Converse branches on the script: a forced
 * plugin switch, an RSA password exchange, or the command loop that answers from a table. Packets
 * pass through ReadPacket and WritePacket, which handle the four-byte header. Received bytes and
 * statements are shared under mu_, and one eventfd, written by the destructor, ends every poll.
 */
#include "support/fake_mysql_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace bam::testing {
namespace {

constexpr int kReadTimeoutMs = 5000;
// Bounds the command loops of the scripts that don't use the answer table; AnswerCommands has no
// such limit.
constexpr int kMaxPacketsPerConnection = 100;

// CLIENT_LONG_PASSWORD | LONG_FLAG | CONNECT_WITH_DB | PROTOCOL_41 |
// TRANSACTIONS | SECURE_CONNECTION | MULTI_RESULTS | PLUGIN_AUTH |
// PLUGIN_AUTH_LENENC_CLIENT_DATA. No CLIENT_SSL.
constexpr uint32_t kCapabilities = 0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x80000 | 0x200000;

// Greeting sends it in two parts, 8 bytes and 12, and Converse XORs the decrypted password with
// it, so both must use the same bytes.
const std::string kScramble = "0123456789abcdefghij";  // 20 bytes

// Lowest byte first: Le(1064, 2) gives 0x28 0x04. Higher bytes that don't fit are dropped, and
// `bytes` must not exceed 4, or the shift would reach the width of the type.
std::string Le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string Greeting(const std::string& plugin, int64_t id) {
  std::string p;
  p += '\x0a';
  // The NUL is added as a char, because one inside a literal would end the string there.
  p += std::string("8.0.99-fake") + '\0';
  p += Le(static_cast<uint32_t>(id), 4);  // connection id
  p += kScramble.substr(0, 8);
  p += '\0';
  // The flags 0x2aa20d travel in two halves: 0xa20d here, 0x002a after the status.
  p += Le(kCapabilities & 0xffff, 2);
  p += '\x2d';                        // utf8mb4_general_ci
  p += Le(0x0002, 2);                 // autocommit
  p += Le(kCapabilities >> 16, 2);
  // Length of the scramble with its closing NUL: 20 + 1.
  p += static_cast<char>(21);
  p += std::string(10, '\0');
  p += kScramble.substr(8) + '\0';
  p += plugin + '\0';
  return p;
}

// The explicit length 3 keeps the NUL bytes: the OK marker, no affected rows, no insert id. Status
// and a warning count of 0 follow.
std::string OkPacket() { return std::string("\x00\x00\x00", 3) + Le(0x0002, 2) + Le(0, 2); }

// `state` must be exactly five characters, since the client takes what follows them as the
// message.
std::string ErrPacket(uint16_t code, const std::string& state, const std::string& message) {
  std::string p(1, '\xff');
  p += Le(code, 2);
  p += '#';
  p += state;
  p += message;
  return p;
}

// A length-encoded integer.
std::string LenencInt(uint64_t value) {
  // One byte serves only up to 250, because 0xfb means NULL in a row and the higher values are
  // markers. 300 becomes fc 2c 01.
  if (value < 251) return std::string(1, static_cast<char>(value));
  if (value < (1U << 16)) return '\xfc' + Le(static_cast<uint32_t>(value), 2);
  if (value < (1U << 24)) return '\xfd' + Le(static_cast<uint32_t>(value), 3);
  return '\xfe' + Le(static_cast<uint32_t>(value), 4) + Le(static_cast<uint32_t>(value >> 32), 4);
}

// A length-encoded text.
std::string Lenenc(const std::string& text) { return LenencInt(text.size()) + text; }

// Appended piece by piece: GCC 12 at -O3 takes the one-expression form for an
// overlapping copy (a false -Wrestrict inside libstdc++).
std::string EofPacket() {
  std::string p(1, '\xfe');
  p += Le(0, 2);       // warnings
  p += Le(0x0002, 2);  // status: autocommit
  return p;
}

// The packets of a text result set, every column a VAR_STRING, EOF-terminated
// (no CLIENT_DEPRECATE_EOF); kConnectionId in a cell becomes `id`.
std::vector<std::string> ResultPackets(const FakeMysqlServer::ResultSet& result, int64_t id) {
  // The column count comes first and tells the client how many definitions to read before the
  // first EOF.
  std::vector<std::string> packets = {LenencInt(result.columns.size())};
  for (const std::string& name : result.columns) {
    std::string column = Lenenc("def") + Lenenc("") + Lenenc("") + Lenenc("") + Lenenc(name) + Lenenc("");
    // Size of the fixed fields that follow: 2 + 4 + 1 + 2 + 1 + 2 = 12 bytes.
    column += '\x0c';
    column += Le(0x2d, 2);  // utf8mb4_general_ci
    column += Le(256, 4);   // display length
    column += '\xfd';       // MYSQL_TYPE_VAR_STRING
    column += Le(0, 2);     // flags
    column += '\0';         // decimals
    column += Le(0, 2);
    packets.push_back(column);
  }
  packets.push_back(EofPacket());
  const std::string id_text = std::to_string(id);
  for (const std::vector<std::optional<std::string>>& row : result.rows) {
    std::string packet;
    for (const std::optional<std::string>& cell : row) {
      if (!cell) {
        // The marker stands alone, without a length, which keeps NULL apart from an empty text (a
        // single 0x00).
        packet += '\xfb';  // NULL
        continue;
      }
      // A copy, because the table is shared by the session threads and must keep its placeholder.
      std::string text = *cell;
      // The search resumes behind the inserted id. The length prefix is computed only afterwards:
      // for connection 7 a cell holding just the placeholder is sent as 01 37.
      for (size_t at = text.find(FakeMysqlServer::kConnectionId); at != std::string::npos;
           at = text.find(FakeMysqlServer::kConnectionId, at + id_text.size())) {
        text.replace(at, FakeMysqlServer::kConnectionId.size(), id_text);
      }
      packet += Lenenc(text);
    }
    packets.push_back(packet);
  }
  // Ends the rows; without it the client would go on waiting for another. A result without rows
  // has its two EOF packets back to back.
  packets.push_back(EofPacket());
  return packets;
}

// The server's own syntax error, which quotes at most 80 characters.
std::string SyntaxError(const std::string& text) {
  return ErrPacket(1064, "42000",
                   "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server "
                   "version for the right syntax to use near '" +
                       text.substr(0, 80) + "' at line 1");
}

std::vector<FakeMysqlServer::Entry> VersionTable(const std::string& version) {
  return {{FakeMysqlServer::Match::kExact, "SELECT VERSION()", FakeMysqlServer::ResultSet{{"VERSION()"}, {{version}}}}};
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The key is written to a memory BIO, without a passphrase. The BIO owns those bytes, so they are
// copied into the string before it is freed.
std::string Pem(EVP_PKEY* key, bool private_part) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (private_part) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

// Decrypts an RSA-OAEP message with the PEM private key; empty on failure.
std::string Decrypt(const std::string& private_pem, const std::string& message) {
  // The BIO reads the string in place, so `private_pem` must outlive it.
  BIO* bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) return "";
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  std::string out;
  size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  // The call without an output buffer gives an upper bound for the length; the second call sets
  // the true length, hence the second resize.
  if (EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
      EVP_PKEY_decrypt(ctx, nullptr, &length, in, message.size()) > 0) {
    out.resize(length);
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &length, in, message.size()) > 0) {
      out.resize(length);
    } else {
      out.clear();
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace

FakeMysqlServer::FakeMysqlServer(Script script, std::string password, std::string version)
    : script_(script),
      password_(std::move(password)),
      table_(script == Script::kAnyLoginReportsVersion ? VersionTable(version) : std::vector<Entry>{}) {
  // The keys are made before Start, so the session threads can read the PEM strings without a
  // lock. If that fails, nothing is started and ok() is false.
  if (script_ == Script::kCachingSha2FullAuth) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(2048));
    if (!key) return;
    private_key_pem_ = Pem(key.get(), true);
    public_key_pem_ = Pem(key.get(), false);
  }
  Start();
}

FakeMysqlServer::FakeMysqlServer(std::vector<Entry> table) : script_(Script::kAnswerTable), table_(std::move(table)) {
  Start();
}

FakeMysqlServer::~FakeMysqlServer() {
  if (thread_.joinable()) {
    // Nobody reads the event back, so it stays readable and every poll on it returns, in the
    // serving thread and in the sessions alike. The descriptor is closed only after the join, when
    // no thread can still be polling it.
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
}

// The thread comes last because Serve polls both descriptors. After an early return thread_ is not
// joinable, which the destructor checks.
void FakeMysqlServer::Start() {
  if (!listener_.ok()) return;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return;
  thread_ = std::thread([this] { Serve(); });
}

std::string FakeMysqlServer::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<FakeMysqlServer::Statement> FakeMysqlServer::Statements() {
  std::lock_guard lock(mu_);
  return statements_;
}

void FakeMysqlServer::Serve() {
  int64_t next_id = 1;
  while (true) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a waiting connection can't delay the stop.
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = listener_.Accept();
    if (fd < 0) continue;
    // Finished sessions are removed first, so that they don't count against the limit below.
    JoinSessions(false);
    // At the limit the client sees its connection closed without a greeting, and no id is used up.
    if (sessions_.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    auto session = std::make_unique<Session>();
    // Stays valid when the unique_ptr moves into the vector, and the session is erased only after
    // its thread is joined.
    Session* own = session.get();
    own->thread = std::thread([this, fd, own, id = next_id++] {
      Converse(fd, id);
      close(fd);
      own->done = true;
    });
    sessions_.push_back(std::move(session));
  }
  // The stop event wakes every session's wait.
  JoinSessions(true);
}

// Runs on the serving thread alone, so sessions_ needs no lock. The join must come before the
// erase, because destroying a joinable std::thread terminates the process.
void FakeMysqlServer::JoinSessions(bool all) {
  std::erase_if(sessions_, [all](const std::unique_ptr<Session>& session) {
    if (!all && !session->done) return false;
    session->thread.join();
    return true;
  });
}

// Collects the header, then the payload it announces. Returns false on a timeout, a stop, a closed
// connection or an error, and sets the outputs only on success.
bool FakeMysqlServer::ReadPacket(int fd, std::string* payload, unsigned char* seq, int timeout_ms) {
  std::string data;
  size_t want = 4;
  while (data.size() < want) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0 || fds[1].revents) return false;
    char buffer[4096];
    // Asks for no more than this packet still lacks, so the bytes of the next one stay in the
    // socket.
    const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, want - data.size()), 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
    {
      // Recorded piece by piece, headers included, so a packet that breaks off still shows in
      // Received().
      std::lock_guard lock(mu_);
      received_.append(buffer, static_cast<size_t>(n));
    }
    // The header is complete: length bytes 05 00 00 make `want` 9. An empty payload leaves it at
    // 4, which ends the loop.
    if (data.size() == 4 && want == 4) {
      want = 4 + (static_cast<unsigned char>(data[0]) | static_cast<unsigned char>(data[1]) << 8 |
                  static_cast<unsigned char>(data[2]) << 16);
    }
  }
  *seq = static_cast<unsigned char>(data[3]);
  *payload = data.substr(4);
  return true;
}

// The length field has three bytes, so a payload must stay below 16 MiB. MSG_NOSIGNAL makes a
// write to a closed connection fail instead of raising SIGPIPE; a partial send counts as failure
// too.
bool FakeMysqlServer::WritePacket(int fd, const std::string& payload, unsigned char seq) {
  const std::string packet = Le(static_cast<uint32_t>(payload.size()), 3) + static_cast<char>(seq) + payload;
  return send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

void FakeMysqlServer::Converse(int fd, int64_t id) {
  const bool sha2 = script_ == Script::kCachingSha2FullAuth;
  if (!WritePacket(fd, Greeting(sha2 ? "caching_sha2_password" : "mysql_native_password", id), 0)) return;
  std::string packet;
  unsigned char seq = 0;
  if (!ReadPacket(fd, &packet, &seq, kReadTimeoutMs)) return;
  // Four bytes of capabilities and four of maximum packet size come before the collation. The
  // unsigned cast keeps ids from 128 up from turning negative.
  if (packet.size() > 8) collation_ = static_cast<unsigned char>(packet[8]);

  if (script_ == Script::kAnyLoginReportsVersion || script_ == Script::kAnswerTable) {
    // A reply carries the number after the client's: greeting 0, login 1, this OK 2.
    if (WritePacket(fd, OkPacket(), ++seq)) AnswerCommands(fd, id);
    return;
  }

  if (!sha2) {
    // The client must refuse; whatever it sends next is kept for the test.
    std::string request(1, '\xfe');
    request += std::string("mysql_clear_password") + '\0' + kScramble + '\0';
    WritePacket(fd, request, ++seq);
    // Each packet is refused, yet reading goes on until the client closes, falls silent for the
    // timeout or reaches the packet limit.
    for (int i = 0; i < kMaxPacketsPerConnection && ReadPacket(fd, &packet, &seq, kReadTimeoutMs); ++i) {
      WritePacket(fd, ErrPacket(1045, "28000", "Access denied"), ++seq);
    }
    return;
  }

  // Full authentication: no cached hash, so the password itself must come.
  if (!WritePacket(fd, std::string("\x01\x04", 2), ++seq)) return;
  if (!ReadPacket(fd, &packet, &seq, kReadTimeoutMs)) return;
  // A client that already holds the public key may skip this request and send the encrypted
  // password at once.
  if (packet == std::string("\x02", 1)) {
    key_requested_ = true;
    std::string key(1, '\x01');
    key += public_key_pem_;
    if (!WritePacket(fd, key, ++seq)) return;
    if (!ReadPacket(fd, &packet, &seq, kReadTimeoutMs)) return;
  }
  // The client XORs the password and its NUL with the scramble before encrypting, and the same XOR
  // undoes it. The scramble repeats, so byte 20 meets its first character again.
  std::string plain = Decrypt(private_key_pem_, packet);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= kScramble[i % kScramble.size()];
  // The expected text has at least the NUL, so the empty result of a failed decryption can't
  // match.
  if (plain != password_ + '\0') {
    WritePacket(fd, ErrPacket(1045, "28000", "Access denied for user (fake)"), ++seq);
    return;
  }
  verified_ = true;
  if (!WritePacket(fd, OkPacket(), ++seq)) return;

  // Commands: COM_QUIT ends the connection; anything else is answered OK.
  for (int i = 0; i < kMaxPacketsPerConnection && ReadPacket(fd, &packet, &seq, kReadTimeoutMs); ++i) {
    if (!packet.empty() && packet[0] == '\x01') return;
    if (!WritePacket(fd, OkPacket(), static_cast<unsigned char>(seq + 1))) return;
  }
}

// Until the client quits or closes the connection, or the server stops.
void FakeMysqlServer::AnswerCommands(int fd, int64_t id) {
  std::string packet;
  unsigned char seq = 0;
  while (ReadPacket(fd, &packet, &seq, -1)) {
    const char command = packet.empty() ? '\0' : packet[0];
    const std::string text = packet.size() > 1 ? packet.substr(1) : "";
    std::vector<std::string> answer;
    if (command == '\x01') return;     // COM_QUIT
    // A reply here would be taken for the answer to the client's next command.
    if (command == '\x19') continue;   // COM_STMT_CLOSE has no answer
    // Recorded before the answer goes out, so a test whose client has its reply finds the
    // statement in Statements().
    if (command == '\x03' || command == '\x16') {
      std::lock_guard lock(mu_);
      statements_.push_back(Statement{id, text, command == '\x16'});
    }
    if (command == '\x03') {
      answer = AnswerQuery(text, id);
    } else if (command == '\x0e') {
      answer = {OkPacket()};  // COM_PING
    } else if (command == '\x16') {
      answer = {ErrPacket(1295, "HY000", "This command is not supported in the prepared statement protocol yet")};
    } else {
      answer = {ErrPacket(1047, "08S01", "Unknown command")};
    }
    for (const std::string& p : answer) {
      // Numbers run on from the command's 0: for one column and one row, count 1, column 2, EOF 3,
      // row 4, EOF 5.
      if (!WritePacket(fd, p, ++seq)) return;
    }
  }
}

// Session threads call this without a lock, which works because table_ is const. Matching is by
// exact bytes, case included, and the first hit wins, so a short prefix hides longer ones after
// it.
std::vector<std::string> FakeMysqlServer::AnswerQuery(const std::string& text, int64_t id) const {
  if (text.starts_with("SET NAMES")) return {OkPacket()};
  const auto entry = std::find_if(table_.begin(), table_.end(), [&text](const Entry& e) {
    return e.match == Match::kExact ? text == e.statement : text.starts_with(e.statement);
  });
  if (entry == table_.end()) return {SyntaxError(text)};
  if (const auto* result = std::get_if<ResultSet>(&entry->answer)) return ResultPackets(*result, id);
  if (const auto* error = std::get_if<SqlError>(&entry->answer)) {
    return {ErrPacket(error->number, error->sqlstate, error->message)};
  }
  return {OkPacket()};
}

std::vector<FakeMysqlServer::Entry> MariaDbAnswers(bool galera, std::vector<FakeMysqlServer::Entry> first) {
  using Match = FakeMysqlServer::Match;
  using ResultSet = FakeMysqlServer::ResultSet;
  using SqlError = FakeMysqlServer::SqlError;
  std::vector<FakeMysqlServer::Entry> table = std::move(first);
  // `galera` changes only the @@wsrep_on answer; the cluster size entry is there either way.
  const std::vector<FakeMysqlServer::Entry> server = {
      {Match::kExact, "SELECT VERSION()", ResultSet{{"VERSION()"}, {{"10.11.3-MariaDB-log"}}}},
      {Match::kExact, "SELECT CONNECTION_ID()",
       ResultSet{{"CONNECTION_ID()"}, {{std::string(FakeMysqlServer::kConnectionId)}}}},
      {Match::kPrefix, "SET SESSION wait_timeout = ", FakeMysqlServer::Ok{}},
      {Match::kExact, "SELECT @@hostname, @@port, @@server_id",
       ResultSet{{"@@hostname", "@@port", "@@server_id"}, {{"db2", "3306", "2"}}}},
      {Match::kExact, "SELECT @@read_only", ResultSet{{"@@read_only"}, {{"0"}}}},
      {Match::kExact, "SELECT @@super_read_only", SqlError{1193, "HY000", "Unknown system variable 'super_read_only'"}},
      {Match::kExact, "SELECT @@wsrep_on", ResultSet{{"@@wsrep_on"}, {{galera ? "1" : "0"}}}},
      {Match::kExact, "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size'",
       ResultSet{{"Variable_name", "Value"}, {{"wsrep_cluster_size", "3"}}}},
      {Match::kExact, "SELECT @@group_replication_group_name",
       SqlError{1193, "HY000", "Unknown system variable 'group_replication_group_name'"}},
  };
  // Appended behind the caller's entries, as AnswerQuery takes the first match: a "SELECT
  // @@read_only" in `first` hides the one above.
  table.insert(table.end(), server.begin(), server.end());
  return table;
}

}  // namespace bam::testing
