// Steps for end-to-end tests of several service instances that share the
// checks (`ha`): who delivered which record (by sender name), the [HA]
// records of one check, the first of several processes to write a record,
// and the server's general log read for one login. Each step is for one
// thread at a time; failures are test failures.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/e2e_service.h"
#include "support/test_database.h"
#include "support/tls_receiver.h"

namespace bam::testing {

// One alert as the receiver got it: who sent it (the body's username), for
// which record (its account); empty where the body names none.
struct Delivery {
  std::string sender;
  std::string account;
};

std::vector<Delivery> Deliveries(const TlsReceiver& receiver);

// Deliveries per account, of `sender` only when it is given.
std::map<std::string, int> PerAccount(const std::vector<Delivery>& deliveries, const std::string& sender = "");

// "SN-0001 2, SN-0002 1" for printing.
std::string Figures(const std::map<std::string, int>& per_account);

// The records tagged [HA].
std::vector<std::string> HaRecords(ServiceProcess& service);

// The [HA] records of the check `label` ("First Check for reset_at=10:00")
// with the tag and the label taken off ("running as connection 42");
// warnings keep their mark ("⚠️ lock lost (...); ...").
std::vector<std::string> CheckParts(ServiceProcess& service, const std::string& label);

// The number that follows `before` in the first of `parts` that holds it.
std::optional<long> NumberAfter(const std::vector<std::string>& parts, const std::string& before);

// Which of `services` (null entries skipped) is the first to write `needle`,
// by `by`; each is looked at in turn for a few milliseconds, so the moment
// is known to about that.
std::optional<size_t> FirstToWrite(const std::vector<ServiceProcess*>& services, const std::string& needle,
                                   WallTime by);

// Turns the server's general log on (into the table mysql.general_log) and
// restores the server's settings on destruction. The log is global: while it
// is on, the server records every login's statements; a test reads those of
// its own login.
class GeneralLog {
 public:
  explicit GeneralLog(TestDatabase& db);
  ~GeneralLog();
  GeneralLog(const GeneralLog&) = delete;
  GeneralLog& operator=(const GeneralLog&) = delete;

  bool ok() const { return ok_ && !since_.empty(); }

  // The texts (queries, prepared statements, logins) `user` sent since the
  // log was turned on; with `text`, those whose upper-case form holds it.
  // Both are plain names: one holding a quote or a backslash is a failure.
  std::vector<std::string> Statements(const std::string& user, const std::string& text = "");

 private:
  TestDatabase& db_;
  bool ok_ = false;
  bool was_on_ = true;
  bool changed_output_ = false;
  std::string output_;
  std::string since_;
};

}  // namespace bam::testing
