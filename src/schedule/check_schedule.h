// The daily check schedule: for every Reset time one job 4 minutes after it
// ("First Check") and one 8 minutes after it ("Second Check"), every day in
// UTC. Built once, on the main thread, before the scheduler starts; each
// step is logged, and a job that cannot be added is a warning, not a failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"

namespace bam {

struct ScheduleContext {
  Logger& logger;
  // Adds one job to the scheduler; an error when the expression cannot be
  // read, and then nothing is added.
  std::function<Error(std::string_view expression, std::function<void()> job)> addJob;
  // The Reset times, ascending by time of day (getUniqueDailyResetTimes).
  std::function<Error(std::vector<WallTime>* resetTimes)> resetTimes;
  std::function<void()> firstCheck;
  std::function<void()> secondCheck;
};

// The daily expression "M H * * *" for the UTC minute and hour of `t`.
std::string dailyCronExpression(WallTime t);

// Asks for the Reset times and adds their jobs. Fails, adding nothing, only
// when the Reset times cannot be read ("get reset times: " and the cause).
Error buildCheckSchedule(const ScheduleContext& ctx);

}  // namespace bam
