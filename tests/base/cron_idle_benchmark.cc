// What an idle scheduler costs: with daily jobs scheduled hours ahead and
// the scheduler started, the process's CPU time and its threads' context
// switches over a stretch of wall time (60 s by default), read from /proc
// and getrusage.
// The goal is no wake-up at all: the scheduling thread sleeps until its
// next due instant.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/cron_scheduler.h"
#include "base/time_format.h"

namespace bam {
namespace {

struct TaskCounts {
  long voluntary = 0;
  long involuntary = 0;
  long cpu_nanoseconds = 0;  // first field of the thread's schedstat
};

// Each thread's context switches, by thread id.
std::map<std::string, TaskCounts> ThreadSwitches() {
  std::map<std::string, TaskCounts> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    TaskCounts counts;
    while (std::getline(status, line)) {
      std::istringstream fields(line);
      std::string key;
      long value = 0;
      fields >> key >> value;
      if (key == "voluntary_ctxt_switches:") counts.voluntary = value;
      if (key == "nonvoluntary_ctxt_switches:") counts.involuntary = value;
    }
    std::ifstream(task.path() / "schedstat") >> counts.cpu_nanoseconds;
    out[task.path().filename().string()] = counts;
  }
  return out;
}

// The process's user and system CPU time, in microseconds.
double ProcessCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

void BM_IdleScheduler(benchmark::State& state) {
  for (auto _ : state) {
    CronScheduler scheduler(SystemClock());
    // Two checks for each of three reset times, the first due two hours ahead.
    const WallTime now = SystemClock().Now();
    for (int i = 0; i < 3; ++i) {
      for (int offset : {4, 8}) {
        const std::tm at = UtcCalendar(now + std::chrono::hours(2 + i) + std::chrono::minutes(offset));
        (void)scheduler.AddJob(std::to_string(at.tm_min) + " " + std::to_string(at.tm_hour) + " * * *", [](WallTime) {});
      }
    }
    const std::map<std::string, TaskCounts> before = ThreadSwitches();
    scheduler.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the loop reach its wait
    const std::map<std::string, TaskCounts> started = ThreadSwitches();
    const double cpu_start = ProcessCpuMicros();

    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));

    const double cpu_end = ProcessCpuMicros();
    const std::map<std::string, TaskCounts> ended = ThreadSwitches();
    scheduler.Stop();

    long scheduler_voluntary = 0, scheduler_involuntary = 0, scheduler_cpu = 0, other_voluntary = 0;
    for (const auto& [tid, counts] : ended) {
      const auto at_start = started.find(tid);
      if (at_start == started.end()) continue;
      const long voluntary = counts.voluntary - at_start->second.voluntary;
      if (before.count(tid)) {
        other_voluntary += voluntary;  // the main thread: its one sleep
      } else {
        scheduler_voluntary += voluntary;
        scheduler_involuntary += counts.involuntary - at_start->second.involuntary;
        scheduler_cpu += counts.cpu_nanoseconds - at_start->second.cpu_nanoseconds;
      }
    }
    state.counters["seconds_idle"] = static_cast<double>(state.range(0));
    state.counters["process_cpu_us"] = cpu_end - cpu_start;
    state.counters["scheduler_cpu_ns"] = static_cast<double>(scheduler_cpu);
    state.counters["scheduler_voluntary_switches"] = static_cast<double>(scheduler_voluntary);
    state.counters["scheduler_involuntary_switches"] = static_cast<double>(scheduler_involuntary);
    state.counters["main_thread_voluntary_switches"] = static_cast<double>(other_voluntary);
  }
}

BENCHMARK(BM_IdleScheduler)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bam

BENCHMARK_MAIN();
