// The process-wide connection pool `db`, `connectDatabase`, which opens it
// once during start-up, and `queryRows` on it.
//
// The error texts are the database's own: "context deadline exceeded",
// "Error <number> (<SQLSTATE>): <message>", "invalid connection", the connect
// error, and "sql: Scan error on column index <i>, name "<label>": <cause>".
// They never hold the password.
#pragma once

#include "base/error.h"
#include "database/pool.h"
#include "database/record.h"
#include "database/settings.h"

namespace bam {

// Opens `db` with `settings` on the system clock and the process's local
// zone, asks the server for its version and pings it. On failure `db` stays
// null. Errors are returned without a prefix.
Error connectDatabase(const DatabaseSettings& settings);

// The process-wide pool; null until connectDatabase succeeds, then set for
// the life of the process.
extern Pool* db;

// Pool::QueryRows on `db`.
template <class R>
Error queryRows(MonoTime deadline, std::string_view sql, std::span<const WallTime> args, std::vector<R>* out) {
  return db->QueryRows(deadline, sql, args, out);
}

}  // namespace bam
