// How late the scheduler is: for due instants 50 ms apart on the system
// clock, how long after each instant the scheduler's wait returns, and how
// long after it the run's own thread starts. Reported as counters (in
// microseconds): median, 99th percentile and worst over the instants.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/cron_scheduler.h"

namespace bam {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

constexpr milliseconds kPeriod{50};
constexpr int kInstants = 200;

// The system clock, noting how late each wait that reached its deadline returned.
class TimedClock final : public Clock {
 public:
  WallTime Now() override { return SystemClock().Now(); }
  MonoTime MonotonicNow() override { return SystemClock().MonotonicNow(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime when) override {
    SystemClock().WaitUntil(lock, cv, when);
    const WallTime woke = SystemClock().Now();
    if (woke < when) return;  // woken early: a finished run, or spuriously
    std::lock_guard<std::mutex> hold(mu_);
    lateness_.push_back(woke - when);
  }

  std::vector<WallTime::duration> Lateness() {
    std::lock_guard<std::mutex> hold(mu_);
    return lateness_;
  }

 private:
  std::mutex mu_;
  std::vector<WallTime::duration> lateness_;
};

double Micros(WallTime::duration d) { return duration<double, std::micro>(d).count(); }

void Summarise(benchmark::State& state, const char* name, std::vector<WallTime::duration> values) {
  std::sort(values.begin(), values.end());
  state.counters[std::string(name) + "_median_us"] = values.empty() ? -1 : Micros(values[values.size() / 2]);
  state.counters[std::string(name) + "_p99_us"] = values.empty() ? -1 : Micros(values[values.size() * 99 / 100]);
  state.counters[std::string(name) + "_worst_us"] = values.empty() ? -1 : Micros(values.back());
  state.counters[std::string(name) + "_count"] = static_cast<double>(values.size());
}

// The grid instant at or before `t`.
WallTime GridFloor(WallTime t) {
  const WallTime::duration since_epoch = t.time_since_epoch();
  return WallTime(since_epoch - since_epoch % kPeriod);
}

void BM_DueInstantLateness(benchmark::State& state) {
  for (auto _ : state) {
    TimedClock clock;
    CronScheduler scheduler(clock);
    std::mutex mu;
    std::vector<WallTime::duration> starts;
    const WallTime end = GridFloor(clock.Now()) + kPeriod * (kInstants + 1);
    scheduler.AddSchedule(
        [end](WallTime after) -> std::optional<WallTime> {
          const WallTime next = GridFloor(after) + kPeriod;
          if (next > end) return std::nullopt;
          return next;
        },
        [&](WallTime) {
          const WallTime now = SystemClock().Now();
          std::lock_guard<std::mutex> hold(mu);
          starts.push_back(now - GridFloor(now));
        });
    scheduler.Start();
    std::this_thread::sleep_until(end + kPeriod);
    scheduler.Stop();
    Summarise(state, "wait", clock.Lateness());
    Summarise(state, "start", starts);
  }
}

BENCHMARK(BM_DueInstantLateness)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bam

BENCHMARK_MAIN();
