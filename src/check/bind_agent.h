// `BindAgent`: one row of the stuck-agent query, filled by column name. A
// plain value, copied freely; header-only so the alert can read it without
// depending on the check itself.
#pragma once

#include <cstdint>
#include <string>

#include "database/record.h"

namespace bam {

struct BindAgent {
  int64_t ID = 0;              // bind_agen_acc_serv.id, logged as bind_agent_id
  int64_t ServiceID = 0;
  int64_t AccidID = 0;
  std::string AgentID;         // an integer column read as its decimal digits; empty for NULL
  int64_t Status = 0;          // 4 or 8 in every row the check finds
  bool DailyReset = false;
  DateTimeValue DailyResetAt;  // the stored digits in the local zone; present in every row found
  std::string ServiceName;     // services.name
  std::string AccidSnid;       // acc_id.snid
  std::string AgentName;       // agents.name; empty without a matching agent
};

template <>
inline const RecordFields<BindAgent> kRecordFields<BindAgent> = {
    {"id", "ID", &BindAgent::ID},
    {"service_id", "ServiceID", &BindAgent::ServiceID},
    {"accid_id", "AccidID", &BindAgent::AccidID},
    {"agent_id", "AgentID", &BindAgent::AgentID},
    {"status", "Status", &BindAgent::Status},
    {"daily_reset", "DailyReset", &BindAgent::DailyReset},
    {"daily_reset_at", "DailyResetAt", &BindAgent::DailyResetAt},
    {"service_name", "ServiceName", &BindAgent::ServiceName},
    {"accid_snid", "AccidSnid", &BindAgent::AccidSnid},
    {"agent_name", "AgentName", &BindAgent::AgentName},
};

}  // namespace bam
