#include "ha/guarded_check.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/duration_format.h"
#include "base/time_format.h"
#include "ha/lock_heartbeat.h"

namespace bam {
namespace {

using std::chrono::milliseconds;

// The bound of one short exchange on a lock session.
constexpr std::chrono::seconds kExchangeTimeout{10};
// The back-off between attempts to get a lock session: doubling from the
// first to the last.
constexpr milliseconds kFirstBackOff{500};
constexpr milliseconds kLastBackOff{5000};

// Waits on the monotonic clock until `until`; false when the stop began first.
bool WaitUnlessStopped(Clock& clock, StopDeadline& stop, MonoTime until) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  const StopDeadline::Listener listener = stop.OnBegin([&] {
    std::lock_guard lock(mu);
    stopping = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  while (!stopping && clock.MonotonicNow() < until) clock.WaitUntilMonotonic(lock, cv, until);
  return !stopping;
}

// The steps of one guarded run, from the first lock session to the last
// release, and what they learned on the way.
class GuardedRunSteps {
 public:
  GuardedRunSteps(const HaContext& ctx, const LockedCheck& check, WallTime due, const CompleteCheck& run_check)
      : ctx_(ctx),
        run_check_(run_check),
        names_(LockNamesFor(ctx.group, check, due)),
        label_(fmt::format("{} for reset_at={}", check.check_type, FormatHourMinuteUtc(ResetMinuteOf(check, due)))),
        wait_end_(due + ctx.settings.Wait),
        session_timeout_(std::max<std::chrono::seconds>(ctx.settings.SessionTimeout, std::chrono::seconds(1))) {}

  HaPart Run() {
    if (ctx_.locks_refused) {
      Log("running unguarded (the lock server refuses its lock functions)");
      run_check_(HaPart::kUnguarded);
      return HaPart::kUnguarded;
    }
    std::optional<MonoTime> failing_since;
    milliseconds back_off = kFirstBackOff;
    for (;;) {
      Error failure;
      bool answered = false;
      switch (Acquire(&failure, &answered)) {
        case Step::kHoldingRun:
          return RunHoldingRun();
        case Step::kSkipped:
          return HaPart::kSkipped;
        case Step::kGaveUp:
          return HaPart::kGaveUp;
        case Step::kStopped:
          return HaPart::kStopped;
        case Step::kFailed:
          break;
      }
      session_.reset();
      const MonoTime now = ctx_.clock.MonotonicNow();
      // A session that answered ends an outage: the next failure starts anew.
      if (answered || !failing_since) {
        failing_since = now;
        back_off = kFirstBackOff;
      }
      const MonoTime give_up = std::min(*failing_since + session_timeout_, now + UntilWaitEnd());
      if (now >= give_up || !WaitUnlessStopped(ctx_.clock, ctx_.stop, std::min(now + back_off, give_up))) {
        return RunUnguarded(failure);
      }
      back_off = std::min(back_off * 2, kLastBackOff);
    }
  }

 private:
  enum class Step { kHoldingRun, kSkipped, kGaveUp, kStopped, kFailed };

  // One attempt on a new session, up to holding `run` with `done` free.
  // *answered tells whether the server answered GET_LOCK on it.
  Step Acquire(Error* failure, bool* answered) {
    if ((*failure = ctx_.sessions.Open(&session_))) return Step::kFailed;
    if (Step step = SkipIfDone(false, failure); step != Step::kHoldingRun) return step;

    LockAnswer answer = LockAnswer::kNull;
    if ((*failure = Take(names_.run, milliseconds(0), &answer))) return Step::kFailed;
    *answered = true;
    if (answer == LockAnswer::kBusy) {
      std::optional<int64_t> holder;
      if ((*failure = session_->LockHolder(names_.run, ExchangeDeadline(), &holder))) return Step::kFailed;
      if (holder && holder != waited_for_) {
        Log(fmt::format("waiting for connection {}, which is running it, until {} UTC", *holder,
                        FormatTimeUtc(wait_end_)));
      }
      if (holder) waited_for_ = holder;
      const milliseconds timeout = std::chrono::ceil<milliseconds>(UntilWaitEnd());
      {
        // A stop ends the wait inside the server at once.
        const StopDeadline::Listener listener = ctx_.stop.OnBegin([this] { session_->Interrupt(); });
        *failure = Take(names_.run, timeout, &answer);
      }
      if (*failure && ctx_.stop.Bound()) {
        Close();
        Log(fmt::format("stopping, not run here ({} is running it)", Peer()));
        return Step::kStopped;
      }
      if (*failure) return Step::kFailed;
      if (answer == LockAnswer::kBusy) {
        Close();
        Warn(fmt::format("gave up after waiting until {} UTC for {}; not run here", FormatTimeUtc(wait_end_),
                         Peer()));
        return Step::kGaveUp;
      }
    }
    // Holding `run`: an instance that completed meanwhile took `done` first.
    return SkipIfDone(true, failure);
  }

  // kSkipped when another instance holds `done` (letting `run` go first
  // when `holding_run`), kFailed on an error, else kHoldingRun.
  Step SkipIfDone(bool holding_run, Error* failure) {
    std::optional<int64_t> holder;
    if ((*failure = session_->LockHolder(names_.done, ExchangeDeadline(), &holder))) return Step::kFailed;
    if (!holder) return Step::kHoldingRun;
    if (holding_run) Release(names_.run);
    Close();
    Log(fmt::format("skipped, completed by connection {}", *holder));
    return Step::kSkipped;
  }

  // GET_LOCK(name, timeout); NULL counts as a failure.
  Error Take(const std::string& name, milliseconds timeout, LockAnswer* answer) {
    Error err = session_->TakeLock(name, timeout, ctx_.clock.MonotonicNow() + timeout + ExchangeTimeout(), answer);
    if (!err && *answer == LockAnswer::kNull) err = Error::New("GET_LOCK answered NULL");
    return err;
  }

  HaPart RunHoldingRun() {
    const HaPart part = waited_for_ ? HaPart::kTookOver : HaPart::kRan;
    if (waited_for_) {
      Log(fmt::format("taking over from connection {} as connection {}", *waited_for_, session_->connection_id()));
    } else {
      Log(fmt::format("running as connection {}", session_->connection_id()));
    }
    bool complete = false;
    Error lost;
    {
      LockHeartbeat heartbeat(ctx_.clock, *session_, names_.run, std::chrono::nanoseconds(session_timeout_) / 3,
                              ExchangeTimeout(), [this](const Error& why) { LockLost(why); });
      complete = run_check_(part);
      lost = heartbeat.Finish();
    }
    if (lost) {
      Close();
      return part;
    }
    if (!complete) {
      Release(names_.run);
      Close();
      Log("incomplete, released to a standby");
      return part;
    }

    LockAnswer answer = LockAnswer::kNull;
    if (Error err = Take(names_.done, milliseconds(0), &answer)) {
      LockLost(err);
      Close();
      return part;
    }
    if (answer == LockAnswer::kBusy) {
      std::optional<int64_t> holder;
      // Only for the record: without it the holder reads "another instance".
      (void)session_->LockHolder(names_.done, ExchangeDeadline(), &holder);
      Release(names_.run);
      Close();
      Log(fmt::format("completed; done is already held by {}", ConnectionText(holder)));
      return part;
    }
    // The server keeps an idle session only for its wait_timeout: held done
    // must outlast the hold, with no heartbeat waking this instance meanwhile.
    if (Error err = session_->SetIdleTimeout(ctx_.settings.Hold + session_timeout_, ExchangeDeadline())) {
      LockLost(err);
      Close();
      return part;
    }
    Release(names_.run);
    Log(fmt::format("completed, holding done for {}", FormatDuration(ctx_.settings.Hold)));
    WaitUnlessStopped(ctx_.clock, ctx_.stop, ctx_.clock.MonotonicNow() + ctx_.settings.Hold);
    Release(names_.done);
    Close();
    return part;
  }

  HaPart RunUnguarded(const Error& why) {
    Warn(fmt::format("no lock session to be had ({}); running unguarded", why.message()));
    run_check_(HaPart::kUnguarded);
    return HaPart::kUnguarded;
  }

  void LockLost(const Error& why) {
    Warn(fmt::format("lock lost ({}); a standby may send this check's alerts again", why.message()));
  }

  // A release whose failure changes nothing: closing the session frees its locks.
  void Release(const std::string& name) {
    bool released = false;
    (void)session_->ReleaseLock(name, ExchangeDeadline(), &released);
  }

  void Close() { session_.reset(); }

  // "connection N", or "another instance" when its id is not known.
  static std::string ConnectionText(std::optional<int64_t> id) {
    return id ? fmt::format("connection {}", *id) : std::string("another instance");
  }
  std::string Peer() const { return ConnectionText(waited_for_); }

  std::chrono::nanoseconds UntilWaitEnd() const {
    return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(0), wait_end_ - ctx_.clock.Now());
  }
  std::chrono::nanoseconds ExchangeTimeout() const {
    return std::min<std::chrono::nanoseconds>(kExchangeTimeout, session_timeout_);
  }
  MonoTime ExchangeDeadline() const { return ctx_.clock.MonotonicNow() + ExchangeTimeout(); }

  void Log(std::string_view what) { ctx_.logger.Logf("[HA] {}: {}", label_, what); }
  void Warn(std::string_view what) { ctx_.logger.Logf("[HA] \u26a0\ufe0f {}: {}", label_, what); }

  const HaContext& ctx_;
  const CompleteCheck& run_check_;
  const CheckLockNames names_;
  const std::string label_;
  const WallTime wait_end_;
  const std::chrono::seconds session_timeout_;
  std::unique_ptr<LockSession> session_;
  std::optional<int64_t> waited_for_;  // the holder of `run` this instance waited for
};

}  // namespace

HaPart RunGuardedCheck(const HaContext& ctx, const LockedCheck& check, WallTime due, const CompleteCheck& run_check) {
  return GuardedRunSteps(ctx, check, due, run_check).Run();
}

}  // namespace bam
