// The process-wide connection pool `db` and the read query `queryRows`.
// The pool is safe for concurrent use: each query holds one connection from
// its start until its rows are read, and the pool opens as many connections
// as are needed, keeping at most 2 idle. Every query is bounded by its
// deadline, from waiting for a connection to reading the last row.
//
// The error texts are the database's own: "context deadline exceeded",
// "Error %d (%s): %s", "invalid connection", the connect error, and
// "sql: Scan error on column index %d, name %q: %w". They never hold the
// password.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "database/record.h"
#include "database/settings.h"

namespace bam {

// Defined by the database layer: see pool.h.
class Pool;

// The process-wide pool; null until connectDatabase succeeds, then set for
// the life of the process.
extern Pool* db;

// Opens `db` with `settings`, asks the server for its version and pings it.
// Errors are returned without a prefix.
Error connectDatabase(const DatabaseSettings& settings);

}  // namespace bam
