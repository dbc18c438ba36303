/*
 * Converts one result value at a time into a field of the wanted type, and decides which record
 * field each result column fills. Every conversion switches on the value's kind, and the boolean
 * one is built on the integer one. A value that does not fit gives an invalid-argument error,
 * which ScanError can wrap with the column's index and label.
 */
#include "database/scan.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/text_escape.h"
#include "database/date_time_text.h"

namespace bam {
namespace {

// `text` in double quotes, with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      AppendEscapedControl(static_cast<char>(c), &out);
    }
  }
  return out + "\"";
}

Error Unsupported(std::string_view from, std::string_view to) {
  return Errorf(ErrorCode::kInvalidArgument, "unsupported conversion from {} to {}", from, to);
}

std::string_view KindName(ColumnValue::Kind kind) {
  switch (kind) {
    case ColumnValue::Kind::kNull:
      return "NULL";
    case ColumnValue::Kind::kInteger:
    case ColumnValue::Kind::kUnsigned:
      return "integer";
    case ColumnValue::Kind::kText:
      return "text";
    case ColumnValue::Kind::kDateTime:
      return "date-time";
  }
  return "value";
}

}  // namespace

Error Scan(const ColumnValue& value, int64_t* field) {
  switch (value.kind) {
    case ColumnValue::Kind::kNull:
      *field = 0;
      return Error();
    case ColumnValue::Kind::kInteger:
      *field = value.integer;
      return Error();
    case ColumnValue::Kind::kUnsigned:
      // Compared as unsigned before the cast: 9223372036854775808 is one past the largest int64_t
      // and would come out negative if cast first.
      if (value.unsigned_integer > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Errorf(ErrorCode::kInvalidArgument, "converting {} to int64: value out of range",
                      value.unsigned_integer);
      }
      *field = static_cast<int64_t>(value.unsigned_integer);
      return Error();
    case ColumnValue::Kind::kText: {
      const char* end = value.text.data() + value.text.size();
      auto [ptr, ec] = std::from_chars(value.text.data(), end, *field);
      // Tested before the general check below, which would also catch an overflow but call it
      // invalid syntax.
      if (ec == std::errc::result_out_of_range) {
        return Errorf(ErrorCode::kInvalidArgument, "converting {} to int64: value out of range", Quote(value.text));
      }
      // The text must be a number from end to end: "12x" stops at the x with ptr short of end,
      // while empty text, a leading space or a plus sign fails at once.
      if (ec != std::errc() || ptr != end) {
        return Errorf(ErrorCode::kInvalidArgument, "converting {} to int64: invalid syntax", Quote(value.text));
      }
      return Error();
    }
    case ColumnValue::Kind::kDateTime:
      break;
  }
  return Unsupported(KindName(value.kind), "int64");
}

Error Scan(const ColumnValue& value, std::string* field) {
  switch (value.kind) {
    case ColumnValue::Kind::kNull:
      field->clear();
      return Error();
    case ColumnValue::Kind::kInteger:
      *field = std::to_string(value.integer);
      return Error();
    case ColumnValue::Kind::kUnsigned:
      *field = std::to_string(value.unsigned_integer);
      return Error();
    case ColumnValue::Kind::kText:
      field->assign(value.text);
      return Error();
    case ColumnValue::Kind::kDateTime: {
      // The stored digits, as the server would print them.
      *field = FormatWallDigits(value.digits);
      return Error();
    }
  }
  return Unsupported(KindName(value.kind), "text");
}

Error Scan(const ColumnValue& value, bool* field) {
  switch (value.kind) {
    case ColumnValue::Kind::kNull:
      *field = false;
      return Error();
    case ColumnValue::Kind::kInteger:
    case ColumnValue::Kind::kUnsigned:
    case ColumnValue::Kind::kText: {
      int64_t number = 0;
      // Reuses the integer conversion, so text counts by its number: "1" and "01" are true, "0" is
      // false, "2" and "true" are refused. The integer error is dropped for the bool message
      // below.
      if (Scan(value, &number).ok() && (number == 0 || number == 1)) {
        *field = number == 1;
        return Error();
      }
      std::string shown = value.kind == ColumnValue::Kind::kText ? Quote(value.text)
                          : value.kind == ColumnValue::Kind::kUnsigned ? std::to_string(value.unsigned_integer)
                                                                       : std::to_string(value.integer);
      return Errorf(ErrorCode::kInvalidArgument, "couldn't convert {} into type bool", shown);
    }
    case ColumnValue::Kind::kDateTime:
      break;
  }
  return Unsupported(KindName(value.kind), "bool");
}

// Text that looks like a date is refused, not parsed. The instant was worked out when the value
// was read, so no zone is needed here.
Error Scan(const ColumnValue& value, DateTimeValue* field) {
  switch (value.kind) {
    case ColumnValue::Kind::kNull:
      field->reset();
      return Error();
    case ColumnValue::Kind::kDateTime:
      *field = value.date_time;
      return Error();
    default:
      break;
  }
  return Unsupported(KindName(value.kind), "date-time");
}

Error ScanError(size_t index, std::string_view label, const Error& cause) {
  return Error::Wrap(fmt::format("sql: Scan error on column index {}, name {}", index, Quote(label)), cause);
}

// The result runs parallel to `labels`, and its entries index both `columns` and `names`, so those
// two must list the fields in the same order. Columns with equal labels get the same field;
// RecordReader scans both into it and the later one stays.
std::vector<int> MatchColumns(std::span<const std::string> labels, std::span<const std::string_view> columns,
                              std::span<const std::string_view> names) {
  std::vector<int> targets(labels.size(), -1);
  for (size_t i = 0; i < labels.size(); ++i) {
    for (size_t f = 0; f < columns.size(); ++f) {
      if (columns[f] == labels[i]) {
        targets[i] = static_cast<int>(f);
        break;
      }
    }
    // A column name outranks a field name: a label that is field 2's column name and field 0's own
    // name goes to field 2.
    if (targets[i] >= 0) continue;
    for (size_t f = 0; f < names.size(); ++f) {
      if (names[f] == labels[i]) {
        targets[i] = static_cast<int>(f);
        break;
      }
    }
  }
  return targets;
}

}  // namespace bam
