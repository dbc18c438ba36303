// Who keeps what the channel was told of each check's records, so that it
// can be told again once they are fixed (the resolution watch, where
// `discord.resolved` asks for it). Called from every run's thread at once.
#pragma once

#include <span>

#include "base/clock.h"
#include "check/bind_agent.h"
#include "check/check_job.h"
#include "discord/alert.h"

namespace bam {

class AlertTracker {
 public:
  virtual ~AlertTracker() = default;
  // Whether the alerts are to be posted so that they can be edited later
  // (their messages' ids kept), and keep room for the line an edit adds.
  virtual bool EditsAlerts() const = 0;
  // One message of the `check` run for the reset minute `reset_minute` was
  // accepted with the alerts of `agents`, its embed i for agents[i].
  virtual void Alerted(const CheckJob& check, WallTime reset_minute, std::span<const BindAgent> agents,
                       const SentMessage& message) = 0;
  // The `check` run for `reset_minute` has written its last record.
  virtual void CheckEnded(const CheckJob& check, WallTime reset_minute) = 0;
};

}  // namespace bam
