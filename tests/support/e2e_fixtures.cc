/*
 * Fills the test database through SQL text: fixed names, bind-agent rows given one by one, or a
 * generated range of stuck records. InsertNamesAndAgents chains the first two, while InsertStuck
 * adds the service and agent names it needs itself.
 */
#include "support/e2e_fixtures.h"

#include <cstdio>

#include "support/e2e_service.h"

namespace bam::testing {

bool InsertNames(TestDatabase& db) {
  return db.Exec(
      "INSERT INTO services (id, name) VALUES (1, 'Pulsa & Data'), (2, 'Games Ünlimited'), (3, 'Token PLN');"
      "INSERT INTO acc_id (id, snid) VALUES (1, 'SN-0001'), (2, 'SN-0002'), (3, 'SN-0003');"
      "INSERT INTO agents (id, name) VALUES (1, 'Agen Rina'), (2, 'Agen Budi')");
}

// `rows` must not be empty, or the statement would end after VALUES. The text fields go in
// unquoted, so a date-time has to come from Quote.
bool InsertAgents(TestDatabase& db, const std::vector<AgentRow>& rows) {
  std::string sql =
      "INSERT INTO bind_agen_acc_serv (id, service_id, accid_id, agent_id, status, daily_reset, aktif, "
      "daily_reset_at, deleted_at) VALUES ";
  for (size_t i = 0; i < rows.size(); ++i) {
    const AgentRow& r = rows[i];
    sql += (i == 0 ? "(" : ", (") + std::to_string(r.id) + ", " + std::to_string(r.service_id) + ", " +
           std::to_string(r.account_id) + ", " + r.agent_id + ", " + std::to_string(r.status) + ", " +
           std::to_string(r.daily_reset) + ", " + std::to_string(r.aktif) + ", " + r.reset_at + ", " + r.deleted_at +
           ")";
  }
  return db.Exec(sql);
}

bool InsertNamesAndAgents(TestDatabase& db, const std::vector<AgentRow>& rows) {
  return db.ok() && InsertNames(db) && InsertAgents(db, rows);
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

bool InsertStuck(TestDatabase& db, int count, WallTime reset_at, int first_id) {
  // Names a table of MariaDB's sequence engine, which yields one row per number: first_id 7 and
  // count 3 give seq_7_to_9.
  const std::string seq = "seq_" + std::to_string(first_id) + "_to_" + std::to_string(first_id + count - 1);
  return db.Exec("INSERT IGNORE INTO services (id, name) VALUES (1, 'Pulsa & Data')") &&
         db.Exec("INSERT IGNORE INTO agents (id, name) VALUES (1, 'Agen Rina')") &&
         db.Exec("INSERT INTO acc_id (id, snid) SELECT seq, CONCAT('SN-', LPAD(seq, 4, '0')) FROM " + seq) &&
         db.Exec("INSERT INTO bind_agen_acc_serv (id, service_id, accid_id, agent_id, status, daily_reset, aktif,"
                 " daily_reset_at) SELECT seq, 1, seq, 1, 4, 1, 1, '" +
                 SqlDateTime(reset_at) + "' FROM " + seq);
}

std::string StuckAccount(int id) {
  char snid[16];
  // Must give the same text as the LPAD in InsertStuck. They agree up to id 9999; beyond that LPAD
  // cuts to four characters and %04d does not.
  std::snprintf(snid, sizeof snid, "SN-%04d", id);
  return snid;
}

}  // namespace bam::testing
