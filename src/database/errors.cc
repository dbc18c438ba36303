/*
 * Turns the numbers and messages of Connector/C, the resolver and the system into Error values.
 * ConnectError digs the underlying number out of a connect message and leaves the rest to
 * ConnectorError, which tests for a lost connection before the wider client range that contains
 * those numbers. Apart from this, RedactLogin masks the login in a given text.
 */
#include "database/errors.h"

#include <netdb.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include <errmsg.h>
#include <fmt/format.h>

#include "base/text_escape.h"

namespace bam {
namespace {

// The number in the last "(N)" of a Connector/C message: the system's error
// number for a failed connect, the resolver's for a failed lookup.
bool TrailingNumber(std::string_view message, int* number) {
  // Searching from the end skips earlier parentheses: "on 'db' (111)" gives 111. Anything but a
  // number between the last pair, as in "(a1)", fails because strtol stops early.
  const size_t close = message.rfind(')');
  const size_t open = message.rfind('(', close);
  if (close == std::string_view::npos || open == std::string_view::npos) return false;
  std::string digits(message.substr(open + 1, close - open - 1));
  if (digits.empty()) return false;
  char* end = nullptr;
  const long value = std::strtol(digits.c_str(), &end, 10);
  if (*end != '\0') return false;
  *number = static_cast<int>(value);
  return true;
}

std::string LowerFirst(std::string text) {
  // The cast matters: tolower is undefined for a negative char, such as a byte of UTF-8 text.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SystemReason(int number) {
  char buffer[256];
  // Relies on the GNU strerror_r, which returns the text's address and may leave `buffer` unused.
  return LowerFirst(strerror_r(number, buffer, sizeof buffer));
}

}  // namespace

Error DeadlineExceeded() { return Error::New("context deadline exceeded", ErrorCode::kDeadlineExceeded); }

Error InvalidConnection() { return Error::New("invalid connection", ErrorCode::kBadConnection); }

bool IsClientError(unsigned number) {
  // The second range holds the client errors that MariaDB's connector adds to the classic ones.
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || (number >= 5000 && number < 6000);
}

bool IsConnectionLost(unsigned number) {
  return number == CR_SERVER_GONE_ERROR || number == CR_SERVER_LOST || number == CR_SERVER_LOST_EXTENDED ||
         number == CR_ERR_NET_READ || number == CR_ERR_NET_WRITE;
}

Error ConnectorError(unsigned number, std::string_view sqlstate, std::string_view message) {
  if (IsConnectionLost(number)) return InvalidConnection();
  // Connector/C's own text for this one names the method from a reused buffer.
  if (number == CR_PLUGIN_NOT_ALLOWED) {
    return Errorf(ErrorCode::kUnknown, "Error {}: authentication method not allowed (allowed: {})", number,
                  "mysql_native_password, caching_sha2_password, sha256_password, client_ed25519");
  }
  // The message may quote what a query or the server sent.
  const std::string text = EscapeControls(message);
  if (IsClientError(number)) return Errorf(ErrorCode::kUnknown, "Error {}: {}", number, text);
  if (sqlstate.empty()) return Errorf(ErrorCode::kServer, "Error {}: {}", number, text);
  return Errorf(ErrorCode::kServer, "Error {} ({}): {}", number, EscapeControls(sqlstate), text);
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  // A colon marks an IPv6 address, which needs brackets to set off the port: "::1" and 3306 give
  // "[::1]:3306".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Error ConnectError(std::string_view host, int64_t port, unsigned number, std::string_view sqlstate,
                   std::string_view message) {
  // A message without a positive system number falls through to ConnectorError, which keeps the
  // library's own text.
  int reason = 0;
  if ((number == CR_CONN_HOST_ERROR || number == CR_CONNECTION_ERROR) && TrailingNumber(message, &reason) &&
      reason > 0) {
    return Errorf(ErrorCode::kIo, "dial tcp {}: connect: {}", JoinHostPort(host, port), SystemReason(reason));
  }
  if (number == CR_UNKNOWN_HOST) {
    // No sign test here, since resolver codes are negative in glibc: EAI_NONAME is -2.
    if (TrailingNumber(message, &reason)) return LookupError(host, reason);
    return Errorf(ErrorCode::kIo, "dial tcp: lookup {}: no such host", host);
  }
  return ConnectorError(number, sqlstate, message);
}

Error LookupError(std::string_view host, int gai_error) {
  return Errorf(ErrorCode::kIo, "dial tcp: lookup {}: {}", host, LowerFirst(gai_strerror(gai_error)));
}

Error LookupTimeout(std::string_view host) {
  return Errorf(ErrorCode::kDeadlineExceeded, "dial tcp: lookup {}: i/o timeout", host);
}

Error DialTimeout(std::string_view host, int64_t port) {
  return Errorf(ErrorCode::kDeadlineExceeded, "dial tcp {}: i/o timeout", JoinHostPort(host, port));
}

namespace {

void ReplaceAll(std::string* text, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop would never end.
  if (from.empty()) return;
  // The search resumes behind the replacement; otherwise a `from` of "*" would be found in "***"
  // forever.
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

}  // namespace

std::string RedactLogin(std::string_view text, const DatabaseSettings& settings) {
  std::string out(text);
  ReplaceAll(&out, settings.Password, "***");
  // The user name is masked only within single quotes, as server messages write it, so a short
  // name does not garble other words. An empty name is skipped because it would match every ''.
  if (!settings.User.empty()) ReplaceAll(&out, "'" + settings.User + "'", "'***'");
  return out;
}

}  // namespace bam
