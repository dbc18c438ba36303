/*
 * Decides whether a TZ value can be used and words a warning when it cannot. TzWarning first tries
 * the value as a zone file, which must be a regular file of bounded size whose announced blocks
 * fit its length, and then as the start of a POSIX rule. An unset or empty value gives no warning.
 */
#include "base/tz_variable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/text_escape.h"

namespace bam {
namespace {

constexpr std::string_view kDefaultTzDir = "/usr/share/zoneinfo";
constexpr size_t kMaxZoneFileBytes = 1024 * 1024;

// The header: "TZif", a version byte, 15 reserved bytes, then six counts.
constexpr size_t kHeaderBytes = 44;

uint32_t BigEndian32(std::string_view data, size_t at) {
  uint32_t value = 0;
  // The cast keeps a byte from 0x80 up from being sign-extended over the higher bits. Bytes 00 00
  // 01 02 give 258.
  for (size_t k = 0; k < 4; ++k) value = (value << 8) | static_cast<unsigned char>(data[at + k]);
  return value;
}

// The size of the header at the start of `data` and of the data it
// announces, with transition times of `time_bytes` bytes; none when there
// is no well-formed header.
std::optional<uint64_t> BlockBytes(std::string_view data, uint64_t time_bytes) {
  if (data.size() < kHeaderBytes || !data.starts_with("TZif")) return std::nullopt;
  const uint64_t isutcnt = BigEndian32(data, 20), isstdcnt = BigEndian32(data, 24), leapcnt = BigEndian32(data, 28),
                 timecnt = BigEndian32(data, 32), typecnt = BigEndian32(data, 36), charcnt = BigEndian32(data, 40);
  if (typecnt == 0 || isutcnt > typecnt || isstdcnt > typecnt) return std::nullopt;
  // A transition takes its time and a one-byte type index, a type 6 bytes, a leap second its time
  // and a 4-byte correction. With 4-byte times, 2 transitions, 1 type and 4 name characters that
  // is 44 + 10 + 6 + 4 = 64. In 64 bits, sums of 32-bit counts cannot overflow.
  return kHeaderBytes + timecnt * (time_bytes + 1) + typecnt * 6 + charcnt + leapcnt * (time_bytes + 4) + isstdcnt +
         isutcnt;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the regular file at `path`, up to kMaxZoneFileBytes, into `data`.
// Opened without blocking, so a FIFO in its place holds nothing up.
bool ReadZoneFile(const std::string& path, std::string* data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxZoneFileBytes;
  if (ok) {
    data->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < data->size()) {
      const ssize_t n = ::read(fd, data->data() + done, data->size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 means the file shrank after fstat; treating it as failure also ends the loop.
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string TzFilePath(std::string_view tz, std::string_view tzdir) {
  if (tz.starts_with('/')) return std::string(tz);
  return fmt::format("{}/{}", tzdir.empty() ? kDefaultTzDir : tzdir, tz);
}

bool IsTzifData(std::string_view data) {
  const std::optional<uint64_t> first = BlockBytes(data, 4);
  if (!first || *first > data.size()) return false;
  // Version 1 data ends with the first block; later versions add a second header and block with
  // 8-byte times.
  if (data[4] == '\0') return true;
  // The size check above keeps substr from throwing and the subtraction below from wrapping.
  const std::optional<uint64_t> second = BlockBytes(data.substr(*first), 8);
  return second && *second <= data.size() - *first;
}

bool StartsWithPosixTzRule(std::string_view tz) {
  size_t letters = 0;
  while (letters < tz.size() && IsLetter(tz[letters])) ++letters;
  size_t at = letters;
  if (letters < 3) {
    if (!tz.starts_with('<')) return false;
    const size_t close = tz.find('>');
    // A bracket at index 4 or later leaves at least three characters inside. "<+03>-3" has it at
    // 4, so the offset is looked for from 5.
    if (close == std::string_view::npos || close < 4) return false;
    for (char c : tz.substr(1, close - 1)) {
      if (!IsLetter(c) && !IsDigit(c) && c != '+' && c != '-') return false;
    }
    at = close + 1;
  }
  if (at < tz.size() && (tz[at] == '+' || tz[at] == '-')) ++at;
  // Only the start of a rule is checked: "EST5EDT" passes at its 5, while a bare "UTC" has no
  // offset and fails.
  return at < tz.size() && IsDigit(tz[at]);
}

std::optional<std::string> TzWarning(const char* tz, const char* tzdir) {
  if (tz == nullptr) return std::nullopt;
  std::string_view value(tz);
  // The colon is dropped for the lookup only; the warning shows the value as it was given.
  if (value.starts_with(':')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::string data;
  // The file comes first because a name like "EST5EDT" may be both a zone file and a rule; either
  // one is enough.
  if (ReadZoneFile(TzFilePath(value, tzdir != nullptr ? tzdir : ""), &data) && IsTzifData(data)) return std::nullopt;
  if (StartsWithPosixTzRule(value)) return std::nullopt;
  return fmt::format("TZ={} names no time zone this system knows; times are UTC", EscapeControls(tz));
}

}  // namespace bam
