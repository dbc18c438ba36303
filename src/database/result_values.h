// Result values as Connector/C hands them over, turned into ColumnValues:
// text-protocol values typed by their column, and the buffers a prepared
// statement's rows are fetched into. No I/O: the connection fetches, this
// converts.
#pragma once

#include <string>
#include <vector>

#include <mysql.h>

#include "base/error.h"
#include "base/zone.h"
#include "database/scan.h"

namespace bam {

// The labels of a result's columns.
std::vector<std::string> Labels(const MYSQL_FIELD* fields, unsigned count);

// A value of the text protocol (`data` null for NULL), typed by its column:
// integers by their sign flag, dates and times as wall-clock digits of
// `zone` (the zero date as NULL), everything else as text. A malformed
// integer or date-time is an error that quotes it, control characters escaped.
Error TextValue(const MYSQL_FIELD& field, const char* data, unsigned long length, const Zone& zone,
                ColumnValue* value);

// The result buffers of one prepared statement's row: one MYSQL_BIND per
// column, each bound to storage of its own (integers as LONGLONG, dates as
// MYSQL_TIME, TIME as MYSQL_TIME, everything else as text of the column's
// longest value). `fields` must outlive the row.
class PreparedRow {
 public:
  PreparedRow(const MYSQL_FIELD* fields, unsigned count);
  PreparedRow(const PreparedRow&) = delete;
  PreparedRow& operator=(const PreparedRow&) = delete;

  // For mysql_stmt_bind_result; null when there are no columns.
  MYSQL_BIND* binds() { return binds_.empty() ? nullptr : binds_.data(); }
  // Whether column `i`'s text was longer than its buffer at the last fetch.
  bool Truncated(unsigned i) const;
  // Makes column `i`'s buffer large enough for its value; returns its bind,
  // for mysql_stmt_fetch_column (then bind the row again).
  MYSQL_BIND* Grow(unsigned i);
  // Column `i`'s value after a fetch; text is valid until the next fetch.
  void Value(unsigned i, const Zone& zone, ColumnValue* value);

 private:
  struct Slot {
    MYSQL_TIME time{};
    int64_t integer = 0;
    std::vector<char> text;
    std::string time_text;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  const MYSQL_FIELD* fields_;
  std::vector<Slot> slots_;
  std::vector<MYSQL_BIND> binds_;
};

}  // namespace bam
