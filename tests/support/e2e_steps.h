// The steps the real-time end-to-end scenarios share: waiting for a service
// to run before its check minute, for its checks to end, for its stop; and
// running scenarios side by side so that they share one check minute, or one
// of them alone.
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
