/*
 * Parses a clock time in one pass from left to right. A shared position moves over digits and
 * separators, and the first mismatch ends the parse with an error. Ranges are checked only once
 * the whole text has the right shape.
 */
#include "schedule/time_of_day.h"

namespace bam {
namespace {

// Reads the run of digits at `pos` (moving past it) into `value`; returns
// how many digits there were.
size_t ReadDigits(std::string_view text, size_t* pos, int* value) {
  size_t count = 0;
  *value = 0;
  while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') {
    // Digits past the ninth are counted but not added, so a long fraction cannot overflow the int.
    if (count < 9) *value = *value * 10 + (text[*pos] - '0');
    ++*pos;
    ++count;
  }
  return count;
}

Error Invalid(std::string_view what) { return Error::New(std::string(what), ErrorCode::kInvalidArgument); }

}  // namespace

Error ParseTimeOfDay(std::string_view text, TimeOfDay* out) {
  size_t pos = 0;
  TimeOfDay t;
  const size_t hour_digits = ReadDigits(text, &pos, &t.hour);
  if (hour_digits < 1 || hour_digits > 2) return Invalid("expected an hour of one or two digits");
  // The length test comes first, so "7" fails here without a read past its end.
  if (pos >= text.size() || text[pos++] != ':') return Invalid("expected ':' after the hour");
  if (ReadDigits(text, &pos, &t.minute) != 2) return Invalid("expected a minute of two digits");
  if (pos >= text.size() || text[pos++] != ':') return Invalid("expected ':' after the minute");
  if (ReadDigits(text, &pos, &t.second) != 2) return Invalid("expected a second of two digits");
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    int fraction = 0;
    // "10:00:00." stops here with no digits.
    if (ReadDigits(text, &pos, &fraction) == 0) return Invalid("expected digits after the decimal mark");
  }
  if (pos != text.size()) return Invalid("extra text after the seconds");
  // No lower bounds are needed: a minus sign is not a digit and has already failed.
  if (t.hour >= 24) return Invalid("hour out of range");
  if (t.minute >= 60) return Invalid("minute out of range");
  if (t.second >= 60) return Invalid("second out of range");
  *out = t;
  return {};
}

}  // namespace bam
