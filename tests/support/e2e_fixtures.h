// Bind-agent fixtures for end-to-end tests: a fixed set of service, account
// and agent names, bind-agent records written row by row, and runs of stuck
// records with an account each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/test_database.h"

namespace bam::testing {

// services 1 "Pulsa & Data", 2 "Games Ünlimited", 3 "Token PLN";
// acc_id 1 to 3 "SN-0001" to "SN-0003"; agents 1 "Agen Rina", 2 "Agen Budi".
// Ids 9 name no row in any of them.
bool InsertNames(TestDatabase& db);

// One bind_agen_acc_serv record. Texts are SQL literals ("NULL", or a quoted
// date-time made with Quote).
struct AgentRow {
  int64_t id;
  int service_id;
  int account_id;
  std::string agent_id;  // "NULL" or a number
  int status;
  std::string reset_at;  // daily_reset_at
  int daily_reset = 1;
  int aktif = 1;
  std::string deleted_at = "NULL";
};

bool InsertAgents(TestDatabase& db, const std::vector<AgentRow>& rows);

// What most scenarios start from: `db` was made, and now holds the names of
// InsertNames and the records `rows`. False once a step failed (which is
// reported already).
bool InsertNamesAndAgents(TestDatabase& db, const std::vector<AgentRow>& rows);

// `count` stuck records (status 4), ids and accounts from `first_id` on
// (account "SN-0001" for id 1), whose reset lies at `reset_at`.
bool InsertStuck(TestDatabase& db, int count, WallTime reset_at, int first_id = 1);

// The account of the record InsertStuck gave `id`: "SN-0007".
std::string StuckAccount(int id);

// 'text' as an SQL literal (the fixture texts hold no quotes).
std::string Quote(const std::string& text);

}  // namespace bam::testing
