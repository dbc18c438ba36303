/*
 * Collects the service's figures in memory and renders them as Prometheus text on request.
 * Scheduled, CheckRan and HeartbeatFailed update the fields, and Exposition reads them; each takes
 * mu_ for its whole body, so a rendering never shows half of a run's update. The helpers above the
 * methods write the header lines and samples, and nothing here touches a file.
 */
#include "watch/metrics.h"

#include <fmt/format.h>

#include "check/check_job.h"

namespace bam {
namespace {

constexpr std::string_view kPrefix = "bind_agent_monitor_";
// Exposition prints the counts of these results only, so a result that CheckRan counts under
// another name would not appear in the output.
constexpr std::string_view kResults[] = {"ok", "query_failed", "alerts_failed"};

// "first" or "second": the label of a check type.
std::string CheckLabel(std::string_view checkType) {
  // Any type other than the second check's is labelled "first".
  return checkType == kSecondCheck.check_type ? "second" : "first";
}

std::string Seconds(WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The padding to three digits matters: 1700000000045 ms gives "1700000000.045", where an
  // unpadded remainder would read as .45.
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// "# HELP" and "# TYPE" of one family.
void Family(std::string* out, std::string_view name, std::string_view type, std::string_view help) {
  *out += fmt::format("# HELP {}{} {}\n# TYPE {}{} {}\n", kPrefix, name, help, kPrefix, name, type);
}

// One sample; `labels` are the sample's own ("check=\"first\""), after the
// instance's `monitor` label where there is one.
void Sample(std::string* out, std::string_view monitor, std::string_view name, std::string_view labels,
            std::string_view value) {
  // The comma is needed only when both parts are there: monitor="staging" and check="first" give
  // {monitor="staging",check="first"}. If one is empty, joining them yields the other, and if both
  // are, the sample gets no braces.
  const std::string all = monitor.empty() || labels.empty() ? fmt::format("{}{}", monitor, labels)
                                                            : fmt::format("{},{}", monitor, labels);
  *out += fmt::format("{}{}{} {}\n", kPrefix, name, all.empty() ? "" : "{" + all + "}", value);
}

}  // namespace

void ServiceMetrics::Scheduled(size_t checks_per_day) {
  std::lock_guard<std::mutex> hold(mu_);
  checks_per_day_ = checks_per_day;
}

void ServiceMetrics::CheckRan(const CheckOutcome& outcome) {
  std::lock_guard<std::mutex> hold(mu_);
  const std::string label = CheckLabel(outcome.check_type);
  // Replaces the previous run of the same label, so the gauges show the run reported last, while
  // the counters below add up over all reported runs.
  last_[label] = LastCheck{outcome.now, outcome.complete(), outcome.duration, outcome.found};
  // The failed query is tested first, so such a run is not counted as "alerts_failed".
  const std::string_view result = outcome.query_failed ? "query_failed" : outcome.complete() ? "ok" : "alerts_failed";
  ++checks_[{label, std::string(result)}];
  alerts_sent_ += outcome.sent;
  // Needs `sent` to be no greater than `found`, as the counter is unsigned. A run with 3 found and
  // 2 sent adds 2 to alerts_sent_ and 1 here.
  alerts_failed_ += outcome.found - outcome.sent;
  rate_limited_ += static_cast<uint64_t>(outcome.rate_limited);
}

void ServiceMetrics::HeartbeatFailed() {
  std::lock_guard<std::mutex> hold(mu_);
  ++heartbeat_failures_;
}

std::string ServiceMetrics::Exposition(std::optional<WallTime> next_check) const {
  std::lock_guard<std::mutex> hold(mu_);
  std::string out;
  const std::string monitor = instance_.empty() ? std::string() : fmt::format("monitor=\"{}\"", instance_);
  const auto sample = [&](std::string* into, std::string_view name, std::string_view labels, std::string_view value) {
    bam::Sample(into, monitor, name, labels, value);
  };
  Family(&out, "build_info", "gauge", "The version of bind-agent-monitor that runs.");
  // The value is a constant 1; the information is in the version label.
  sample(&out, "build_info", fmt::format("version=\"{}\"", version_), "1");
  Family(&out, "start_time_seconds", "gauge", "When the service started, in seconds since the Unix epoch.");
  sample(&out, "start_time_seconds", "", Seconds(started_));
  Family(&out, "scheduled_checks", "gauge", "The checks scheduled per day.");
  sample(&out, "scheduled_checks", "", std::to_string(checks_per_day_));
  Family(&out, "next_check_timestamp_seconds", "gauge", "When the next check is due, in seconds since the Unix epoch.");
  // Without a next check the family keeps its header lines but has no sample, rather than a
  // made-up time.
  if (next_check) sample(&out, "next_check_timestamp_seconds", "", Seconds(*next_check));

  // Writes one gauge family with a sample for each label in last_; `value` picks the figure out of
  // the LastCheck. Before the first run last_ is empty, and only the header lines come out.
  const auto per_check = [&](std::string_view name, std::string_view help, auto value) {
    Family(&out, name, "gauge", help);
    for (const auto& [label, last] : last_) sample(&out, name, fmt::format("check=\"{}\"", label), value(last));
  };
  per_check("last_check_timestamp_seconds", "When the last check of this type ran, in seconds since the Unix epoch.",
            [](const LastCheck& l) { return Seconds(l.at); });
  per_check("last_check_success",
            "Whether the last check of this type read the database and had every alert accepted (1) or not (0).",
            [](const LastCheck& l) { return std::string(l.success ? "1" : "0"); });
  per_check("last_check_duration_seconds", "How long the last check of this type took, in seconds.",
            [](const LastCheck& l) { return fmt::format("{:.3f}", std::chrono::duration<double>(l.duration).count()); });
  per_check("last_check_stuck_records", "How many stuck records the last check of this type found.",
            [](const LastCheck& l) { return std::to_string(l.stuck); });

  Family(&out, "checks_total", "counter", "Checks run since the service started, by check type and result.");
  // Goes through the fixed labels and results instead of checks_, so that all six series are there
  // from the first writing, at 0. Prometheus can then see a counter's first step from 0 to 1 as an
  // increase.
  for (const std::string_view label : {"first", "second"}) {
    for (const std::string_view result : kResults) {
      // Uses find because operator[] would insert the missing key, which a const method cannot do.
      const auto it = checks_.find({std::string(label), std::string(result)});
      sample(&out, "checks_total", fmt::format("check=\"{}\",result=\"{}\"", label, result),
             std::to_string(it == checks_.end() ? 0 : it->second));
    }
  }
  // For the counters without labels of their own; they too are printed while still 0.
  const auto counter = [&](std::string_view name, std::string_view help, uint64_t value) {
    Family(&out, name, "counter", help);
    sample(&out, name, "", std::to_string(value));
  };
  counter("alerts_sent_total", "Alerts Discord accepted since the service started.", alerts_sent_);
  counter("alerts_failed_total", "Alerts that could not be delivered since the service started.", alerts_failed_);
  counter("rate_limited_total", "Replies with status 429 since the service started.", rate_limited_);
  counter("heartbeat_failures_total", "Heartbeat pings that failed since the service started.", heartbeat_failures_);
  return out;
}

}  // namespace bam
