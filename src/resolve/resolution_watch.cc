/*
 * Keeps alerted records per reset minute and tells the channel when a new read shows one is no
 * longer stuck. Alerted fills a watch, CheckEnded does the first read on the caller's thread and
 * sets the times of the later ones, and the loop thread carries those out through ReadDue. Both
 * paths go through ReadAgain and Mark, and on to PostResolved where a post is needed. reading_ is
 * taken before mu_ and held over a whole read and its marks; mu_ is released around queries and
 * sends, so Alerted can add records meanwhile.
 */
#include "resolve/resolution_watch.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text_escape.h"
#include "base/time_format.h"
#include "check/run_posts.h"
#include "discord/discord_limits.h"
#include "discord/resolved.h"
#include "http/retry_budget.h"

namespace bam {
namespace {

// "First Check", "Second Check" or "First Check and Second Check".
std::string AlertedBy(bool first, bool second) {
  if (first && second) return fmt::format("{} and {}", kFirstCheck.check_type, kSecondCheck.check_type);
  return std::string(second ? kSecondCheck.check_type : kFirstCheck.check_type);
}

bool IsSecondCheck(const CheckJob& check) { return check.offset_minutes == kSecondCheck.offset_minutes; }

}  // namespace

// loop_ is the last member declared, so the thread starts only after the mutexes, changed_,
// watches_ and stopping_ that Loop uses exist. It must stay last.
ResolutionWatch::ResolutionWatch(const ResolveContext& ctx, ResolvedMode mode, std::chrono::seconds watch)
    : ctx_(ctx), mode_(mode), watch_(watch), loop_([this] { Loop(); }) {}

ResolutionWatch::~ResolutionWatch() { Stop(); }

void ResolutionWatch::Stop() {
  {
    // Setting the flag under mu_ keeps Loop from missing it between its test and its wait. The
    // join comes after the lock is released, because Loop needs mu_ to finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void ResolutionWatch::Alerted(const CheckJob& check, WallTime reset_minute, std::span<const BindAgent> agents,
                              const SentMessage& message) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    auto [it, fresh] = watches_.try_emplace(reset_minute);
    Watch& watch = it->second;
    // Kept until its second check is due, and watched, unless that check
    // ran here first.
    if (fresh) watch.ends = reset_minute + std::chrono::minutes(kSecondCheck.offset_minutes) + watch_ + kSecondCheckGrace;
    std::shared_ptr<Message> shared;
    // Without a message id there is nothing to edit: `shared` stays null, the records get no
    // place, and Mark posts their resolution instead.
    if (!message.id.empty()) {
      shared = std::make_shared<Message>(Message{message.id, std::string(check.check_type), message.embeds});
    }
    for (size_t i = 0; i < agents.size(); ++i) {
      // A record still held from the first check keeps its alert data and is counted once; the
      // second check only adds its flag and place.
      auto [record, added] = watch.records.try_emplace(agents[i].ID);
      if (added) {
        record->second.alert = AlertRecordOf(agents[i]);
        ++watch.alerted;
      }
      (IsSecondCheck(check) ? record->second.second : record->second.first) = true;
      // Embed i belongs to agents[i], so both lists must be in the same order. A record alerted by
      // both checks ends up with two places, and both messages are edited when it is fixed.
      if (shared && i < shared->embeds.size()) record->second.places.push_back({shared, i});
    }
  }
  changed_.notify_all();
}

void ResolutionWatch::CheckEnded(const CheckJob& check, WallTime reset_minute) {
  if (!IsSecondCheck(check)) return;
  std::lock_guard read(reading_);
  std::vector<std::pair<WallTime, int64_t>> ids;
  {
    std::lock_guard lock(mu_);
    const auto watch = watches_.find(reset_minute);
    if (watch == watches_.end()) return;
    // What the second check alerted again is stuck now.
    for (const auto& [id, record] : watch->second.records) {
      if (record.first && !record.second) ids.emplace_back(reset_minute, id);
    }
  }
  if (!ids.empty()) Mark(ReadAgain(ids), ctx_.clock.Now());
  {
    std::lock_guard lock(mu_);
    const auto watch = watches_.find(reset_minute);
    if (watch == watches_.end()) return;
    Watch& w = watch->second;
    // Done once per watch, so a repeated call does not prolong it. If the second check ends at
    // 10:09 with a watch of one hour, the next read is at 10:14 and the end at 11:09.
    if (!w.second_done) {
      const WallTime now = ctx_.clock.Now();
      w.second_done = true;
      w.next_read = now + kResolveReadInterval;
      w.ends = now + watch_;
    }
    if (watch_ == std::chrono::seconds(0) || w.records.empty()) EndLocked(watch);
  }
  changed_.notify_all();
}

std::optional<WallTime> ResolutionWatch::NextWakeLocked() const {
  std::optional<WallTime> wake;
  for (const auto& [minute, watch] : watches_) {
    WallTime at = watch.ends;
    // Until the second check is done next_read holds its default value, which would look long
    // overdue, so only `ends` counts before that.
    if (watch.second_done) at = std::min(at, watch.next_read);
    if (!wake || at < *wake) wake = at;
  }
  return wake;
}

void ResolutionWatch::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const std::optional<WallTime> wake = NextWakeLocked();
    if (!wake) {
      // Nothing watched: no wake-up at all until an alert is kept.
      changed_.wait(lock);
      continue;
    }
    if (ctx_.clock.Now() < *wake) {
      // The wait can return early, on a new alert or a stop, so the loop starts over and works out
      // the wake time again instead of assuming it was reached.
      ctx_.clock.WaitUntil(lock, changed_, *wake);
      continue;
    }
    // ReadDue locks reading_ and then mu_ itself. Calling it with mu_ held would lock mu_ twice
    // and reverse the order CheckEnded uses.
    lock.unlock();
    ReadDue();
    lock.lock();
  }
}

void ResolutionWatch::ReadDue() {
  std::lock_guard read(reading_);
  const WallTime now = ctx_.clock.Now();
  std::vector<std::pair<WallTime, int64_t>> ids;
  {
    std::lock_guard lock(mu_);
    // One due watch is enough to read all those past their second check, even ones whose own
    // next_read is still ahead. If only an end time woke the loop, nothing is read.
    const bool due = std::any_of(watches_.begin(), watches_.end(), [&](const auto& entry) {
      return entry.second.second_done && entry.second.next_read <= now;
    });
    // One read covers every watched record of the process.
    for (const auto& [minute, watch] : watches_) {
      if (!due || !watch.second_done) continue;
      for (const auto& [id, record] : watch.records) ids.emplace_back(minute, id);
    }
  }
  if (!ids.empty()) Mark(ReadAgain(ids), ctx_.clock.Now());
  std::lock_guard lock(mu_);
  for (auto it = watches_.begin(); it != watches_.end();) {
    Watch& watch = it->second;
    // next_read moves in whole steps until it is past `now`, also after a failed read; otherwise
    // Loop would wake again at once. From 10:14, with `now` at 10:25, it goes to 10:19, 10:24 and
    // then 10:29.
    if (watch.second_done) {
      while (watch.next_read <= now) watch.next_read += kResolveReadInterval;
    }
    if (watch.ends <= now || (watch.second_done && watch.records.empty())) {
      it = EndLocked(it);
    } else {
      ++it;
    }
  }
}

std::vector<ResolutionWatch::Fixed> ResolutionWatch::ReadAgain(
    const std::vector<std::pair<WallTime, int64_t>>& ids) {
  // The same id can be watched under two reset minutes. It is asked for once, but judged below for
  // each of its watches.
  std::set<int64_t> unique;
  for (const auto& [minute, id] : ids) unique.insert(id);
  const std::vector<int64_t> asked(unique.begin(), unique.end());
  std::vector<RecordState> rows;
  if (Error err = ctx_.source.Read(ctx_.clock.MonotonicNow() + kRecordStateQueryTimeout, asked, &rows)) {
    ctx_.logger.Logf("[ERROR] Reading the alerted records again failed: {}", err.message());
    return {};
  }
  std::unordered_map<int64_t, RecordState> states;
  for (const RecordState& row : rows) states.emplace(row.ID, row);

  std::vector<Fixed> fixed;
  std::lock_guard lock(mu_);
  for (const auto& [minute, id] : ids) {
    const auto watch = watches_.find(minute);
    if (watch == watches_.end()) continue;
    const auto record = watch->second.records.find(id);
    if (record == watch->second.records.end()) continue;
    // An id without a row passes as nullopt, which ResolutionOf reports as "deleted". That is why
    // a failed read must return before this loop: its missing rows would make every record look
    // deleted.
    const auto state = states.find(id);
    const std::optional<std::string> reason =
        ResolutionOf(state == states.end() ? std::nullopt : std::optional<RecordState>(state->second));
    if (!reason) continue;
    fixed.push_back({std::move(record->second), *reason});
    watch->second.records.erase(record);
  }
  return fixed;
}

void ResolutionWatch::Mark(std::vector<Fixed> fixed, WallTime at) {
  for (const Fixed& f : fixed) {
    ctx_.logger.Logf("[DISCORD] Marking resolved bind_agent_id={} ({})", f.record.alert.ID, f.reason);
  }
  if (fixed.empty() || mode_ == ResolvedMode::kPost) {
    PostResolved(fixed, at);
    return;
  }
  // Each message once, with every embed of it that this read fixed.
  std::vector<std::shared_ptr<Message>> touched;
  std::vector<Fixed> to_post;
  {
    std::lock_guard lock(mu_);
    for (const Fixed& f : fixed) {
      if (f.record.places.empty()) to_post.push_back(f);
      for (const Place& place : f.record.places) {
        DiscordEmbed& embed = place.message->embeds[place.index];
        // The change is made in the shared Message, so it lasts beyond this call. If embed 0 is
        // fixed now and embed 2 at a later read, the second edit sends both as resolved rather
        // than turning embed 0 back.
        embed = ResolvedAlertEmbed(embed, place.message->check_type, f.reason, at);
        if (std::find(touched.begin(), touched.end(), place.message) == touched.end()) {
          touched.push_back(place.message);
        }
      }
    }
  }
  RetryBudget budget;
  const SendOptions options{&budget};
  for (const std::shared_ptr<Message>& message : touched) {
    std::vector<DiscordEmbed> embeds;
    {
      // The embeds are copied under mu_ and sent without it. Stopping is tested before each edit,
      // and the return also drops the posts collected in to_post.
      std::lock_guard lock(mu_);
      if (stopping_) return;
      embeds = message->embeds;
    }
    const Error err = ctx_.client.Edit(message->id, std::move(embeds), options);
    if (!err) continue;
    if (!err.Is(ErrorCode::kGone)) {
      ctx_.logger.Logf("[ERROR] Discord webhook failed: {}", err.message());
      continue;
    }
    ctx_.logger.Logf("[DISCORD] The alerts' message cannot be edited ({}); posting their resolution instead",
                     err.message());
    for (const Fixed& f : fixed) {
      const bool in_message = std::any_of(f.record.places.begin(), f.record.places.end(),
                                          [&](const Place& place) { return place.message == message; });
      // A record whose two messages are both gone is queued by the first and skipped by the
      // second, so it is posted once.
      const bool queued = std::any_of(to_post.begin(), to_post.end(),
                                      [&](const Fixed& q) { return q.record.alert.ID == f.record.alert.ID; });
      if (in_message && !queued) to_post.push_back(f);
    }
  }
  PostResolved(to_post, at);
}

void ResolutionWatch::PostResolved(const std::vector<Fixed>& fixed, WallTime at) {
  std::vector<DiscordEmbed> embeds;
  for (const Fixed& f : fixed) {
    embeds.push_back(ResolvedPostEmbed(f.record.alert, AlertedBy(f.record.first, f.record.second), f.reason, at));
  }
  RetryBudget budget;
  const SendOptions options{&budget};
  // One record a message while the bucket has room, several once it would
  // hold them back, as a check's alerts go.
  bool packing = false;
  for (size_t next = 0; next < embeds.size();) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    // Once set, packing stays on for the rest of this call, even if the client would no longer
    // wait.
    packing = packing || ctx_.client.WouldWait("");
    const std::span<const DiscordEmbed> rest = std::span<const DiscordEmbed>(embeds).subspan(next);
    const size_t count = packing ? EmbedsThatFit(rest) : 1;
    const Error err = ctx_.client.Post("", std::vector<DiscordEmbed>(rest.begin(), rest.begin() + count),
                                       MessageOptions{.silent = true}, options);
    if (err) ctx_.logger.Logf("[ERROR] Discord webhook failed: {}", err.message());
    // Moves on after a failed post too, so those embeds are not sent again.
    next += count;
  }
}

std::map<WallTime, ResolutionWatch::Watch>::iterator ResolutionWatch::EndLocked(
    std::map<WallTime, Watch>::iterator watch) {
  const Watch& w = watch->second;
  const std::string reset_at = FormatHourMinuteUtc(watch->first);
  // Fixed records have been erased, so what is left is stuck: 5 alerted with 3 left logs 2 of 5
  // fixed.
  const size_t stuck = w.records.size();
  if (!w.second_done) {
    if (stuck > 0) {
      ctx_.logger.Logf("[CHECK] Watch of reset_at={} ended: its second check did not run here; {} alerted records "
                       "stay red",
                       reset_at, stuck);
    }
  } else {
    ctx_.logger.Logf("[CHECK] Watch of reset_at={} ended: {} of {} alerted records fixed, {} still stuck (their "
                     "alerts stay red)",
                     reset_at, w.alerted - stuck, w.alerted, stuck);
  }
  return watches_.erase(watch);
}

}  // namespace bam
