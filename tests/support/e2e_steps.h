// The steps the end-to-end scenarios share: waiting for a service to run
// before its check minute, for its checks to end (in real time or on a fast
// fake clock), for its stop; and running scenarios side by side so that they
// share one check minute, or one of them alone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/e2e_service.h"
#include "support/tls_certs.h"

namespace bam::testing {

inline constexpr char kDurationPrefix[] = "[CHECK] Duration: ";

// What every scenario is given: the receivers' certificates and the minute
// at which the first check is due.
struct Timeline {
  const TestCertificates& certs;
  WallTime due;
};

// The check minute that the real-time scenarios of one test share: the next
// minute boundary that leaves each scenario's service the time to start
// before it (more under a wrapper).
WallTime SharedCheckMinute();

// The time left until `t` on the wall clock, never negative.
std::chrono::milliseconds Until(WallTime t);

// By when a check due at `due` has written its last record.
WallTime CheckDone(WallTime due);

// A slower service under a wrapper (valgrind) gets this much more per check.
std::chrono::milliseconds WrapperAllowance(int alerts);

// The service reached its running state before the check minute (a job
// whose minute has begun waits for the next day).
::testing::AssertionResult RunningBefore(ServiceProcess& service, WallTime due);

// Waits until `count` runs have written their duration record.
::testing::AssertionResult ChecksDone(ServiceProcess& service, WallTime by, int count = 1);

// A service's whole course in real time: running before `due`, `count` runs
// done by `by`, then stopped by SIGTERM with status 0. The first step that
// fails ends it, with that step's failure.
::testing::AssertionResult RunsChecksAndStops(ServiceProcess& service, WallTime due, WallTime by, int count = 1);

// When a service on a fake wall clock was started (steady clock) and how
// many fake seconds pass per real one.
struct FakeClockStart {
  std::chrono::steady_clock::time_point started;
  int rate;
};

// Waits until `count` runs have written their duration record, at the most
// until the fake clock has gone `fake_elapsed` past its start, plus `slack`
// of real time.
::testing::AssertionResult ChecksDoneOnFakeClock(ServiceProcess& service, const FakeClockStart& clock,
                                                 std::chrono::milliseconds fake_elapsed,
                                                 std::chrono::milliseconds slack, int count);

// The process ends within 30 s with exit status 0.
::testing::AssertionResult StopsWithStatus0(ServiceProcess& service);

// SIGTERM, then StopsWithStatus0.
::testing::AssertionResult StopOnSigterm(ServiceProcess& service);

struct Scenario {
  std::string name;
  std::function<void()> run;
};

// Runs the scenarios on threads of their own, side by side, and waits for
// all. With BAM_SCENARIO set, only those whose name contains its text run
// (`BAM_SCENARIO='query failure' ctest -R EndToEndChecksTest -V`); a filter
// that selects none fails the test with the names there are.
void RunSideBySide(const std::vector<Scenario>& scenarios);

}  // namespace bam::testing
