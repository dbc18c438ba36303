// Discord's limits on one webhook message, and the length of a text as
// Discord counts it: in UTF-16 code units, so a character beyond the Basic
// Multilingual Plane (an emoji) counts twice. A message over a limit is
// refused whole with status 400. Pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "discord/message.h"

namespace bam {

inline constexpr size_t kMaxTitleUnits = 256;
inline constexpr size_t kMaxDescriptionUnits = 4096;
// The texts of all embeds of one message together.
inline constexpr size_t kMaxEmbedTextUnits = 6000;
inline constexpr size_t kMaxEmbedsPerMessage = 10;
inline constexpr size_t kMaxUsernameUnits = 80;
inline constexpr size_t kMaxContentUnits = 2000;

// The length of `text` in UTF-16 code units as the JSON body delivers it:
// each byte that is not part of valid UTF-8 is sent as the one unit U+FFFD.
size_t Utf16Length(std::string_view text);

// What `embed` counts against kMaxEmbedTextUnits: its title and description.
size_t EmbedTextLength(const DiscordEmbed& embed);

// How many of the first of `embeds` one message can carry: up to 10, as
// long as their texts together stay within kMaxEmbedTextUnits; at least 1.
size_t EmbedsThatFit(std::span<const DiscordEmbed> embeds);

// `text` unchanged when it is at most `max_units` long; otherwise its
// longest head, cut at a character boundary, that with "…" appended is at
// most `max_units` long, and that "…". `max_units` is at least 1.
std::string CutToUnits(std::string_view text, size_t max_units);

}  // namespace bam
