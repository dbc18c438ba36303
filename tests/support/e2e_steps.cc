/*
 * Drives a service by waiting for records in its output, with a deadline on each wait. In real
 * time the order is RunningBefore, ChecksDone, StopOnSigterm, as RunsChecksAndStops chains them;
 * for a service on a fake clock, ChecksDoneOnFakeClock takes the place of the middle step and
 * measures on the steady clock. Failures come back as assertion results that carry the service's
 * records or standard error. RunSideBySide gives each selected scenario a thread and returns once
 * they have all ended.
 */
#include "support/e2e_steps.h"

#include <algorithm>
#include <csignal>
#include <iostream>
#include <thread>

#include "support/e2e_records.h"
#include "support/log_records.h"
#include "support/test_env.h"

namespace bam::testing {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The wait is at least the lead and less than a minute more: 15 to 75 s, or 40 to 100 s under a
// wrapper.
WallTime SharedCheckMinute() { return NextMinuteBoundary(ServiceIsWrapped() ? 40s : 15s); }

milliseconds Until(WallTime t) {
  // A deadline already past gives a wait of zero instead of a negative one.
  return std::max(0ms, std::chrono::duration_cast<milliseconds>(t - std::chrono::system_clock::now()));
}

// For a check due on a minute boundary this stays 15 s short of the next one: due at 10:01:00,
// done by 10:01:45.
WallTime CheckDone(WallTime due) { return due + 45s; }

// With 50 alerts, for example, 10 s + 20 s = 30 s.
milliseconds WrapperAllowance(int alerts) { return ServiceIsWrapped() ? milliseconds(200 * alerts) + 20s : 0ms; }

::testing::AssertionResult RunningBefore(ServiceProcess& service, WallTime due) {
  if (!service.process().WaitForOutput(kRunning, Until(due))) {
    return ::testing::AssertionFailure() << "not running before the check minute:\n" << service.process().Stderr();
  }
  // Being up just in time is not enough: with a check due at 10:01:00, a service first seen
  // running at 10:00:59.5 fails here, because it could miss its minute.
  if (std::chrono::system_clock::now() > due - 1s) {
    return ::testing::AssertionFailure() << "running only " << Until(due).count() << " ms before the check minute";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ChecksDone(ServiceProcess& service, WallTime by, int count) {
  if (service.process().WaitForOutput(kDurationPrefix, Until(by), count)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fewer than " << count << " checks done by " << SqlDateTime(by)
                                       << " UTC; records:\n"
                                       << Listing(service.Records());
}

::testing::AssertionResult RunsChecksAndStops(ServiceProcess& service, WallTime due, WallTime by, int count) {
  // A failed step returns without signalling the service, which then runs on until its
  // ServiceProcess is destroyed.
  if (::testing::AssertionResult running = RunningBefore(service, due); !running) return running;
  if (::testing::AssertionResult done = ChecksDone(service, by, count); !done) return done;
  return StopOnSigterm(service);
}

::testing::AssertionResult ChecksDoneOnFakeClock(ServiceProcess& service, const FakeClockStart& clock,
                                                 milliseconds fake_elapsed, milliseconds slack, int count) {
  // Fake time is turned into real time before the slack is added: 600000 ms at rate 8 are 75000
  // ms, and with 5 s of slack the deadline is 80 s after the start.
  const auto by = clock.started + fake_elapsed / clock.rate + slack;
  const auto left = std::chrono::duration_cast<milliseconds>(by - std::chrono::steady_clock::now());
  if (service.process().WaitForOutput(kDurationPrefix, std::max(left, 0ms), count)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "fewer than " << count << " checks done " << fake_elapsed.count()
                                       << " ms after the fake clock's start (and " << slack.count()
                                       << " ms more); records:\n"
                                       << Listing(service.Records());
}

::testing::AssertionResult StopsWithStatus0(ServiceProcess& service) {
  if (!service.process().Wait(30s)) return ::testing::AssertionFailure() << "still running 30 s after the signal";
  // A process ended by a signal fails as well, so exited() is asked before the exit code is
  // trusted.
  if (!service.process().exited() || service.process().exit_code() != 0) {
    return ::testing::AssertionFailure() << "ended with status " << service.process().exit_code() << " (signal "
                                         << (service.process().signaled() ? service.process().term_signal() : 0)
                                         << ")\n"
                                         << service.process().Stderr();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StopOnSigterm(ServiceProcess& service) {
  service.process().Signal(SIGTERM);
  return StopsWithStatus0(service);
}

void RunSideBySide(const std::vector<Scenario>& scenarios) {
  const std::string filter = OptionalEnv("BAM_SCENARIO");
  std::vector<std::thread> threads;
  for (const Scenario& scenario : scenarios) {
    // An empty filter is found in every name, so all scenarios run when the variable is unset.
    if (scenario.name.find(filter) == std::string::npos) continue;
    // The captured reference is to the element in `scenarios`, not to a loop copy, and stays valid
    // because the threads are joined before the function returns.
    threads.emplace_back([&scenario] {
      const auto began = std::chrono::steady_clock::now();
      scenario.run();
      const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
      std::cout << "scenario \"" << scenario.name << "\": " << took.count() << " ms\n";
    });
  }
  if (threads.empty()) {
    std::string names;
    for (const Scenario& scenario : scenarios) names += "\n  " + scenario.name;
    ADD_FAILURE() << "BAM_SCENARIO=\"" << filter << "\" selects none of the scenarios:" << names;
  }
  // Needed on every path: destroying a thread that is still joinable terminates the program.
  for (std::thread& thread : threads) thread.join();
}

}  // namespace bam::testing
