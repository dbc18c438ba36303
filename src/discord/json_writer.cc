#include "discord/json_writer.h"

namespace bam {
namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts at `s[i]` (a byte
// of 0x80 or more), or 0 when none does: overlong forms, surrogates, code
// points above U+10FFFF, stray continuation bytes and truncated sequences
// are all ill-formed. A caller replaces one byte and resumes at the next.
size_t ValidSequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = at(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (lead == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong below U+10000
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (!Continuation(at(k))) return 0;
  }
  return len;
}

void AppendKey(std::string* out, bool* first, std::string_view key) {
  if (!*first) *out += ',';
  *first = false;
  AppendJsonString(out, key);
  *out += ':';
}

void AppendStringField(std::string* out, bool* first, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  AppendKey(out, first, key);
  AppendJsonString(out, value);
}

void AppendEmbed(std::string* out, const DiscordEmbed& embed) {
  bool first = true;
  *out += '{';
  AppendStringField(out, &first, "title", embed.Title);
  AppendStringField(out, &first, "description", embed.Description);
  if (embed.Color != 0) {
    AppendKey(out, &first, "color");
    *out += std::to_string(embed.Color);
  }
  AppendStringField(out, &first, "timestamp", embed.Timestamp);
  *out += '}';
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t len = ValidSequenceLength(text, i);
      if (len == 0) {
        *out += "\\ufffd";
        ++i;
      } else if (len == 3 && c == 0xE2 && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        *out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += len;
      } else {
        out->append(text, i, len);
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\t': *out += "\\t"; break;
      case '\n': *out += "\\n"; break;
      case '\f': *out += "\\f"; break;
      case '\r': *out += "\\r"; break;
      case '<': *out += "\\u003c"; break;
      case '>': *out += "\\u003e"; break;
      case '&': *out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          *out += "\\u00";
          *out += kHex[c >> 4];
          *out += kHex[c & 0xF];
        } else {
          *out += static_cast<char>(c);
        }
    }
  }
  *out += '"';
}

std::string MarshalDiscordMessage(const DiscordMessage& message) {
  std::string out;
  bool first = true;
  out += '{';
  AppendStringField(&out, &first, "content", message.Content);
  AppendStringField(&out, &first, "username", message.Username);
  AppendStringField(&out, &first, "avatar_url", message.AvatarURL);
  if (!message.Embeds.empty()) {
    AppendKey(&out, &first, "embeds");
    out += '[';
    for (size_t i = 0; i < message.Embeds.size(); ++i) {
      if (i > 0) out += ',';
      AppendEmbed(&out, message.Embeds[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace bam
