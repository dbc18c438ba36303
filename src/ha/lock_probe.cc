#include "ha/lock_probe.h"

#include <memory>

#include <fmt/format.h>

#include "base/text_escape.h"
#include "database/errors.h"
#include "ha/lock_names.h"

namespace bam {
namespace {

constexpr std::chrono::seconds kExamineTimeout{10};

LockProbe Failed(std::string function, Error why) { return LockProbe{std::move(function), std::move(why)}; }

}  // namespace

bool LockProbe::refused() const {
  return failure && !failure.Is(ErrorCode::kBadConnection) && !failure.Is(ErrorCode::kDeadlineExceeded) &&
         !failure.Is(ErrorCode::kIo);
}

std::string DescribeLockServer(const LockServer& server) {
  return fmt::format("{} (server_id {})", JoinHostPort(EscapeControls(server.hostname), server.port),
                     EscapeControls(server.server_id));
}

LockProbe ProbeLockFunctions(LockSession& session, std::string_view group, MonoTime deadline) {
  const std::string name = ProbeLockName(group, session.connection_id());
  LockAnswer answer = LockAnswer::kNull;
  if (Error err = session.TakeLock(name, std::chrono::milliseconds(0), deadline, &answer)) {
    return Failed("GET_LOCK", err);
  }
  if (answer != LockAnswer::kTaken) {
    return Failed("GET_LOCK", Error::New(answer == LockAnswer::kBusy ? "it answered 0 for a free lock"
                                                                     : "it answered NULL"));
  }
  bool held = false;
  if (Error err = session.HoldsLock(name, deadline, &held)) return Failed("the ownership check", err);
  if (!held) return Failed("the ownership check", Error::New("IS_USED_LOCK does not name this session"));
  bool released = false;
  if (Error err = session.ReleaseLock(name, deadline, &released)) return Failed("RELEASE_LOCK", err);
  if (!released) return Failed("RELEASE_LOCK", Error::New("it answered that this session did not hold the lock"));
  return LockProbe{};
}

LockServerFindings ExamineLockServer(LockSessions& sessions, std::string_view group, Clock& clock) {
  LockServerFindings found;
  std::unique_ptr<LockSession> session;
  if ((found.session = sessions.Open(&session))) return found;
  found.identity = session->Identity(clock.MonotonicNow() + kExamineTimeout, &found.server);
  found.probe = ProbeLockFunctions(*session, group, clock.MonotonicNow() + kExamineTimeout);
  return found;
}

}  // namespace bam
