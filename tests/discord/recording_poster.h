// A poster for the tests of what composes messages (the alert, the notice):
// keeps every message it is handed, in order, and answers each with `reply`.
#pragma once

#include <string>
#include <vector>

#include "discord/webhook_client.h"

namespace bam::testing {

class RecordingPoster final : public MessagePoster {
 public:
  struct Message {
    std::vector<DiscordEmbed> embeds;
    std::string content;
  };

  Error Post(std::vector<DiscordEmbed> embeds, const MessageOptions& message, std::string* message_id) override {
    messages.push_back({std::move(embeds), std::string(message.content)});
    if (message_id != nullptr) *message_id = id;
    return reply;
  }

  std::vector<Message> messages;
  Error reply;
  std::string id;  // the id each post hands back
};

}  // namespace bam::testing
