// The posts of one check run, its CheckDelivery in production: every alert
// and the check-failure notice go through the process's webhook client, with
// one budget of transient-fault waits that they share and a count of the 429
// replies they meet. While Discord's rate limit has room each record is a
// message of its own; from the first alert the limit would hold back, the
// run's remaining alerts go several to a message (as pack_when_limited
// allows), in query order, each record's embed as it would have been alone.
// Where `discord.mention` names whom to ping, the run's first message of
// alerts and its check-failure notice carry it as their text. One run's
// thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/logger.h"
#include "base/zone.h"
#include "check/alert_tracker.h"
#include "check/run.h"
#include "database/settings.h"
#include "discord/alert.h"
#include "discord/webhook_client.h"
#include "http/retry_budget.h"

namespace bam {

struct PostingContext {
  Clock& clock;
  const Zone& zone;  // the zone the reset date-times were read in
  Logger& logger;
  // Posts every message; its settings say whether to pack alerts, to send
  // the check-failure notice and whom to mention.
  const WebhookClient& client;
  std::string host;                // named in the check-failure notice
  const DatabaseSettings& login;   // taken out of a query error before it leaves the service
  // Told of every message of alerts, where the channel is to show fixed
  // records; none: nobody keeps them. `reset_minute` is the run's window.
  AlertTracker* tracker = nullptr;
  WallTime reset_minute = {};
};

// What the alert shows of the check's row.
AlertRecord AlertRecordOf(const BindAgent& agent);

class RunPosts final : public CheckDelivery {
 public:
  // `ctx` must outlive the posts.
  explicit RunPosts(const PostingContext& ctx);
  RunPosts(const RunPosts&) = delete;
  RunPosts& operator=(const RunPosts&) = delete;

  size_t NextMessageSize(std::span<const BindAgent> rest, std::string_view checkType, int minutesAfterReset) override;
  void SendAlerts(std::span<const BindAgent> agents, std::string_view checkType, int minutesAfterReset,
                  const AgentOutcome& done) override;
  // Posts the check-failure notice, unless notify_check_failures is off.
  void QueryFailed(std::string_view checkType, WallTime window_start, WallTime window_end, const Error& err) override;

  // The 429 replies the run's posts met so far.
  int rate_limited() const { return rate_limited_; }

 private:
  // What the run's messages carry: the mention, until it went out once.
  MessageOptions NextMessage() const;
  size_t ReserveUnits() const;

  const PostingContext& ctx_;
  RetryBudget budget_;
  int rate_limited_ = 0;
  ClientPoster poster_;
  bool packing_ = false;
  bool mentioned_ = false;
};

}  // namespace bam
