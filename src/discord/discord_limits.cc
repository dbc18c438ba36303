/*
 * Measures texts in the units Discord counts and uses that measure to decide how many embeds go
 * into one message and where a long text is cut. The walks step through whole UTF-8 characters, so
 * a cut does not split one.
 */
#include "discord/discord_limits.h"

#include <algorithm>

#include "base/text_escape.h"

namespace bam {
namespace {

constexpr std::string_view kEllipsis = "\u2026";  // one unit

// The UTF-16 units of the character at `s[i]`, and its length in bytes.
size_t UnitsAt(std::string_view s, size_t i, size_t* bytes) {
  // A four-byte sequence needs a surrogate pair, hence two units. An invalid byte advances by one,
  // so the callers' loops always move on.
  const size_t len = Utf8SequenceLength(s.substr(i));
  *bytes = len == 0 ? 1 : len;
  return len == 4 ? 2 : 1;
}

}  // namespace

size_t Utf16Length(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0, bytes = 0; i < text.size(); i += bytes) units += UnitsAt(text, i, &bytes);
  return units;
}

size_t EmbedTextLength(const DiscordEmbed& embed) { return Utf16Length(embed.Title) + Utf16Length(embed.Description); }

size_t EmbedsThatFit(std::span<const DiscordEmbed> embeds) {
  size_t count = 0;
  size_t units = 0;
  for (const DiscordEmbed& embed : embeds.first(std::min(embeds.size(), kMaxEmbedsPerMessage))) {
    units += EmbedTextLength(embed);
    // The first embed is taken even when it alone is too long. With texts of 2500 units each, the
    // sums run 2500, 5000, 7500, and the third stops the loop at 2.
    if (count > 0 && units > kMaxEmbedTextUnits) break;
    ++count;
  }
  return std::max<size_t>(count, 1);
}

std::string CutToUnits(std::string_view text, size_t max_units) {
  if (Utf16Length(text) <= max_units) return std::string(text);
  // A `max_units` of 0 would wrap around here. Cutting "a😀b" (4 units) to 3 leaves room for 2: "a"
  // fits, the emoji would make 3, so the result is "a…".
  const size_t room = max_units - 1;  // for the text before the ellipsis
  size_t units = 0, end = 0;
  for (size_t bytes = 0; end < text.size(); end += bytes) {
    const size_t next = UnitsAt(text, end, &bytes);
    if (units + next > room) break;
    units += next;
  }
  std::string cut(text.substr(0, end));
  cut += kEllipsis;
  return cut;
}

}  // namespace bam
