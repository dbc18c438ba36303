/*
 * Turns five text fields into bit masks and finds the next matching minute by walking the
 * calendar. Parse splits the text at whitespace, each field at commas and each element at slash
 * and hyphen, then sets one bit per permitted value. Next steps through days, lets DayMatches
 * reject the unsuitable ones, and looks at hours and minutes only on the others.
 */
#include "base/cron_expression.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace bam {
namespace {

struct Bounds {
  int min;
  int max;
};

constexpr Bounds kMinute{0, 59};
constexpr Bounds kHour{0, 23};
constexpr Bounds kDayOfMonth{1, 31};
constexpr Bounds kMonth{1, 12};
constexpr Bounds kDayOfWeek{0, 7};

// Ten years and a leap day or three: enough for a 29 February that only
// recurs every eight years across a century.
constexpr int kSearchDays = 3660;

// Empty parts are kept: "1,,2" gives "1", "" and "2", and empty text gives one empty part. Callers
// can therefore read element 0 unchecked, and ParseInt turns the empty part into an error.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find_first_of(separators, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::string_view part : Split(text, " \t\n\r\v\f")) {
    if (!part.empty()) fields.push_back(part);
  }
  return fields;
}

Error ParseInt(std::string_view text, int* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return Errorf(ErrorCode::kInvalidArgument, "failed to parse int from {}: invalid syntax", text);
  }
  // Nine digits make at most 999999999, which fits an int, so the loop below cannot overflow.
  // Leading zeros count towards the nine.
  if (text.size() > 9) {
    return Errorf(ErrorCode::kInvalidArgument, "failed to parse int from {}: value out of range", text);
  }
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  *out = value;
  return {};
}

// One list element: "*", "n" or "a-b", optionally followed by "/step".
Error ParseRange(std::string_view expr, Bounds bounds, uint64_t* bits) {
  const std::vector<std::string_view> range_and_step = Split(expr, "/");
  if (range_and_step.size() > 2) return Errorf(ErrorCode::kInvalidArgument, "too many slashes: {}", expr);

  int start = bounds.min;
  int end = bounds.max;
  bool single = false;
  if (range_and_step[0] != "*") {
    const std::vector<std::string_view> low_and_high = Split(range_and_step[0], "-");
    if (low_and_high.size() > 2) return Errorf(ErrorCode::kInvalidArgument, "too many hyphens: {}", expr);
    if (Error err = ParseInt(low_and_high[0], &start)) return err;
    single = low_and_high.size() == 1;
    end = start;
    if (!single) {
      if (Error err = ParseInt(low_and_high[1], &end)) return err;
    }
  }

  int step = 1;
  if (range_and_step.size() == 2) {
    if (Error err = ParseInt(range_and_step[1], &step)) return err;
    if (step == 0) {
      return Errorf(ErrorCode::kInvalidArgument, "step of range should be a positive number: {}", expr);
    }
    if (single) end = bounds.max;  // "5/20": from 5 to the maximum
  }

  if (start < bounds.min) {
    return Errorf(ErrorCode::kInvalidArgument, "beginning of range ({}) below minimum ({}): {}", start,
                  bounds.min, expr);
  }
  if (end > bounds.max) {
    return Errorf(ErrorCode::kInvalidArgument, "end of range ({}) above maximum ({}): {}", end, bounds.max,
                  expr);
  }
  if (start > end) {
    return Errorf(ErrorCode::kInvalidArgument, "beginning of range ({}) beyond end of range ({}): {}", start,
                  end, expr);
  }
  // "10-40/10" sets bits 10, 20, 30 and 40. The checks above keep the shift within 0 to 59, inside
  // the 64-bit mask, and even the largest step cannot overflow `value`.
  for (int value = start; value <= end; value += step) *bits |= uint64_t{1} << value;
  return {};
}

Error ParseField(std::string_view field, Bounds bounds, uint64_t* bits) {
  *bits = 0;
  // The elements are OR-ed into one mask, so duplicates and overlaps such as "1-5,3" do no harm.
  for (std::string_view expr : Split(field, ",")) {
    if (Error err = ParseRange(expr, bounds, bits)) return err;
  }
  return {};
}

bool Has(uint64_t bits, unsigned n) { return (bits >> n) & 1; }

}  // namespace

Error CronExpression::Parse(std::string_view text, CronExpression* out) {
  const std::vector<std::string_view> fields = Fields(text);
  if (fields.empty()) return Error::New("empty spec string", ErrorCode::kInvalidArgument);
  if (fields.size() != 5) {
    return Errorf(ErrorCode::kInvalidArgument, "expected exactly 5 fields, found {}: [{}]", fields.size(),
                  fmt::join(fields, " "));
  }

  uint64_t minutes = 0, hours = 0, days = 0, months = 0, weekdays = 0;
  if (Error err = ParseField(fields[0], kMinute, &minutes)) return err;
  if (Error err = ParseField(fields[1], kHour, &hours)) return err;
  if (Error err = ParseField(fields[2], kDayOfMonth, &days)) return err;
  if (Error err = ParseField(fields[3], kMonth, &months)) return err;
  if (Error err = ParseField(fields[4], kDayOfWeek, &weekdays)) return err;
  // DayMatches asks for weekdays 0 to 6, so bit 7 has to move to bit 0: "5-7" becomes bits 0, 5
  // and 6.
  if (Has(weekdays, 7)) weekdays = (weekdays | 1) & ~(uint64_t{1} << 7);  // 7 is Sunday too

  // Nothing is stored until all five fields have parsed. The casts lose no bits, as the highest
  // one in use is 31, for day 31.
  out->minutes_ = minutes;
  out->hours_ = static_cast<uint32_t>(hours);
  out->days_ = static_cast<uint32_t>(days);
  out->months_ = static_cast<uint32_t>(months);
  out->weekdays_ = static_cast<uint32_t>(weekdays);
  out->any_day_ = fields[2] == "*";
  out->any_weekday_ = fields[4] == "*";
  return {};
}

bool CronExpression::DayMatches(std::chrono::sys_days day) const {
  const std::chrono::year_month_day date{day};
  if (!Has(months_, static_cast<unsigned>(date.month()))) return false;
  const bool day_of_month = Has(days_, static_cast<unsigned>(date.day()));
  const bool day_of_week = Has(weekdays_, std::chrono::weekday{day}.c_encoding());
  // A "*" field has all its bits set, so the "and" leaves the decision to the other field. With
  // both restricted, "0 0 13 * 5" matches each 13th and each Friday.
  if (any_day_ || any_weekday_) return day_of_month && day_of_week;
  return day_of_month || day_of_week;
}

std::optional<WallTime> CronExpression::Next(WallTime after) const {
  using namespace std::chrono;
  // Rounding down and adding a minute makes the result strictly later: 10:05:00 and 10:05:59 both
  // start the search at 10:06.
  const sys_time<minutes> first = floor<minutes>(after) + minutes(1);
  sys_days day = floor<days>(first);
  int from = static_cast<int>((first - day).count());
  // Only the first day starts partway through; the loop header resets `from` to 0 for later days,
  // also after `continue`.
  for (int i = 0; i < kSearchDays; ++i, day += days(1), from = 0) {
    if (!DayMatches(day)) continue;
    for (int minute = from; minute < 24 * 60; ++minute) {
      if (!Has(hours_, static_cast<unsigned>(minute / 60))) {
        // At 09:20, minute 560, an unmatched hour sets `minute` to 599, and the loop's increment
        // then gives 600, which is 10:00.
        minute = minute / 60 * 60 + 59;  // skip the rest of this hour
        continue;
      }
      if (Has(minutes_, static_cast<unsigned>(minute % 60))) {
        return time_point_cast<WallTime::duration>(day + minutes(minute));
      }
    }
  }
  return std::nullopt;
}

}  // namespace bam
