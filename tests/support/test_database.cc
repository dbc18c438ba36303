/*
 * Gives each test its own database on a running MariaDB server, with one administrator connection,
 * admin_, that carries every statement. The constructor finds the port in the server's folder,
 * connects, creates the database and loads the schema; when a step fails, admin_ ends up null and
 * the methods that send SQL send nothing. Exec and Query read every result of an accepted
 * statement through DrainResults, because the connection refuses a new statement while results are
 * unread. The destructor drops what was created before it closes the connection.
 */
#include "support/test_database.h"
#include "support/test_env.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <mysql.h>

namespace bam::testing {
namespace {

// A missing file and an empty one both give "", which callers read in their own way: no schema, no
// port, or no reason why the cluster is unavailable.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path SchemaPath() {
  return std::filesystem::path(RequiredEnv("BAM_SOURCE_DIR")) / "tests" / "support" / "schema.sql";
}

std::string ServerError(st_mysql* m) {
  return "Error " + std::to_string(mysql_errno(m)) + " (" + mysql_sqlstate(m) + "): " + mysql_error(m);
}

// Reads and frees every result of the statements just sent, so the
// connection is ready for the next ones.
bool DrainResults(st_mysql* m, std::string* error) {
  while (true) {
    // A null result means either a statement without rows, such as CREATE, or an error; only
    // mysql_errno tells them apart. For "DROP ...; CREATE ...; USE ..." no pass has rows to free,
    // and mysql_next_result gives 0, 0, then -1 for the end.
    if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
    if (mysql_errno(m) != 0) {
      *error = ServerError(m);
      return false;
    }
    int next = mysql_next_result(m);
    if (next < 0) return true;
    if (next > 0) {
      *error = ServerError(m);
      return false;
    }
  }
}

}  // namespace

MariaDbAccount TestAccount() { return {"bam_test", "bam-test-pw"}; }
MariaDbAccount EdAccount() { return {"bam_ed25519", "bam-ed25519-pw"}; }
MariaDbAccount AdminAccount() { return {"bam_admin", "bam-admin-pw"}; }

std::string MariaDbDir() { return RequiredEnv("BAM_MARIADB_DIR"); }
std::string GaleraDir() { return RequiredEnv("BAM_GALERA_DIR"); }
std::string SpareServerDir() { return RequiredEnv("BAM_SPARE_DIR"); }

std::string GaleraUnavailable() {
  std::string reason = ReadFile(std::filesystem::path(GaleraDir()) / "unavailable");
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  return reason;
}

int MariaDbPort(const std::string& server_dir) {
  std::string text = ReadFile(std::filesystem::path(server_dir) / "port");
  // atoi stops at the first non-digit, so "3307\n" gives 3307, and the empty text of a missing
  // file gives 0, which is reported below.
  int port = std::atoi(text.c_str());
  if (port <= 0) ADD_FAILURE() << "no MariaDB port in " << server_dir << "/port: is the server running?";
  return port;
}

TestDatabase::TestDatabase() : TestDatabase(MariaDbDir()) {}

TestDatabase::TestDatabase(const std::string& server_dir) {
  static std::atomic<int> counter{0};
  // The process id keeps test processes running side by side apart, the counter the objects within
  // one process: process 4242 gets bam_test_4242_0, then bam_test_4242_1. The name holds only
  // letters, digits and underscores, so the SQL below can quote it without escaping.
  name_ = "bam_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  port_ = MariaDbPort(server_dir);
  if (port_ == 0) return;

  std::string schema = ReadFile(SchemaPath());
  if (schema.empty()) {
    ADD_FAILURE() << "cannot read " << SchemaPath();
    return;
  }

  st_mysql* m = mysql_init(nullptr);
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  my_bool no = 0;
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &no);
  mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  MariaDbAccount admin = AdminAccount();
  // No default database is given because it does not exist yet; the USE below selects it. Without
  // CLIENT_MULTI_STATEMENTS the server would reject the schema and other texts that hold several
  // statements.
  if (!mysql_real_connect(m, "127.0.0.1", admin.User.c_str(), admin.Password.c_str(), nullptr,
                          static_cast<unsigned>(port_), nullptr, CLIENT_MULTI_STATEMENTS)) {
    ADD_FAILURE() << "connect to the test server on port " << port_ << ": " << ServerError(m);
    mysql_close(m);
    return;
  }
  // Exec works through admin_, so it must be set before the database is made. The failure path
  // sets it back to null, which makes ok() false and keeps the destructor from using a closed
  // connection. DROP DATABASE first clears what an earlier process with the same id may have left.
  admin_ = m;
  if (!Exec("DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ +
            "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE `" + name_ + "`") ||
      !Exec(schema)) {
    mysql_close(admin_);
    admin_ = nullptr;
  }
}

TestDatabase::~TestDatabase() {
  if (admin_ == nullptr) return;
  if (own_account_) Exec("DROP USER IF EXISTS '" + name_ + "'@'127.0.0.1'");
  Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  mysql_close(admin_);
}

DatabaseSettings TestDatabase::Settings() const { return Settings(TestAccount()); }

DatabaseSettings TestDatabase::Settings(const MariaDbAccount& account) const {
  return DatabaseSettings{"127.0.0.1", port_, account.User, account.Password, name_};
}

// An error in the first statement comes from mysql_real_query, one in a later statement from
// DrainResults. The server stops at the statement that fails; those before it have already run.
bool TestDatabase::Exec(std::string_view sql) {
  if (admin_ == nullptr) {
    ADD_FAILURE() << "no test database for: " << sql;
    return false;
  }
  std::string error;
  if (mysql_real_query(admin_, sql.data(), sql.size()) != 0) {
    error = ServerError(admin_);
  } else if (DrainResults(admin_, &error)) {
    return true;
  }
  ADD_FAILURE() << error << "\n  in: " << sql;
  return false;
}

// Returns the rows of the first result only; later results are read and dropped. A failure also
// gives an empty vector, so only the reported test failure sets it apart from a query without
// rows.
std::vector<TestDatabase::Row> TestDatabase::Query(std::string_view sql) {
  std::vector<Row> rows;
  if (admin_ == nullptr) {
    ADD_FAILURE() << "no test database for: " << sql;
    return rows;
  }
  if (mysql_real_query(admin_, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << ServerError(admin_) << "\n  in: " << sql;
    return rows;
  }
  if (MYSQL_RES* res = mysql_store_result(admin_)) {
    unsigned int columns = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // The lengths belong to the row just fetched, so they are read again for each one. Building
      // the string from pointer and length keeps values that contain zero bytes whole.
      unsigned long* lengths = mysql_fetch_lengths(res);
      Row& out = rows.emplace_back();
      for (unsigned int i = 0; i < columns; ++i) {
        if (row[i] == nullptr) {
          out.emplace_back(std::nullopt);
        } else {
          out.emplace_back(std::string(row[i], lengths[i]));
        }
      }
    }
    mysql_free_result(res);
  }
  std::string error;
  if (!DrainResults(admin_, &error)) ADD_FAILURE() << error << "\n  in: " << sql;
  return rows;
}

std::vector<int64_t> TestDatabase::ConnectionIds(std::string_view user) {
  std::vector<int64_t> ids;
  if (admin_ == nullptr) return ids;
  // Escaping can double each byte and adds a terminating zero: for the three bytes a'b the buffer
  // has 7 bytes, the escaped text takes 4, and resize cuts the string to that.
  std::string escaped(user.size() * 2 + 1, '\0');
  escaped.resize(mysql_real_escape_string(admin_, escaped.data(), user.data(), user.size()));
  for (const Row& row : Query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + escaped +
                              "' AND ID <> CONNECTION_ID() ORDER BY ID")) {
    ids.push_back(std::stoll(row.at(0).value_or("0")));
  }
  return ids;
}

int TestDatabase::KillConnectionsOf(std::string_view user) {
  std::vector<int64_t> ids = ConnectionIds(user);
  int killed = 0;
  for (int64_t id : ids) {
    // A connection may end by itself meanwhile: only count what was killed.
    std::string sql = "KILL CONNECTION " + std::to_string(id);
    // Sent directly rather than through Exec, which would report a test failure for a connection
    // that has already gone. KILL returns no rows, so there is nothing to drain.
    if (mysql_real_query(admin_, sql.data(), sql.size()) == 0) ++killed;
  }
  // KILL only marks a connection; the server removes it a little later, hence the polling. A
  // client that reconnects as the same user during the wait is seen here too and can hold the loop
  // until the 5 s are over.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ConnectionIds(user).empty()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "connections of " << user << " still open 5 s after KILL";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return killed;
}

bool TestDatabase::HasEdAccount() {
  if (admin_ == nullptr) return false;
  return !Query("SELECT 1 FROM mysql.user WHERE User = 'bam_ed25519'").empty();
}

MariaDbAccount TestDatabase::OwnAccount() {
  MariaDbAccount account{name_, name_ + "-pw"};
  // own_account_ becomes true only when Exec succeeds, so a failed creation is tried again on the
  // next call. The destructor relies on the flag and on the same user and host to drop the
  // account.
  if (!own_account_ && admin_ != nullptr) {
    own_account_ = Exec("CREATE USER '" + account.User + "'@'127.0.0.1' IDENTIFIED BY '" + account.Password +
                        "'; GRANT SELECT ON `" + name_ + "`.* TO '" + account.User + "'@'127.0.0.1'");
  }
  return account;
}

}  // namespace bam::testing
