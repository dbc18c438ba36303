// What kind of server the service reads from and locks on: a read-only one
// (a replica), a Galera node, a Group Replication member. Several instances
// exclude each other only while they all lock on one server, and a replica
// that lags reports records that were fixed on its primary, so start-up and
// the check command say what they find. Every statement here runs for a
// login with only SELECT; a variable the server does not have (error 1193)
// means "not this topology".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "database/pool.h"
#include "database/scan.h"

namespace bam {

struct ServerTopology {
  bool read_only = false;                // @@read_only
  std::optional<bool> super_read_only;   // @@super_read_only, where the server has it
  std::optional<bool> wsrep_on;          // @@wsrep_on, where the server has it
  std::optional<int64_t> cluster_size;   // the status variable wsrep_cluster_size, read when wsrep is on
  std::string replication_group;         // @@group_replication_group_name; empty when none runs

  bool galera() const { return wsrep_on == true; }
  bool group_replication() const { return !replication_group.empty(); }
  // read_only, or super_read_only where there is one.
  bool refuses_writes() const { return read_only || super_read_only == true; }
};

// The one statement-at-a-time session the topology is read on (a pool, a
// lock session's connection).
class StatementRunner {
 public:
  virtual Error Run(MonoTime deadline, std::string_view sql, RowSink& sink) = 0;

 protected:
  ~StatementRunner() = default;
};

// Reads the topology with at most five statements, each bounded by
// `deadline`. An error of a statement other than 1193 is returned as it came.
Error ReadServerTopology(StatementRunner& session, MonoTime deadline, ServerTopology* out);
// The same on one of `pool`'s connections.
Error ReadServerTopology(Pool& pool, MonoTime deadline, ServerTopology* out);

// "read-only (read_only=ON)" or "read-write", then the cluster ("a node of a
// Galera cluster of 3 nodes") or group ("a member of Group Replication group
// NAME") where there is one, else "a single server"; names escaped.
std::string DescribeTopology(const ServerTopology& topology);

// "a node of a Galera cluster of N nodes" ("of unknown size" when the status
// variable could not be read). Only for a topology with galera().
std::string DescribeGaleraNode(const ServerTopology& topology);

// The warning for a server that refuses writes: "the server is read-only (a
// replica?): a replica that lags alerts records that were already fixed".
inline constexpr std::string_view kReadOnlyWarning =
    "the server is read-only (a replica?): a replica that lags alerts records that were already fixed";

}  // namespace bam
