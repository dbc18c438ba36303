// The heartbeat of a lock session while a check runs: a thread of its own,
// alive only from construction to Finish, asks every `interval` whether the
// session still holds its lock (the one-statement ownership check, never a
// ping). It keeps the session from the server's wait_timeout and tells at
// once when the lock is lost; it then stops asking. Waits block on the
// Clock; nothing else touches the session while the heartbeat lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "database/lock_session.h"

namespace bam {

class LockHeartbeat {
 public:
  // Called on the heartbeat's thread with why the lock is lost.
  using LostHandler = std::function<void(const Error& why)>;

  // Starts the thread; the first question comes `interval` from now, each
  // bounded by `exchange_timeout`. All must outlive the heartbeat.
  LockHeartbeat(Clock& clock, LockSession& session, std::string name, std::chrono::nanoseconds interval,
                std::chrono::nanoseconds exchange_timeout, LostHandler on_lost);
  ~LockHeartbeat();
  LockHeartbeat(const LockHeartbeat&) = delete;
  LockHeartbeat& operator=(const LockHeartbeat&) = delete;

  // Ends the heartbeat and waits for its thread; no question begins after.
  // Returns why the lock was lost, empty when it held throughout.
  Error Finish();

 private:
  void Beat();

  Clock& clock_;
  LockSession& session_;
  const std::string name_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds exchange_timeout_;
  const LostHandler on_lost_;
  std::mutex mu_;
  std::condition_variable finished_cv_;
  bool finished_ = false;  // guarded by mu_
  Error lost_;             // written by the thread, read after the join
  MonoTime first_;         // when the first question is due
  std::thread thread_;
};

}  // namespace bam
