/*
 * Derives lock names from nothing but the arguments, so instances with the same settings and due
 * time arrive at the same names without talking to each other. HaGroup hashes the settings into a
 * short group, and LockNamesFor joins it with the reset minute and offset into one key with two
 * suffixes. Instances that format any of this differently would not exclude each other.
 */
#include "ha/lock_names.h"

#include <openssl/evp.h>

#include <chrono>

#include <fmt/format.h>

#include "base/time_format.h"

namespace bam {
namespace {

constexpr size_t kGroupDigits = 12;

// Each part with its length ahead of it, so no two inputs read alike.
void AppendPart(std::string_view part, std::string* out) {
  *out += fmt::format("{}:", part.size());
  out->append(part);
}

}  // namespace

std::string HaGroup(std::string_view database_name, std::string_view webhook_url, std::string_view group_setting) {
  std::string input = "bind-agent-monitor ha\n";
  AppendPart(database_name, &input);
  AppendPart(webhook_url, &input);
  AppendPart(group_setting, &input);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Each byte gives two digits, so six bytes fill the 12.
  for (unsigned int i = 0; i < length && hex.size() < kGroupDigits; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex.substr(0, kGroupDigits);
}

WallTime ResetMinuteOf(const LockedCheck& check, WallTime due) {
  // Due at 04:04:30 with offset 4, the floor gives 04:04 and the result is 04:00.
  return std::chrono::floor<std::chrono::minutes>(due) - std::chrono::minutes(check.offset_minutes);
}

CheckLockNames LockNamesFor(std::string_view group, const LockedCheck& check, WallTime due) {
  const std::tm tm = UtcCalendar(ResetMinuteOf(check, due));
  const std::string key = fmt::format("bam:{}:{:04d}{:02d}{:02d}t{:02d}{:02d}z:{}", group, tm.tm_year + 1900,
                                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, check.offset_minutes);
  return CheckLockNames{key + ":run", key + ":done"};
}

std::string ProbeLockName(std::string_view group, int64_t connection_id) {
  return fmt::format("bam:{}:probe:{}", group, connection_id);
}

}  // namespace bam
