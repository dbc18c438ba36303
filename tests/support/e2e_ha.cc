/*
 * Reads what several service instances did from three sources: the bodies a receiver got, the [HA]
 * records the processes wrote, and the server's general log. Deliveries feeds PerAccount and
 * Figures, and CheckParts feeds NumberAfter. GeneralLog changes global server settings for its
 * lifetime, so it must be destroyed while its database object still lives.
 */
#include "support/e2e_ha.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "support/e2e_records.h"
#include "support/e2e_steps.h"

namespace bam::testing {

using namespace std::chrono_literals;

// Matches the raw JSON, so a sender name comes out in its escaped form. A body without either
// field still gives an entry, which keeps the count equal to the number of requests.
std::vector<Delivery> Deliveries(const TlsReceiver& receiver) {
  static const std::regex sender(R"re("username":"([^"]*)")re");
  static const std::regex account(R"(\*\*Account:\*\* (SN-[0-9]{4}))");
  std::vector<Delivery> out;
  for (const ReceivedRequest& r : receiver.Requests()) {
    std::smatch s;
    std::smatch a;
    std::regex_search(r.body, s, sender);
    std::regex_search(r.body, a, account);
    out.push_back({s.empty() ? "" : s[1].str(), a.empty() ? "" : a[1].str()});
  }
  return out;
}

std::map<std::string, int> PerAccount(const std::vector<Delivery>& deliveries, const std::string& sender) {
  std::map<std::string, int> out;
  for (const Delivery& d : deliveries) {
    if (sender.empty() || d.sender == sender) ++out[d.account];
  }
  return out;
}

std::string Figures(const std::map<std::string, int>& per_account) {
  std::string out;
  for (const auto& [account, n] : per_account) out += (out.empty() ? "" : ", ") + account + " " + std::to_string(n);
  return out;
}

std::vector<std::string> HaRecords(ServiceProcess& service) { return StartingWith(service.Records(), "[HA] "); }

// With label "First Check for reset_at=10:00", the record "[HA] First Check for reset_at=10:00:
// running as connection 42" gives "running as connection 42".
std::vector<std::string> CheckParts(ServiceProcess& service, const std::string& label) {
  const std::string plain = "[HA] " + label + ": ";
  const std::string warning = "[HA] \u26a0\ufe0f " + label + ": ";
  std::vector<std::string> out;
  for (const std::string& r : HaRecords(service)) {
    if (r.rfind(plain, 0) == 0) out.push_back(r.substr(plain.size()));
    if (r.rfind(warning, 0) == 0) out.push_back("\u26a0\ufe0f " + r.substr(warning.size()));
  }
  return out;
}

// With `before` as "connection ", "running as connection 42" gives 42. Text that holds `before`
// but no number after it gives 0, not an empty result.
std::optional<long> NumberAfter(const std::vector<std::string>& parts, const std::string& before) {
  for (const std::string& p : parts) {
    const size_t at = p.find(before);
    if (at != std::string::npos) return std::strtol(p.c_str() + at + before.size(), nullptr, 10);
  }
  return std::nullopt;
}

std::optional<size_t> FirstToWrite(const std::vector<ServiceProcess*>& services, const std::string& needle,
                                   WallTime by) {
  // One round takes up to 5 ms per service, and the lower index wins when two have written the
  // text. A deadline already past returns none without looking.
  while (Until(by) > 0ms) {
    for (size_t i = 0; i < services.size(); ++i) {
      if (services[i] != nullptr && services[i]->process().WaitForOutput(needle, 5ms)) return i;
    }
  }
  return std::nullopt;
}

GeneralLog::GeneralLog(TestDatabase& db) : db_(db) {
  const std::vector<TestDatabase::Row> rows = db_.Query("SELECT @@global.general_log, @@global.log_output");
  // Returning here leaves was_on_ true and changed_output_ false, so the destructor changes
  // nothing.
  if (rows.size() != 1 || rows[0].size() != 2 || !rows[0][0] || !rows[0][1]) {
    ADD_FAILURE() << "the server's general log settings cannot be read";
    return;
  }
  was_on_ = *rows[0][0] == "1";
  output_ = *rows[0][1];
  ok_ = true;
  if (output_.find("TABLE") == std::string::npos) {
    // Keeps the present outputs and adds the table: FILE becomes FILE,TABLE. NONE is replaced,
    // since it would override the others.
    ok_ = db_.Exec("SET GLOBAL log_output = '" + (output_ == "NONE" ? std::string("TABLE") : output_ + ",TABLE") +
                   "'");
    changed_output_ = ok_;
  }
  if (ok_ && !was_on_) ok_ = db_.Exec("SET GLOBAL general_log = ON");
  // The start comes from the server's clock, the one that stamps event_time. If it can't be read,
  // since_ stays empty and ok() is false.
  const std::vector<TestDatabase::Row> now = db_.Query("SELECT NOW(6)");
  if (now.size() == 1 && now[0].size() == 1 && now[0][0]) since_ = *now[0][0];
}

GeneralLog::~GeneralLog() {
  if (!was_on_) db_.Exec("SET GLOBAL general_log = OFF");
  if (changed_output_) db_.Exec("SET GLOBAL log_output = '" + output_ + "'");
}

std::vector<std::string> GeneralLog::Statements(const std::string& user, const std::string& text) {
  // Both texts are spliced into SQL literals below, where a quote or backslash would change the
  // statement.
  if ((user + text).find_first_of("'\\") != std::string::npos) {
    ADD_FAILURE() << "not a plain name: " << user << " " << text;
    return {};
  }
  const std::string argument = "CONVERT(argument USING utf8mb4)";
  std::string sql = "SELECT " + argument + " FROM mysql.general_log WHERE event_time >= '" + since_ +
                    "' AND LOCATE('[" + user + "]', user_host) > 0";
  // Only the logged statement is upper-cased here, so `text` should be passed in upper case.
  if (!text.empty()) sql += " AND LOCATE('" + text + "', UPPER(" + argument + ")) > 0";
  std::vector<std::string> out;
  for (const TestDatabase::Row& row : db_.Query(sql)) out.push_back(row.empty() || !row[0] ? "NULL" : *row[0]);
  return out;
}

}  // namespace bam::testing
