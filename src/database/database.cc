/*
 * Opens a pool and publishes it in `db` only on success; nothing here frees it.
 */
#include "database/database.h"

#include <memory>

namespace bam {

Pool* db = nullptr;

Error connectDatabase(const DatabaseSettings& settings) {
  auto pool = std::make_unique<Pool>(settings, SystemClock(), ProcessZone());
  if (Error err = pool->Open()) return err;
  db = pool.release();
  return Error();
}

}  // namespace bam
