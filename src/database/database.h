// The process-wide connection pool `db` and `connectDatabase`, which opens
// it once during start-up.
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
// the life of the process. Every query of the process runs through its
// Pool::QueryRows.
extern Pool* db;

}  // namespace bam
