// The bound of an orderly stop. Until the stop begins, waits run to their
// end. From the stop signal on, no wait taken through this deadline ends
// later than the bound after the signal: a wait under way ends at that
// bound, a wait that would end beyond it is not begun, and what is still
// undone by then is given up by its caller. Listeners are told when the stop
// begins, to end what blocks elsewhere (a socket waiting on a server).
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace bam {

// How long after SIGINT or SIGTERM the service still waits for anything.
inline constexpr std::chrono::seconds kStopBound{60};

class StopDeadline {
 public:
  explicit StopDeadline(std::chrono::nanoseconds bound = kStopBound) : bound_(bound) {}
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

  // The stop began at `signal_at` (monotonic); only the first call counts.
  // Wakes every wait and calls every listener, on the calling thread.
  void Begin(MonoTime signal_at);
  // The instant by which every wait here ends; none before Begin.
  std::optional<MonoTime> Bound() const;
  // Whether the stop has begun and its bound lies at or before `now`.
  bool Passed(MonoTime now) const;

  // Sleeps on `clock` until its monotonic time reaches `when`; true when it
  // did. False when the bound comes first: at once when `when` lies beyond
  // a bound already set, else at the bound.
  bool SleepUntil(Clock& clock, MonoTime when);

  // A function called once when the stop begins; unregistered when the
  // Listener goes. The function must not register or drop listeners.
  class Listener {
   public:
    Listener(Listener&& other) noexcept : deadline_(other.deadline_), id_(other.id_) { other.deadline_ = nullptr; }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    Listener& operator=(Listener&&) = delete;
    ~Listener();

   private:
    friend class StopDeadline;
    Listener(StopDeadline* deadline, uint64_t id) : deadline_(deadline), id_(id) {}
    StopDeadline* deadline_;
    uint64_t id_;
  };
  // Registers `callback`; when the stop has already begun it is called at
  // once, on this thread.
  [[nodiscard]] Listener OnBegin(std::function<void()> callback);

 private:
  const std::chrono::nanoseconds bound_;
  std::mutex calling_;  // held while listeners run, so none is dropped mid-call
  mutable std::mutex mu_;  // guards what follows
  std::condition_variable changed_;
  std::optional<MonoTime> bound_at_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> listeners_;
};

// The process's one stop deadline: the service begins it on SIGINT or SIGTERM.
StopDeadline& ProcessStopDeadline();

}  // namespace bam
