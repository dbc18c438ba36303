// The stuck-agent query over 1,000,000 bind-agent records (indexed on
// daily_reset_at) through Pool::QueryRows, beside the same query through the
// `mariadb` command-line client; and a query on a reused connection against
// one on a new connection. Needs the private server: run with
// BAM_MARIADB_DIR set after `tests/support/mariadb-server start DIR`.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "check/bind_agent.h"
#include "check/stuck_agents.h"
#include "database/date_time_text.h"
#include "database/pool.h"
#include "support/named_zone.h"
#include "support/test_database.h"

extern char** environ;

namespace bam {
namespace {

struct IdRow {
  int64_t Id = 0;
};

}  // namespace

template <>
inline const RecordFields<IdRow> kRecordFields<IdRow> = {{"id", "Id", &IdRow::Id}};

namespace {

using testing::TestDatabase;

constexpr int kRecords = 1000000;

// The scratch database with its million records, made once.
TestDatabase& Database() {
  static TestDatabase* tdb = [] {
    auto* made = new TestDatabase();
    if (!made->ok()) {
      std::fprintf(stderr, "no test database: is BAM_MARIADB_DIR set and the server running?\n");
      std::exit(1);
    }
    // Each minute of the day holds about 694 records, a fifth of them stuck.
    const bool filled = made->Exec(
        "INSERT INTO services SELECT seq, CONCAT('Service ', seq) FROM seq_1_to_50;"
        "INSERT INTO acc_id SELECT seq, CONCAT('snid-', seq) FROM seq_1_to_1000;"
        "INSERT INTO agents SELECT seq, CONCAT('Agent ', seq) FROM seq_1_to_500;"
        "INSERT INTO bind_agen_acc_serv (service_id, accid_id, agent_id, status, daily_reset, aktif, "
        "daily_reset_at) SELECT 1 + seq % 50, 1 + seq % 1000, IF(seq % 7 = 0, NULL, 1 + seq % 500), "
        "ELT(1 + seq % 10, 0, 0, 0, 0, 0, 0, 0, 0, 4, 8), 1, 1, "
        "TIMESTAMP('2025-01-31') + INTERVAL (seq % 86400) SECOND FROM seq_1_to_" +
        std::to_string(kRecords) + "; ANALYZE TABLE bind_agen_acc_serv");
    if (!filled) std::exit(1);
    return made;
  }();
  return *tdb;
}

// One minute of the records above, read as UTC wall-clock times.
const QueryArgument kWindow[] = {testing::UtcZone().Instant({2025, 1, 31, 10, 0, 0, 0}),
                                 testing::UtcZone().Instant({2025, 1, 31, 10, 1, 0, 0})};

MonoTime Deadline() { return SystemClock().MonotonicNow() + std::chrono::seconds(30); }

void StuckAgents(Pool& pool, benchmark::State& state) {
  std::vector<BindAgent> rows;
  if (Error err = pool.QueryRows(Deadline(), kStuckAgentQuery, kWindow, &rows)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  state.counters["rows"] = static_cast<double>(rows.size());
}

void BM_StuckAgentQuery_QueryRows(benchmark::State& state) {
  Pool pool(Database().Settings(), SystemClock(), testing::UtcZone());
  for (auto _ : state) StuckAgents(pool, state);
  state.counters["connections"] = pool.OpenConnections();
}
BENCHMARK(BM_StuckAgentQuery_QueryRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StuckAgentQuery_QueryRowsNewConnection(benchmark::State& state) {
  for (auto _ : state) {
    Pool pool(Database().Settings(), SystemClock(), testing::UtcZone());
    StuckAgents(pool, state);
  }
}
BENCHMARK(BM_StuckAgentQuery_QueryRowsNewConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs the `mariadb` client with `queries` on its standard input, output
// dropped; false when it fails.
bool RunClient(const std::string& queries) {
  const DatabaseSettings s = Database().Settings();
  const std::string port = "--port=" + std::to_string(s.Port);
  const std::string user = "--user=" + s.User;
  const std::string database = "--database=" + s.Name;
  const char* argv[] = {"mariadb", "--no-defaults", "--protocol=tcp", "--host=127.0.0.1", port.c_str(),
                        user.c_str(), database.c_str(), "--batch", nullptr};
  // The password goes through the environment, not the command line.
  setenv("MYSQL_PWD", s.Password.c_str(), 1);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "mariadb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  bool written = spawned == 0;
  for (size_t off = 0; written && off < queries.size();) {
    const ssize_t n = write(in[1], queries.data() + off, queries.size() - off);
    written = n > 0;
    off += n > 0 ? static_cast<size_t>(n) : 0;
  }
  close(in[1]);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string LiteralQuery() {
  std::string sql(kStuckAgentQuery);
  for (const QueryArgument& bound : kWindow) {
    std::string literal = FormatDateTimeArgument(std::get<WallTime>(bound), testing::UtcZone());
    literal.insert(literal.begin(), '\'');
    literal += '\'';
    sql.replace(sql.find('?'), 1, literal);
  }
  return sql + ";\n";
}

// One client process per query: a new connection each time, as a shell
// script would run it.
void BM_StuckAgentQuery_MariadbClientProcess(benchmark::State& state) {
  const std::string query = LiteralQuery();
  Database();
  for (auto _ : state) {
    if (!RunClient(query)) state.SkipWithError("the mariadb client failed");
  }
}
BENCHMARK(BM_StuckAgentQuery_MariadbClientProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// One client process running the query 50 times on its one connection; the
// time is per query.
void BM_StuckAgentQuery_MariadbClientSession(benchmark::State& state) {
  constexpr int kPerSession = 50;
  std::string queries;
  for (int i = 0; i < kPerSession; ++i) queries += LiteralQuery();
  Database();
  for (auto _ : state) {
    if (!RunClient(queries)) state.SkipWithError("the mariadb client failed");
  }
  // Seconds per query, shown with an SI prefix (2.1m is 2.1 ms).
  state.counters["per_query"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPerSession,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StuckAgentQuery_MariadbClientSession)->Unit(benchmark::kMillisecond)->UseRealTime();

void SelectOne(Pool& pool, benchmark::State& state) {
  std::vector<IdRow> rows;
  if (Error err = pool.QueryRows(Deadline(), "SELECT 1 AS id", {}, &rows)) state.SkipWithError(err.message().c_str());
}

void BM_SelectOne_ReusedConnection(benchmark::State& state) {
  Pool pool(Database().Settings(), SystemClock(), testing::UtcZone());
  for (auto _ : state) SelectOne(pool, state);
}
BENCHMARK(BM_SelectOne_ReusedConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SelectOne_NewConnection(benchmark::State& state) {
  for (auto _ : state) {
    Pool pool(Database().Settings(), SystemClock(), testing::UtcZone());
    SelectOne(pool, state);
  }
}
BENCHMARK(BM_SelectOne_NewConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace bam

BENCHMARK_MAIN();
