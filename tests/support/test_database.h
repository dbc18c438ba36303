// A scratch database on the private MariaDB server that tests/support/
// mariadb-server runs (its folder in $BAM_MARIADB_DIR), on the one-node
// Galera cluster of tests/support/galera-server ($BAM_GALERA_DIR), or on the
// spare server ($BAM_SPARE_DIR); all three have the same accounts. Each
// TestDatabase creates a uniquely named database holding the bind-agent
// tables of tests/support/schema.sql and drops it on destruction. Fixtures
// run through the administrator account; the code under test logs in with
// TestAccount() (read rights only) or EdAccount(). Failures are reported as
// test failures (ADD_FAILURE) and leave ok() false. One thread at a time per
// object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/settings.h"

struct st_mysql;

namespace bam::testing {

struct MariaDbAccount {
  std::string User;
  std::string Password;
};

// mysql_native_password, SELECT on every scratch database.
MariaDbAccount TestAccount();
// client_ed25519, SELECT on every scratch database; present only when the
// server could load the plugin (see HasEdAccount).
MariaDbAccount EdAccount();
// Every right on the server; for fixtures.
MariaDbAccount AdminAccount();

// The folders of the private MariaDB server ($BAM_MARIADB_DIR), of the
// one-node Galera cluster ($BAM_GALERA_DIR), and of the spare server
// ($BAM_SPARE_DIR) that only tests changing global settings use.
std::string MariaDbDir();
std::string GaleraDir();
std::string SpareServerDir();

// Why the Galera cluster could not start on this machine, as galera-server
// wrote it to $BAM_GALERA_DIR/unavailable; empty when the cluster runs. A
// test that needs the cluster skips with this text.
std::string GaleraUnavailable();

// The TCP port of the server in `server_dir`, read from its file `port`; 0
// (with a test failure) when it is not running.
int MariaDbPort(const std::string& server_dir = MariaDbDir());

class TestDatabase {
 public:
  // On the private MariaDB server.
  TestDatabase();
  // On the server whose folder is `server_dir`, as GaleraDir().
  explicit TestDatabase(const std::string& server_dir);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // False when the database could not be made; the failure is already reported.
  bool ok() const { return admin_ != nullptr; }
  const std::string& name() const { return name_; }
  int port() const { return port_; }

  // Settings for this database on 127.0.0.1 with `account` (TestAccount() when omitted).
  DatabaseSettings Settings() const;
  DatabaseSettings Settings(const MariaDbAccount& account) const;

  // Runs one or more statements (separated by ';') as the administrator, with
  // this database as the default one. Returns false and reports a test
  // failure when the server refuses one.
  bool Exec(std::string_view sql);
  // The rows of one query, every value as text and NULL as std::nullopt.
  using Row = std::vector<std::optional<std::string>>;
  std::vector<Row> Query(std::string_view sql);
  // The ids of the server's connections logged in as `user`, the helper's own excluded.
  std::vector<int64_t> ConnectionIds(std::string_view user);
  // Kills every connection of `user` and waits (up to 5 s) until the server
  // has dropped them. Returns how many were killed.
  int KillConnectionsOf(std::string_view user);

  // Whether the server has the ed25519 account.
  bool HasEdAccount();

  // An account of this database alone (mysql_native_password, SELECT on it),
  // made on first use and dropped with the database: for tests that count or
  // kill the connections of their own account while other tests run.
  MariaDbAccount OwnAccount();

 private:
  st_mysql* admin_ = nullptr;
  int port_ = 0;
  std::string name_;
  bool own_account_ = false;
};

}  // namespace bam::testing
