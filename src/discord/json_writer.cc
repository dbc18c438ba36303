/*
 * Builds the request body by appending to one string, with no intermediate tree. Each object keeps
 * its own `first` flag, which AppendKey uses to place the commas, and string values go through
 * AppendJsonString for escaping. An empty string or a zero number counts as absent and its key is
 * not written.
 */
#include "discord/json_writer.h"

#include "base/text_escape.h"

namespace bam {
namespace {

// The comma goes before a key and not after a value, so a field that is left out leaves no stray
// comma behind. `first` must start as true for each object.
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
  // Zero stands for no color, so black (0x000000) cannot be sent as such.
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
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. The test for a length of 3 comes
      // first and guarantees that the two following bytes exist.
      const size_t len = Utf8SequenceLength(text.substr(i));
      if (len == 0) {
        *out += "\\ufffd";
        // Only the one bad byte is consumed, so reading resumes at the next byte and a valid
        // character after it survives. Two bad bytes in a row give two replacement characters.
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

namespace {

// `texts` as JSON strings, comma-separated.
void AppendStrings(std::string* out, const std::vector<std::string>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) *out += ',';
    AppendJsonString(out, texts[i]);
  }
}

}  // namespace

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
  // Set but empty lists differ from none: the key is then written with three empty arrays, so
  // nothing pings, whereas without the key Discord applies its default parsing of mentions.
  if (message.Mentions) {
    AppendKey(&out, &first, "allowed_mentions");
    out += R"({"parse":[],"roles":[)";
    AppendStrings(&out, message.Mentions->Roles);
    out += R"(],"users":[)";
    AppendStrings(&out, message.Mentions->Users);
    out += "]}";
  }
  if (message.Flags != 0) {
    AppendKey(&out, &first, "flags");
    out += std::to_string(message.Flags);
  }
  out += '}';
  return out;
}

}  // namespace bam
