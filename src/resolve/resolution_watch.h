// The resolution watch: what the channel shows once an alerted record is
// fixed (`discord.resolved`). It keeps, in memory only, every record a check
// alerted and, where the alerts are edited, each message that holds its
// embed and the embed's place. The second check of a reset minute reads the
// records the first check alerted again (one query by id); after it, the
// records still stuck are read again every 5 minutes for
// `discord.resolve_watch`, one query per read for every watched record of
// the process. A record found fixed is marked: with `edit`, each message
// holding its embed is edited (that embed turned green, the message's other
// embeds unchanged), and a message Discord no longer has, or no longer lets
// be edited, falls back to a post; with `post`, one silent green embed per
// record, packed like alerts when the bucket is tight. Nothing is read while
// nothing is watched: the thread then waits without waking. A restart
// forgets it all. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "base/zone.h"
#include "check/alert_tracker.h"
#include "discord/settings.h"
#include "discord/webhook_client.h"
#include "resolve/record_state.h"

namespace bam {

// How often the records still stuck after the second check are read again.
inline constexpr std::chrono::minutes kResolveReadInterval{5};
// How long a reset minute's alerts are kept for a second check that does
// not come (another instance ran it), beyond its due time and the watch.
inline constexpr std::chrono::minutes kSecondCheckGrace{30};
// The bound of one read of the records.
inline constexpr std::chrono::seconds kRecordStateQueryTimeout{30};

struct ResolveContext {
  Clock& clock;
  const Zone& zone;  // the zone the reset date-times were read in
  Logger& logger;
  const WebhookClient& client;  // every edit and post
  RecordStateSource& source;
};

class ResolutionWatch final : public AlertTracker {
 public:
  // `mode` is kEdit or kPost; `watch` how long after the second check the
  // records still stuck are read again (0: the second check only). `ctx`
  // must outlive the watch.
  ResolutionWatch(const ResolveContext& ctx, ResolvedMode mode, std::chrono::seconds watch);
  // Stop.
  ~ResolutionWatch() override;
  ResolutionWatch(const ResolutionWatch&) = delete;
  ResolutionWatch& operator=(const ResolutionWatch&) = delete;

  bool EditsAlerts() const override { return mode_ == ResolvedMode::kEdit; }
  void Alerted(const CheckJob& check, WallTime reset_minute, std::span<const BindAgent> agents,
               const SentMessage& message) override;
  // After a second check: reads the first check's records again, marks
  // those fixed, and watches the rest (on the calling thread).
  void CheckEnded(const CheckJob& check, WallTime reset_minute) override;

  // No read and no mark begins after (a stop of the service: the alerts not
  // yet marked stay red); waits for the read under way. Idempotent.
  void Stop();

 private:
  // A message of alerts as it was last sent.
  struct Message {
    std::string id;
    std::string check_type;
    std::vector<DiscordEmbed> embeds;
  };
  struct Place {
    std::shared_ptr<Message> message;
    size_t index;
  };
  struct Record {
    AlertRecord alert;
    bool first = false;   // alerted by the first check
    bool second = false;  // alerted by the second check
    std::vector<Place> places;
  };
  // The alerts of one reset minute.
  struct Watch {
    std::map<int64_t, Record> records;  // the records not yet fixed
    size_t alerted = 0;                 // records alerted in all
    bool second_done = false;           // the second check ran here
    WallTime next_read{};               // once second_done
    WallTime ends{};
  };
  // One fixed record, taken out of its watch.
  struct Fixed {
    Record record;
    std::string reason;
  };

  void Loop();
  // Reads every watched record again when a read is due, marks the fixed
  // ones, and ends the watches whose time is up. Holds reading_.
  void ReadDue();
  // Reads `ids` again and takes the fixed ones out of their watches; an
  // error is logged and the records stay watched. Caller holds reading_.
  std::vector<Fixed> ReadAgain(const std::vector<std::pair<WallTime, int64_t>>& ids);
  // Tells the channel of `fixed`, found at `at`. Caller holds reading_.
  void Mark(std::vector<Fixed> fixed, WallTime at);
  void PostResolved(const std::vector<Fixed>& fixed, WallTime at);
  // Writes the end of `watch` and forgets it; the caller holds mu_.
  // Returns the watch after it.
  std::map<WallTime, Watch>::iterator EndLocked(std::map<WallTime, Watch>::iterator watch);
  std::optional<WallTime> NextWakeLocked() const;

  const ResolveContext& ctx_;
  const ResolvedMode mode_;
  const std::chrono::seconds watch_;
  std::mutex reading_;  // one read and its marks at a time
  std::mutex mu_;       // guards what follows
  std::condition_variable changed_;
  std::map<WallTime, Watch> watches_;  // by reset minute
  bool stopping_ = false;
  std::thread loop_;
};

}  // namespace bam
