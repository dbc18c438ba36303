// The Prometheus exposition of the service's figures.
#include "watch/metrics.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::UtcAt;

// Checks the text that ServiceMetrics renders by feeding it hand-built check outcomes and
// comparing the exposition with literal strings. Outcome() builds each one with the same 1520 ms
// duration and 2 rate-limited replies, so a test states just the type, time, counts and query
// result. Each test constructs its own metrics object, records events on it and then calls
// Exposition() with the time of the next check, or with nothing when none is due. Times are fixed
// UTC values, which keeps the expected numbers independent of the real clock.
CheckOutcome Outcome(std::string_view checkType, WallTime now, size_t found, size_t sent, bool query_failed = false) {
  CheckOutcome o{now, checkType, query_failed, found, sent};
  o.duration = 1520ms;
  o.rate_limited = 2;
  return o;
}

TEST(ServiceMetricsTest, ExpositionAfterStartUpAndTwoChecks) {
  ServiceMetrics metrics("1.1.0", UtcAt(2025, 1, 31, 9, 0, 0));
  // This value must reach the scheduled_checks gauge unchanged, as 4 in the expected text below.
  metrics.Scheduled(4);
  const std::string before = metrics.Exposition(UtcAt(2025, 1, 31, 10, 4, 0));
  // The closing brace right after the label value matters: the checks_total samples go on with a
  // result label, so this pattern matches just the per-type gauges. Counters for the first check
  // may therefore already be present without failing this line.
  EXPECT_EQ(before.find("check=\"first\"}"), std::string::npos) << "no last-check gauge before a check";

  // The extra 250 ms shows that the timestamp keeps its milliseconds: 10:04:00.250 UTC must come
  // out as 1738317840.250. With nothing found and nothing sent the check counts as ok, so its
  // success gauge is 1.
  metrics.CheckRan(Outcome("First Check", UtcAt(2025, 1, 31, 10, 4, 0, 250ms), 0, 0));
  // Three records found but two alerts sent leaves 3 - 2 = 1 failed alert, so this check counts as
  // alerts_failed and its success gauge is 0. The rate-limited total adds up over both checks, 2 +
  // 2 = 4, while the gauges keep a separate value for each check type.
  metrics.CheckRan(Outcome("Second Check", UtcAt(2025, 1, 31, 10, 8, 0), 3, 2));
  metrics.HeartbeatFailed();
  // The whole text is compared, so the order of the metrics, the help wording, the three decimals
  // on times and durations and the final newline are all fixed here. A new or reworded metric has
  // to be added to this string as well. Results that have not occurred are still listed with 0.
  // The argument is one day after the first check: 1738317840 + 86400 = 1738404240.
  EXPECT_EQ(metrics.Exposition(UtcAt(2025, 2, 1, 10, 4, 0)),
            "# HELP bind_agent_monitor_build_info The version of bind-agent-monitor that runs.\n"
            "# TYPE bind_agent_monitor_build_info gauge\n"
            "bind_agent_monitor_build_info{version=\"1.1.0\"} 1\n"
            "# HELP bind_agent_monitor_start_time_seconds When the service started, in seconds since the Unix "
            "epoch.\n"
            "# TYPE bind_agent_monitor_start_time_seconds gauge\n"
            "bind_agent_monitor_start_time_seconds 1738314000.000\n"
            "# HELP bind_agent_monitor_scheduled_checks The checks scheduled per day.\n"
            "# TYPE bind_agent_monitor_scheduled_checks gauge\n"
            "bind_agent_monitor_scheduled_checks 4\n"
            "# HELP bind_agent_monitor_next_check_timestamp_seconds When the next check is due, in seconds since "
            "the Unix epoch.\n"
            "# TYPE bind_agent_monitor_next_check_timestamp_seconds gauge\n"
            "bind_agent_monitor_next_check_timestamp_seconds 1738404240.000\n"
            "# HELP bind_agent_monitor_last_check_timestamp_seconds When the last check of this type ran, in "
            "seconds since the Unix epoch.\n"
            "# TYPE bind_agent_monitor_last_check_timestamp_seconds gauge\n"
            "bind_agent_monitor_last_check_timestamp_seconds{check=\"first\"} 1738317840.250\n"
            "bind_agent_monitor_last_check_timestamp_seconds{check=\"second\"} 1738318080.000\n"
            "# HELP bind_agent_monitor_last_check_success Whether the last check of this type read the database "
            "and had every alert accepted (1) or not (0).\n"
            "# TYPE bind_agent_monitor_last_check_success gauge\n"
            "bind_agent_monitor_last_check_success{check=\"first\"} 1\n"
            "bind_agent_monitor_last_check_success{check=\"second\"} 0\n"
            "# HELP bind_agent_monitor_last_check_duration_seconds How long the last check of this type took, in "
            "seconds.\n"
            "# TYPE bind_agent_monitor_last_check_duration_seconds gauge\n"
            "bind_agent_monitor_last_check_duration_seconds{check=\"first\"} 1.520\n"
            "bind_agent_monitor_last_check_duration_seconds{check=\"second\"} 1.520\n"
            "# HELP bind_agent_monitor_last_check_stuck_records How many stuck records the last check of this type "
            "found.\n"
            "# TYPE bind_agent_monitor_last_check_stuck_records gauge\n"
            "bind_agent_monitor_last_check_stuck_records{check=\"first\"} 0\n"
            "bind_agent_monitor_last_check_stuck_records{check=\"second\"} 3\n"
            "# HELP bind_agent_monitor_checks_total Checks run since the service started, by check type and "
            "result.\n"
            "# TYPE bind_agent_monitor_checks_total counter\n"
            "bind_agent_monitor_checks_total{check=\"first\",result=\"ok\"} 1\n"
            "bind_agent_monitor_checks_total{check=\"first\",result=\"query_failed\"} 0\n"
            "bind_agent_monitor_checks_total{check=\"first\",result=\"alerts_failed\"} 0\n"
            "bind_agent_monitor_checks_total{check=\"second\",result=\"ok\"} 0\n"
            "bind_agent_monitor_checks_total{check=\"second\",result=\"query_failed\"} 0\n"
            "bind_agent_monitor_checks_total{check=\"second\",result=\"alerts_failed\"} 1\n"
            "# HELP bind_agent_monitor_alerts_sent_total Alerts Discord accepted since the service started.\n"
            "# TYPE bind_agent_monitor_alerts_sent_total counter\n"
            "bind_agent_monitor_alerts_sent_total 2\n"
            "# HELP bind_agent_monitor_alerts_failed_total Alerts that could not be delivered since the service "
            "started.\n"
            "# TYPE bind_agent_monitor_alerts_failed_total counter\n"
            "bind_agent_monitor_alerts_failed_total 1\n"
            "# HELP bind_agent_monitor_rate_limited_total Replies with status 429 since the service started.\n"
            "# TYPE bind_agent_monitor_rate_limited_total counter\n"
            "bind_agent_monitor_rate_limited_total 4\n"
            "# HELP bind_agent_monitor_heartbeat_failures_total Heartbeat pings that failed since the service "
            "started.\n"
            "# TYPE bind_agent_monitor_heartbeat_failures_total counter\n"
            "bind_agent_monitor_heartbeat_failures_total 1\n");
}

TEST(ServiceMetricsTest, AFailedQueryCountsAsSuchAndNoAlertIsCounted) {
  ServiceMetrics metrics("1.1.0", UtcAt(2025, 1, 31, 9, 0, 0));
  // Found and sent are both 0 here, the same as in a successful check without stuck records, so
  // just the last argument tells the two apart.
  metrics.CheckRan(Outcome("First Check", UtcAt(2025, 1, 31, 10, 4, 0), 0, 0, true));
  const std::string text = metrics.Exposition(std::nullopt);
  // The newline in the pattern pins the whole value; without it a count such as 10 would match
  // too.
  EXPECT_NE(text.find("bind_agent_monitor_checks_total{check=\"first\",result=\"query_failed\"} 1\n"),
            std::string::npos);
  // Equal found and sent counts are not enough for success: a failed query must force the gauge to
  // 0.
  EXPECT_NE(text.find("bind_agent_monitor_last_check_success{check=\"first\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("bind_agent_monitor_alerts_failed_total 0\n"), std::string::npos);
  // The leading newline and trailing space restrict the search to a sample line. In a HELP or TYPE
  // line the name follows other words on the same line, so such headers could stay without failing
  // this check.
  EXPECT_EQ(text.find("\nbind_agent_monitor_next_check_timestamp_seconds "), std::string::npos) << "no check is due";
}

}  // namespace
}  // namespace bam
