// The step printer of bind-agent-monitor-check: one line per finding,
//   "ok   STEP: TEXT", "warn STEP: TEXT" or "FAIL STEP: TEXT",
// each written and flushed at once, so that a slow step shows what came
// before it. A TEXT that spans lines (a configuration fault list) continues
// on its own lines, as the service's log record does. Remembers whether any
// line was a FAIL. One thread.
#pragma once

#include <cstdio>
#include <string_view>

namespace bam {

class Report {
 public:
  // Writes to `out` (not owned).
  explicit Report(std::FILE* out) : out_(out) {}

  void Ok(std::string_view step, std::string_view text) { Line("ok", step, text); }
  void Warn(std::string_view step, std::string_view text) { Line("warn", step, text); }
  void Fail(std::string_view step, std::string_view text) {
    failed_ = true;
    Line("FAIL", step, text);
  }

  bool failed() const { return failed_; }

 private:
  void Line(std::string_view mark, std::string_view step, std::string_view text);

  std::FILE* out_;
  bool failed_ = false;
};

}  // namespace bam
