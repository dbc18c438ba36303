#include "preflight/database_step.h"

#include <fmt/format.h>

#include "base/duration_format.h"
#include "base/memory_log.h"
#include "base/text_escape.h"
#include "check/check.h"
#include "check/stuck_agents.h"
#include "database/database.h"
#include "database/errors.h"
#include "database/topology.h"
#include "preflight/grants.h"
#include "preflight/lock_functions.h"
#include "service/config.h"
#include "service/lock_group.h"

namespace bam {
namespace {

constexpr std::string_view kStep = "database";
constexpr std::chrono::seconds kServerQueryTimeout{10};

// The first value of every row, as text.
class FirstColumn final : public RowSink {
 public:
  Error Columns(std::span<const std::string>) override { return Error(); }
  Error Row(std::span<const ColumnValue> values) override {
    if (!values.empty()) texts.emplace_back(values[0].text);
    return Error();
  }
  std::vector<std::string> texts;
};

// Rights beyond SELECT are a warning: the service only reads.
void CheckRights(Clock& clock, Report& report) {
  FirstColumn grants;
  if (Error err = db->Query(clock.MonotonicNow() + kServerQueryTimeout, "SHOW GRANTS", {}, grants)) {
    report.Warn(kStep, "cannot read the login's rights (SHOW GRANTS): " + err.message());
    return;
  }
  const std::vector<std::string> beyond = PrivilegesBeyondSelect(grants.texts, config.Database.Name);
  if (beyond.empty()) {
    report.Ok(kStep, "rights: SELECT only on the four tables (SHOW GRANTS)");
    return;
  }
  report.Warn(kStep, fmt::format("rights: the login may do more than read the four tables: {} (SHOW GRANTS); a "
                                 "monitor needs only SELECT",
                                 fmt::join(beyond, ", ")));
}

// A replica that lags alerts records already fixed on its primary.
void CheckTopology(Clock& clock, Report& report) {
  ServerTopology topology;
  if (Error err = ReadServerTopology(*db, clock.MonotonicNow() + kServerQueryTimeout, &topology)) {
    report.Warn(kStep, "cannot read what kind of server this is: " + err.message());
    return;
  }
  if (topology.refuses_writes()) {
    report.Warn(kStep, fmt::format("{} ({})", kReadOnlyWarning, DescribeTopology(topology)));
  } else {
    report.Ok(kStep, "server: " + DescribeTopology(topology));
  }
}

}  // namespace

DatabaseFindings CheckDatabase(Clock& clock, Report& report) {
  DatabaseFindings found;
  const DatabaseSettings& settings = config.Database;
  if (Error err = connectDatabase(settings)) {
    report.Fail(kStep, err.message());
    return found;
  }
  found.connected = true;
  const std::string name = settings.Name.empty() ? "no default database" : "database " + settings.Name;
  report.Ok(kStep, fmt::format("connected to {} as {}, {}; server {}", JoinHostPort(settings.Host, settings.Port),
                               settings.User, name, EscapeControls(db->ServerVersion())));
  CheckRights(clock, report);
  // Several instances coordinate on the server's locks: whether they work
  // here, and what kind of server they live on. Else only what kind the
  // server is.
  if (config.Ha.Enabled) {
    ServerLockSessions sessions = LockSessionsOf(config);
    CheckLockFunctions(sessions, LockGroupOf(config), config.Ha, clock, report);
  } else {
    CheckTopology(clock, report);
  }

  // Discovery as at start-up; its warnings (unreadable times) are shown here.
  MemoryLog log(clock, ProcessZone());  // the records, shown from the outcome instead
  const ResetTimeQuery query = [](MonoTime deadline, std::vector<ResetTimeRow>* rows) {
    return QueryResetTimes(*db, deadline, rows);
  };
  std::vector<std::string> warnings;
  if (Error err = DiscoverResetTimes(clock, ProcessZone(), log.logger(), query, &found.reset_times, &warnings)) {
    report.Fail(kStep, "reset-time query: " + err.message());
  } else {
    found.reset_times_read = true;
    for (const std::string& warning : warnings) report.Warn(kStep, warning);
    const size_t n = found.reset_times.size();
    report.Ok(kStep, fmt::format("reset-time query: {} distinct reset time{}", n, n == 1 ? "" : "s"));
  }

  // A window that holds no instant: the query runs in full and finds nothing.
  const WallTime now = std::chrono::floor<std::chrono::minutes>(clock.Now());
  std::vector<BindAgent> none;
  if (Error err = QueryStuckAgents(*db, clock.MonotonicNow() + kStuckAgentQueryTimeout, now, now, &none)) {
    report.Fail(kStep, "stuck-agent query: " + err.message());
  } else {
    report.Ok(kStep, fmt::format("stuck-agent query: runs (on an empty window, within its {} deadline)",
                                 FormatDuration(kStuckAgentQueryTimeout)));
  }
  return found;
}

}  // namespace bam
