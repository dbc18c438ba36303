/*
 * Builds errors as immutable shared states, each linked to its cause, so copies share a state and
 * Is can follow the links.
 */
#include "base/error.h"

namespace bam {

Error Error::New(std::string message, ErrorCode code) {
  return Error(std::make_shared<const State>(State{std::move(message), code, nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  // Wrapping a success still makes an error, with the prefix alone as its message.
  if (cause.ok()) return Error::New(std::string(prefix));
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  message.append(prefix).append(": ").append(cause.message());
  return Error(std::make_shared<const State>(State{std::move(message), cause.code(), cause.state_}));
}

const std::string& Error::message() const {
  // Static, so the returned reference stays valid without a state.
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

// Success also gives kUnknown, so test ok() first.
ErrorCode Error::code() const { return state_ ? state_->code : ErrorCode::kUnknown; }

Error Error::Cause() const { return state_ ? Error(state_->cause) : Error(); }

bool Error::Is(ErrorCode code) const {
  for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
    if (s->code == code) return true;
  }
  return false;
}

}  // namespace bam
