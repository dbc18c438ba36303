// The process-wide connection pool `db` (see pool.h, with `queryRows`) and
// `connectDatabase`, which opens it once during start-up.
//
// The error texts are the database's own: "context deadline exceeded",
// "Error %d (%s): %s", "invalid connection", the connect error, and
// "sql: Scan error on column index %d, name %q: %w". They never hold the
// password.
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

}  // namespace bam
