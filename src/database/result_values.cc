/*
 * Turns what Connector/C delivers into ColumnValues by two routes. Plain text queries hand each
 * cell to TextValue, which parses the characters by column type. Prepared statements go through
 * PreparedRow: its constructor binds one slot per column, a fetch fills the slots, Truncated and
 * Grow deal with text that did not fit, and Value then reads a slot. Both routes share the type
 * tests and SetDateTime, so a column gets the same kind either way.
 */
#include "database/result_values.h"

#include <algorithm>
#include <charconv>

#include "base/text_escape.h"
#include "database/date_time_text.h"

namespace bam {
namespace {

bool IsIntegerType(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

// TIME is left out because it is a span, possibly negative or beyond 24 hours, and has no instant;
// both routes deliver it as text.
bool IsDateType(enum_field_types type) {
  return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE || type == MYSQL_TYPE_DATETIME ||
         type == MYSQL_TYPE_TIMESTAMP;
}

void SetDateTime(const WallDigits& digits, const Zone& zone, ColumnValue* value) {
  // The zero date has no instant: it reads as an absent date-time.
  if (digits.year == 0 && digits.month == 0 && digits.day == 0) {
    value->kind = ColumnValue::Kind::kNull;
    return;
  }
  value->kind = ColumnValue::Kind::kDateTime;
  value->digits = digits;
  value->date_time = zone.Instant(digits);
}

}  // namespace

std::vector<std::string> Labels(const MYSQL_FIELD* fields, unsigned count) {
  std::vector<std::string> labels;
  for (unsigned i = 0; i < count; ++i) labels.emplace_back(fields[i].name, fields[i].name_length);
  return labels;
}

Error TextValue(const MYSQL_FIELD& field, const char* data, unsigned long length, const Zone& zone,
                ColumnValue* value) {
  *value = ColumnValue{};
  // A null pointer is SQL NULL; an empty string has a pointer and length 0, and goes on to the
  // parsing below.
  if (data == nullptr) return Error();
  const std::string_view text(data, length);
  if (IsIntegerType(field.type)) {
    std::from_chars_result parsed{};
    if (field.flags & UNSIGNED_FLAG) {
      value->kind = ColumnValue::Kind::kUnsigned;
      parsed = std::from_chars(text.data(), text.data() + text.size(), value->unsigned_integer);
    } else {
      value->kind = ColumnValue::Kind::kInteger;
      parsed = std::from_chars(text.data(), text.data() + text.size(), value->integer);
    }
    // Both tests are needed: "12x" parses as 12 without an error but stops at the x, while an
    // out-of-range number is reported only in ec.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
      return Errorf(ErrorCode::kInvalidArgument, "malformed integer \"{}\"", EscapeControls(text));
    }
    return Error();
  }
  if (IsDateType(field.type)) {
    std::optional<WallDigits> digits = ParseDateTimeText(text);
    if (!digits) return Errorf(ErrorCode::kInvalidArgument, "malformed date-time \"{}\"", EscapeControls(text));
    SetDateTime(*digits, zone, value);
    return Error();
  }
  value->kind = ColumnValue::Kind::kText;
  value->text = text;
  return Error();
}

// The binds hold addresses inside slots_, so that vector must keep its size afterwards. `fields`
// is kept as a pointer and must outlive this object.
PreparedRow::PreparedRow(const MYSQL_FIELD* fields, unsigned count) : fields_(fields), slots_(count), binds_(count) {
  for (unsigned i = 0; i < count; ++i) {
    MYSQL_BIND& bind = binds_[i];
    Slot& slot = slots_[i];
    bind = MYSQL_BIND{};
    bind.length = &slot.length;
    bind.is_null = &slot.is_null;
    bind.error = &slot.error;
    const enum_field_types type = fields[i].type;
    if (IsIntegerType(type)) {
      // Every integer width is fetched as 64 bits, so one slot member serves them all.
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &slot.integer;
      bind.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    } else if (IsDateType(type) || type == MYSQL_TYPE_TIME) {
      bind.buffer_type = type == MYSQL_TYPE_TIME ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
      bind.buffer = &slot.time;
    } else {
      // max_length is 0 when the library has not computed it; the buffer then starts at one byte
      // and longer text shows up in Truncated.
      slot.text.resize(std::max<unsigned long>(fields[i].max_length, 1));
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = slot.text.data();
      bind.buffer_length = slot.text.size();
    }
  }
}

bool PreparedRow::Truncated(unsigned i) const {
  return binds_[i].buffer_type == MYSQL_TYPE_STRING && slots_[i].length > slots_[i].text.size();
}

// Resizing may move the buffer, so the old address is dead: the library needs the returned bind
// before it writes this column again.
MYSQL_BIND* PreparedRow::Grow(unsigned i) {
  Slot& slot = slots_[i];
  slot.text.resize(slot.length);
  binds_[i].buffer = slot.text.data();
  binds_[i].buffer_length = slot.text.size();
  return &binds_[i];
}

// The branches must match the constructor's, since the column type decides which slot member the
// fetch filled.
void PreparedRow::Value(unsigned i, const Zone& zone, ColumnValue* value) {
  const Slot& slot = slots_[i];
  *value = ColumnValue{};
  if (slot.is_null) return;
  const enum_field_types type = fields_[i].type;
  const MYSQL_TIME& t = slot.time;
  if (IsIntegerType(type)) {
    value->kind = binds_[i].is_unsigned ? ColumnValue::Kind::kUnsigned : ColumnValue::Kind::kInteger;
    value->integer = slot.integer;
    value->unsigned_integer = static_cast<uint64_t>(slot.integer);
  } else if (type == MYSQL_TYPE_TIME) {
    // Days are folded into hours: 1 day and 10 hours gives 34. The text is kept in the slot so
    // that it outlasts this call.
    slots_[i].time_text = FormatTimeValue(t.neg, t.hour + t.day * 24, t.minute, t.second, t.second_part,
                                          fields_[i].decimals);
    value->kind = ColumnValue::Kind::kText;
    value->text = slot.time_text;
  } else if (IsDateType(type)) {
    SetDateTime(WallDigits{static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
                           static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second),
                           static_cast<int64_t>(t.second_part)},
                zone, value);
  } else {
    value->kind = ColumnValue::Kind::kText;
    // The length is the value's full length, so it is capped at the buffer in case the column was
    // not grown.
    value->text = std::string_view(slot.text.data(), std::min<size_t>(slot.length, slot.text.size()));
  }
}

}  // namespace bam
