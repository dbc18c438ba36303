// The posts of one check run: one budget of transient-fault waits that its
// alerts and its check-failure notice share, a count of the 429 replies they
// meet, and the packing of its alerts: once Discord's rate limit would hold
// the next alert back, the run's remaining alerts go several to a message
// (as pack_when_limited allows), in query order, each record's embed as it
// would have been alone. Fills the posting collaborators of the run's
// CheckContext. One run's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/logger.h"
#include "base/zone.h"
#include "check/run.h"
#include "discord/settings.h"
#include "discord/webhook_client.h"

namespace bam {

struct DeliveryContext {
  Clock& clock;
  const Zone& zone;  // the zone the reset date-times were read in
  Logger& logger;
  const WebhookClient& client;
  const DiscordSettings& settings;  // notify_check_failures, pack_when_limited
  std::string host;                 // named in the check-failure notice
  // Takes the database login out of a query error before it leaves the service.
  std::function<std::string(std::string_view error)> redact;
};

// Posts one record's alert under `options`; sendDiscordAlert in production.
using OptionedAlert = std::function<Error(const BindAgent& agent, std::string_view checkType, int minutesAfterReset,
                                          const SendOptions& options)>;

class RunDelivery {
 public:
  // `ctx` and `alert` must outlive the delivery.
  RunDelivery(const DeliveryContext& ctx, OptionedAlert alert) : ctx_(ctx), alert_(std::move(alert)) {}
  RunDelivery(const RunDelivery&) = delete;
  RunDelivery& operator=(const RunDelivery&) = delete;

  // Sets `check`'s alert, notice (when notify_check_failures is on), plan and
  // packed alerts to post through this delivery; `check` must not outlive it.
  void Attach(CheckContext* check);
  // The 429 replies the run's posts met so far.
  int rate_limited() const { return rate_limited_; }

 private:
  size_t Plan(std::span<const BindAgent> rest, std::string_view checkType, int minutesAfterReset);

  const DeliveryContext& ctx_;
  const OptionedAlert alert_;
  RetryBudget budget_;
  int rate_limited_ = 0;
  const SendOptions options_{&budget_, std::nullopt, &rate_limited_};
  bool packing_ = false;
};

}  // namespace bam
