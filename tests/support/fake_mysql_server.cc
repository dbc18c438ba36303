#include "support/fake_mysql_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace bam::testing {
namespace {

constexpr int kReadTimeoutMs = 5000;
constexpr int kMaxPacketsPerConnection = 100;

// CLIENT_LONG_PASSWORD | LONG_FLAG | CONNECT_WITH_DB | PROTOCOL_41 |
// TRANSACTIONS | SECURE_CONNECTION | MULTI_RESULTS | PLUGIN_AUTH |
// PLUGIN_AUTH_LENENC_CLIENT_DATA. No CLIENT_SSL.
constexpr uint32_t kCapabilities = 0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x80000 | 0x200000;

const std::string kScramble = "0123456789abcdefghij";  // 20 bytes

std::string Le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string Greeting(const std::string& plugin) {
  std::string p;
  p += '\x0a';
  p += std::string("8.0.99-fake") + '\0';
  p += Le(7, 4);                      // connection id
  p += kScramble.substr(0, 8);
  p += '\0';
  p += Le(kCapabilities & 0xffff, 2);
  p += '\x2d';                        // utf8mb4_general_ci
  p += Le(0x0002, 2);                 // autocommit
  p += Le(kCapabilities >> 16, 2);
  p += static_cast<char>(21);
  p += std::string(10, '\0');
  p += kScramble.substr(8) + '\0';
  p += plugin + '\0';
  return p;
}

std::string OkPacket() { return std::string("\x00\x00\x00", 3) + Le(0x0002, 2) + Le(0, 2); }

std::string ErrPacket(uint16_t code, const std::string& state, const std::string& message) {
  std::string p(1, '\xff');
  p += Le(code, 2);
  p += '#';
  p += state;
  p += message;
  return p;
}

// A length-encoded text of fewer than 251 bytes.
std::string Lenenc(const std::string& text) { return static_cast<char>(text.size()) + text; }

// Appended piece by piece: GCC 12 at -O3 takes the one-expression form for an
// overlapping copy (a false -Wrestrict inside libstdc++).
std::string EofPacket() {
  std::string p(1, '\xfe');
  p += Le(0, 2);       // warnings
  p += Le(0x0002, 2);  // status: autocommit
  return p;
}

// The packets of a text result set of one VAR_STRING column `name` and one
// row holding `value`, EOF-terminated (no CLIENT_DEPRECATE_EOF).
std::vector<std::string> OneValueResult(const std::string& name, const std::string& value) {
  std::string column = Lenenc("def") + Lenenc("") + Lenenc("") + Lenenc("") + Lenenc(name) + Lenenc("");
  column += '\x0c';
  column += Le(0x2d, 2);  // utf8mb4_general_ci
  column += Le(256, 4);   // display length
  column += '\xfd';       // MYSQL_TYPE_VAR_STRING
  column += Le(0, 2);     // flags
  column += '\0';         // decimals
  column += Le(0, 2);
  return {std::string(1, '\x01'), column, EofPacket(), Lenenc(value), EofPacket()};
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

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
  BIO* bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) return "";
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  std::string out;
  size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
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
    : script_(script), password_(std::move(password)), version_(std::move(version)) {
  if (script_ == Script::kCachingSha2FullAuth) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(2048));
    if (!key) return;
    private_key_pem_ = Pem(key.get(), true);
    public_key_pem_ = Pem(key.get(), false);
  }
  if (!listener_.ok()) return;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return;
  thread_ = std::thread([this] { Serve(); });
}

FakeMysqlServer::~FakeMysqlServer() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
}

std::string FakeMysqlServer::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

void FakeMysqlServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = listener_.Accept();
    if (fd < 0) continue;
    Converse(fd);
    close(fd);
  }
}

bool FakeMysqlServer::ReadPacket(int fd, std::string* payload, unsigned char* seq) {
  std::string data;
  size_t want = 4;
  while (data.size() < want) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, kReadTimeoutMs) <= 0 || fds[1].revents) return false;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, want - data.size()), 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
    {
      std::lock_guard lock(mu_);
      received_.append(buffer, static_cast<size_t>(n));
    }
    if (data.size() == 4 && want == 4) {
      want = 4 + (static_cast<unsigned char>(data[0]) | static_cast<unsigned char>(data[1]) << 8 |
                  static_cast<unsigned char>(data[2]) << 16);
    }
  }
  *seq = static_cast<unsigned char>(data[3]);
  *payload = data.substr(4);
  return true;
}

bool FakeMysqlServer::WritePacket(int fd, const std::string& payload, unsigned char seq) {
  const std::string packet = Le(static_cast<uint32_t>(payload.size()), 3) + static_cast<char>(seq) + payload;
  return send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

void FakeMysqlServer::Converse(int fd) {
  const bool sha2 = script_ == Script::kCachingSha2FullAuth;
  if (!WritePacket(fd, Greeting(sha2 ? "caching_sha2_password" : "mysql_native_password"), 0)) return;
  std::string packet;
  unsigned char seq = 0;
  if (!ReadPacket(fd, &packet, &seq)) return;
  if (packet.size() > 8) collation_ = static_cast<unsigned char>(packet[8]);

  if (script_ == Script::kAnyLoginReportsVersion) {
    if (WritePacket(fd, OkPacket(), ++seq)) AnswerCommands(fd);
    return;
  }

  if (!sha2) {
    // The client must refuse; whatever it sends next is kept for the test.
    std::string request(1, '\xfe');
    request += std::string("mysql_clear_password") + '\0' + kScramble + '\0';
    WritePacket(fd, request, ++seq);
    for (int i = 0; i < kMaxPacketsPerConnection && ReadPacket(fd, &packet, &seq); ++i) {
      WritePacket(fd, ErrPacket(1045, "28000", "Access denied"), ++seq);
    }
    return;
  }

  // Full authentication: no cached hash, so the password itself must come.
  if (!WritePacket(fd, std::string("\x01\x04", 2), ++seq)) return;
  if (!ReadPacket(fd, &packet, &seq)) return;
  if (packet == std::string("\x02", 1)) {
    key_requested_ = true;
    std::string key(1, '\x01');
    key += public_key_pem_;
    if (!WritePacket(fd, key, ++seq)) return;
    if (!ReadPacket(fd, &packet, &seq)) return;
  }
  std::string plain = Decrypt(private_key_pem_, packet);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= kScramble[i % kScramble.size()];
  if (plain != password_ + '\0') {
    WritePacket(fd, ErrPacket(1045, "28000", "Access denied for user (fake)"), ++seq);
    return;
  }
  verified_ = true;
  if (!WritePacket(fd, OkPacket(), ++seq)) return;

  // Commands: COM_QUIT ends the connection; anything else is answered OK.
  for (int i = 0; i < kMaxPacketsPerConnection && ReadPacket(fd, &packet, &seq); ++i) {
    if (!packet.empty() && packet[0] == '\x01') return;
    if (!WritePacket(fd, OkPacket(), static_cast<unsigned char>(seq + 1))) return;
  }
}

void FakeMysqlServer::AnswerCommands(int fd) {
  std::string packet;
  unsigned char seq = 0;
  for (int i = 0; i < kMaxPacketsPerConnection && ReadPacket(fd, &packet, &seq); ++i) {
    const char command = packet.empty() ? '\0' : packet[0];
    const std::string text = packet.size() > 1 ? packet.substr(1) : "";
    std::vector<std::string> answer;
    if (command == '\x01') return;     // COM_QUIT
    if (command == '\x19') continue;   // COM_STMT_CLOSE has no answer
    if (command == '\x0e' || (command == '\x03' && text.starts_with("SET NAMES"))) {
      answer = {OkPacket()};  // COM_PING, or the character set
    } else if (command == '\x03' && text == "SELECT VERSION()") {
      answer = OneValueResult("VERSION()", version_);
    } else {
      answer = {ErrPacket(1064, "42000", "not served by this server")};
    }
    for (const std::string& p : answer) {
      if (!WritePacket(fd, p, ++seq)) return;
    }
  }
}

}  // namespace bam::testing
