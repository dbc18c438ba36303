#include "support/e2e_fixtures.h"

namespace bam::testing {

bool InsertNames(TestDatabase& db) {
  return db.Exec(
      "INSERT INTO services (id, name) VALUES (1, 'Pulsa & Data'), (2, 'Games Ünlimited'), (3, 'Token PLN');"
      "INSERT INTO acc_id (id, snid) VALUES (1, 'SN-0001'), (2, 'SN-0002'), (3, 'SN-0003');"
      "INSERT INTO agents (id, name) VALUES (1, 'Agen Rina'), (2, 'Agen Budi')");
}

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

std::string Quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace bam::testing
