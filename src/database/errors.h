// The database layer's error values, built from what Connector/C reports.
// Server errors keep the server's number, SQLSTATE and message; a connection
// lost mid-exchange is "invalid connection"; a failed connect names the
// network, the address and the system's reason. None holds the password.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "database/settings.h"

namespace bam {

// "context deadline exceeded" (ErrorCode::kDeadlineExceeded).
Error DeadlineExceeded();
// "invalid connection" (ErrorCode::kBadConnection).
Error InvalidConnection();

// Whether Connector/C's error `number` comes from the client library rather
// than the server; after such an error the connection is not reused.
bool IsClientError(unsigned number);
// Whether `number` means the connection was lost or found closed.
bool IsConnectionLost(unsigned number);

// The error of a failed call: "Error <number> (<SQLSTATE>): <message>" for a
// server error (kServer), "invalid connection" for a lost connection, "Error
// <number>: <message>" for any other error of the client library; the
// message with its control characters escaped.
Error ConnectorError(unsigned number, std::string_view sqlstate, std::string_view message);

// The error of a failed connect to `host`:`port`: the client library's
// connect and lookup failures as "dial tcp 127.0.0.1:1: connect: connection
// refused" or "dial tcp: lookup HOST: REASON", everything else as ConnectorError.
Error ConnectError(std::string_view host, int64_t port, unsigned number, std::string_view sqlstate,
                   std::string_view message);

// "dial tcp: lookup HOST: REASON", REASON the resolver's text for `gai_error`
// (a getaddrinfo result) in lower case (kIo).
Error LookupError(std::string_view host, int gai_error);
// "dial tcp: lookup HOST: i/o timeout": the deadline passed during the lookup
// (kDeadlineExceeded).
Error LookupTimeout(std::string_view host);

// "dial tcp HOST:PORT: i/o timeout": the deadline passed while the TCP
// connection was still being set up (kDeadlineExceeded).
Error DialTimeout(std::string_view host, int64_t port);

// "HOST:PORT", with an IPv6 address in brackets.
std::string JoinHostPort(std::string_view host, int64_t port);

// `text` (an error of this layer) with the login of `settings` taken out, for
// texts that leave the service: the password, wherever it stands, and the
// user name in the quoted form the server's messages give it ('monitor'),
// each replaced by ***.
std::string RedactLogin(std::string_view text, const DatabaseSettings& settings);

}  // namespace bam
