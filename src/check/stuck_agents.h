// The stuck-agent query: the live records with daily reset on, active, in
// status 4 or 8, whose daily_reset_at lies in a half-open window, with the
// texts of their service, account and agent. A record whose service or
// account row is missing is never found; one without an agent is found with
// an empty AgentName. Safe to run from several threads on one pool.
#pragma once

#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "check/bind_agent.h"
#include "check/run.h"
#include "database/pool.h"

namespace bam {

extern const std::string_view kStuckAgentQuery;

// Runs the query on `pool` for [window_start, window_end), bounded by
// `deadline` on the pool's monotonic clock. Errors are the pool's own.
Error QueryStuckAgents(Pool& pool, MonoTime deadline, WallTime window_start, WallTime window_end,
                       std::vector<BindAgent>* rows);

// The runs' source of stuck records on `pool`, which must outlive it.
class PoolStuckAgents final : public StuckAgentSource {
 public:
  explicit PoolStuckAgents(Pool& pool) : pool_(pool) {}
  Error Query(MonoTime deadline, WallTime window_start, WallTime window_end, std::vector<BindAgent>* rows) override {
    return QueryStuckAgents(pool_, deadline, window_start, window_end, rows);
  }

 private:
  Pool& pool_;
};

}  // namespace bam
