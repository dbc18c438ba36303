// How a record type is filled from result rows: each record type lists its
// fields, each with the column label that fills it, the field's own name and
// the member it sets. A column fills the field whose column name equals its
// label exactly, else the field whose own name does; other columns are
// dropped, and unfilled fields keep their zero value.
//
//   template <> inline const RecordFields<ResetTimeRow> kRecordFields<ResetTimeRow> = {
//       {"daily_reset_at", "DailyResetAt", &ResetTimeRow::DailyResetAt},
//   };
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"

namespace bam {

// A DATE, DATETIME or TIMESTAMP value: the stored wall-clock digits taken in
// the pool's local zone, or absent for NULL.
using DateTimeValue = std::optional<WallTime>;

template <class R>
struct Field {
  std::string_view column;  // the label that fills this field
  std::string_view name;    // the field's own name, matched when no column name is
  std::variant<int64_t R::*, std::string R::*, bool R::*, DateTimeValue R::*> member;
};

template <class R>
using RecordFields = std::vector<Field<R>>;

// Specialised once per record type, beside the record's definition.
template <class R>
extern const RecordFields<R> kRecordFields;

}  // namespace bam
