/*
 * Supplies one fixed SQL text and sends it to the pool with two bound times. The caller alone
 * picks the window, and the pool reads the rows and reports errors.
 */
#include "check/stuck_agents.h"

#include <array>

namespace bam {

// There is no ORDER BY, so callers can't count on any row order.
const std::string_view kStuckAgentQuery =
    "SELECT bind_agen_acc_serv.id, bind_agen_acc_serv.service_id, bind_agen_acc_serv.accid_id,"
    " bind_agen_acc_serv.agent_id, bind_agen_acc_serv.status, bind_agen_acc_serv.daily_reset,"
    " bind_agen_acc_serv.daily_reset_at, services.name as service_name, acc_id.snid as accid_snid,"
    " agents.name as agent_name"
    " FROM bind_agen_acc_serv"
    " JOIN services ON services.id = bind_agen_acc_serv.service_id"
    " JOIN acc_id ON acc_id.id = bind_agen_acc_serv.accid_id"
    " LEFT JOIN agents ON agents.id = bind_agen_acc_serv.agent_id"
    " WHERE bind_agen_acc_serv.daily_reset = 1"
    " AND bind_agen_acc_serv.aktif = 1"
    " AND bind_agen_acc_serv.status IN (4, 8)"
    " AND bind_agen_acc_serv.deleted_at IS NULL"
    " AND bind_agen_acc_serv.daily_reset_at >= ?"
    " AND bind_agen_acc_serv.daily_reset_at < ?";

Error QueryStuckAgents(Pool& pool, MonoTime deadline, WallTime window_start, WallTime window_end,
                       std::vector<BindAgent>* rows) {
  // Bound by position: the start feeds the >= test, the end the < test. Adjoining windows thus
  // share no record, and equal bounds match none.
  const std::array<QueryArgument, 2> args = {window_start, window_end};
  return pool.QueryRows(deadline, kStuckAgentQuery, args, rows);
}

}  // namespace bam
