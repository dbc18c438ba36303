// Error values: empty on success, otherwise a message and an optional cause.
// A caller that passes an error on wraps it with a short lower-case prefix,
// giving "prefix: cause"; the cause stays attached and can be inspected with
// Is() or Cause(). Errors are cheap to copy and immutable once made.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bam {

// What kind of failure an error (or one of its causes) reports, for callers
// that must tell failures apart under any prefix.
enum class ErrorCode {
  kUnknown,
  kDeadlineExceeded,   // a deadline passed before the work was done
  kBadConnection,      // a connection broke or was found closed
  kServer,             // a peer (the database server) reported an error
  kIo,                 // the operating system refused an operation
  kInvalidArgument,    // malformed input (a config value, a cron expression)
  kGone,               // a peer no longer has, or no longer changes, what was asked for (a deleted message)
};

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with no cause.
  static Error New(std::string message, ErrorCode code = ErrorCode::kUnknown);
  // "prefix: cause's message", keeping `cause` attached and its code.
  static Error Wrap(std::string_view prefix, const Error& cause);

  bool ok() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  // The full text, the causes' texts included; empty on success.
  const std::string& message() const;
  ErrorCode code() const;
  // The wrapped error, or the empty error when there is none.
  Error Cause() const;
  // True when this error or any error it wraps has `code`.
  bool Is(ErrorCode code) const;

 private:
  struct State {
    std::string message;
    ErrorCode code;
    std::shared_ptr<const State> cause;
  };
  explicit Error(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;  // null when ok
};

// Error::New with a fmt format.
template <typename... Args>
Error Errorf(ErrorCode code, fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...), code);
}

}  // namespace bam
