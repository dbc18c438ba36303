// Putting result values into record fields. The connection hands each row
// over as ColumnValues; RecordReader<R> matches the columns to R's fields
// (see record.h) and converts each value with the Scan functions, which hold
// all the conversion rules. Nothing here does I/O or keeps state between
// queries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/zone.h"
#include "database/record.h"

namespace bam {

// A value bound to one '?' of a prepared query: a date-time instant, sent as
// the local zone's wall-clock text, or an integer.
using QueryArgument = std::variant<WallTime, int64_t>;

// One result value as read from the server. DATE, DATETIME and TIMESTAMP
// arrive as kDateTime; TIME as kText in the server's form; integers as
// kInteger, or kUnsigned when they are unsigned; everything else as kText.
struct ColumnValue {
  enum class Kind { kNull, kInteger, kUnsigned, kText, kDateTime };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  std::string_view text;  // valid only while the row is being read
  WallDigits digits;      // kDateTime: the stored wall-clock reading
  WallTime date_time{};   // kDateTime: its instant in the connection's zone
};

// Each Scan sets `*field` from `value`, NULL giving the zero value, or
// returns why the value does not fit (the field is then unspecified).
Error Scan(const ColumnValue& value, int64_t* field);
Error Scan(const ColumnValue& value, std::string* field);
Error Scan(const ColumnValue& value, bool* field);  // only 0 and 1
Error Scan(const ColumnValue& value, DateTimeValue* field);

// "sql: Scan error on column index <index>, name "<label>": <cause>", the
// label quoted with its quotes, backslashes and control characters escaped.
Error ScanError(size_t index, std::string_view label, const Error& cause);

// Receives one query's result: the column labels once, then every row in
// the server's order. An error from either ends the query with that error.
class RowSink {
 public:
  virtual Error Columns(std::span<const std::string> labels) = 0;
  virtual Error Row(std::span<const ColumnValue> values) = 0;

 protected:
  ~RowSink() = default;
};

// A sink that takes a result and keeps nothing of it.
class DiscardRows final : public RowSink {
 public:
  Error Columns(std::span<const std::string>) override { return Error(); }
  Error Row(std::span<const ColumnValue>) override { return Error(); }
};

// Field index for each column label of `labels` (-1: the column is dropped),
// by the record's column names first, then its field names.
std::vector<int> MatchColumns(std::span<const std::string> labels, std::span<const std::string_view> columns,
                              std::span<const std::string_view> names);

// Fills records of type R, appended to *rows.
template <class R>
class RecordReader final : public RowSink {
 public:
  explicit RecordReader(std::vector<R>* rows) : rows_(rows) {}

  Error Columns(std::span<const std::string> labels) override {
    std::vector<std::string_view> columns, names;
    for (const Field<R>& field : kRecordFields<R>) {
      columns.push_back(field.column);
      names.push_back(field.name);
    }
    labels_.assign(labels.begin(), labels.end());
    targets_ = MatchColumns(labels, columns, names);
    return Error();
  }

  Error Row(std::span<const ColumnValue> values) override {
    R record{};
    for (size_t i = 0; i < values.size() && i < targets_.size(); ++i) {
      if (targets_[i] < 0) continue;
      Error err = std::visit([&](auto member) { return Scan(values[i], &(record.*member)); },
                             kRecordFields<R>[targets_[i]].member);
      if (err) return ScanError(i, labels_[i], err);
    }
    rows_->push_back(std::move(record));
    return Error();
  }

 private:
  std::vector<R>* rows_;
  std::vector<std::string> labels_;
  std::vector<int> targets_;
};

}  // namespace bam
