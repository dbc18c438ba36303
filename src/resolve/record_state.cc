/*
 * Builds the by-id query, reads its rows through the pool and turns one row into the reason its
 * record is no longer stuck. Placeholders and bound arguments both come from the same `ids`, so
 * their numbers match.
 */
#include "resolve/record_state.h"

#include <fmt/format.h>

namespace bam {

std::string RecordStateQuery(size_t count) {
  std::string marks = "?";
  for (size_t i = 1; i < count; ++i) marks += ", ?";
  return "SELECT id, status, aktif, daily_reset, deleted_at IS NOT NULL AS deleted FROM bind_agen_acc_serv"
         " WHERE id IN (" + marks + ")";
}

std::optional<std::string> ResolutionOf(const std::optional<RecordState>& state) {
  // The first match names the reason: a record both deleted and inactive reads "deleted".
  if (!state || state->Deleted != 0) return "deleted";
  if (state->Aktif != 1) return "inactive";
  if (state->DailyReset != 1) return "daily reset off";
  if (state->Status != 4 && state->Status != 8) return fmt::format("status {}", state->Status);
  return std::nullopt;
}

Error PoolRecordStates::Read(MonoTime deadline, std::span<const int64_t> ids, std::vector<RecordState>* rows) {
  const std::vector<QueryArgument> args(ids.begin(), ids.end());
  return pool_.QueryRows(deadline, RecordStateQuery(ids.size()), args, rows);
}

}  // namespace bam
