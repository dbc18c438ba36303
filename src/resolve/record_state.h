// The state of alerted records, read again by their ids, and whether each
// is fixed: a record is resolved once it is no longer stuck, because its
// status is no longer 4 or 8, it is inactive, its daily reset is off, or it
// is deleted. One query for any number of records; safe to run from several
// threads on one pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "database/pool.h"
#include "database/record.h"

namespace bam {

// One row of the query: the columns that make a record stuck.
struct RecordState {
  int64_t ID = 0;
  int64_t Status = 0;
  int64_t Aktif = 0;       // 1: active
  int64_t DailyReset = 0;  // 1: takes part in the daily reset
  int64_t Deleted = 0;     // 1: deleted_at is set
};

template <>
inline const RecordFields<RecordState> kRecordFields<RecordState> = {
    {"id", "ID", &RecordState::ID},
    {"status", "Status", &RecordState::Status},
    {"aktif", "Aktif", &RecordState::Aktif},
    {"daily_reset", "DailyReset", &RecordState::DailyReset},
    {"deleted", "Deleted", &RecordState::Deleted},
};

// The query for `count` ids (at least 1): "SELECT id, status, aktif,
// daily_reset, deleted_at IS NOT NULL AS deleted FROM bind_agen_acc_serv
// WHERE id IN (?, ...)", the ids bound as integers.
std::string RecordStateQuery(size_t count);

// Why the record of `state` (none: no row has its id) is no longer stuck:
// "deleted", "inactive", "daily reset off" or "status 0"; none while it is.
std::optional<std::string> ResolutionOf(const std::optional<RecordState>& state);

// Where the records are read again: the pool in production.
class RecordStateSource {
 public:
  virtual ~RecordStateSource() = default;
  // The rows of the records `ids` (not empty) that exist, bounded by `deadline`.
  virtual Error Read(MonoTime deadline, std::span<const int64_t> ids, std::vector<RecordState>* rows) = 0;
};

// Reads on `pool`, which must outlive it. Errors are the pool's own.
class PoolRecordStates final : public RecordStateSource {
 public:
  explicit PoolRecordStates(Pool& pool) : pool_(pool) {}
  Error Read(MonoTime deadline, std::span<const int64_t> ids, std::vector<RecordState>* rows) override;

 private:
  Pool& pool_;
};

}  // namespace bam
