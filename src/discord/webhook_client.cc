#include "discord/webhook_client.h"

#include "discord/json_writer.h"

namespace bam {

Error WebhookClient::Send(std::string_view webhookURL, std::string_view content, DiscordEmbed embed) const {
  // Only emptiness counts: a URL is never trimmed or checked here.
  std::string url(webhookURL.empty() ? std::string_view(fallbackURL_) : webhookURL);
  if (!settings_.WebhookURL.empty()) url = settings_.WebhookURL;
  if (url.empty()) return Error::New("discord webhook URL is empty", ErrorCode::kInvalidArgument);

  DiscordMessage message;
  message.Content = content;
  message.Username = settings_.Username.empty() ? DefaultUsername : settings_.Username;
  message.Embeds.push_back(std::move(embed));
  const std::string body = MarshalDiscordMessage(message);

  const MonoTime deadline = clock_.MonotonicNow() + kWebhookDeadline;
  HttpReply reply;
  if (Error err = PostJson(env_, clock_, deadline, url, body, reply)) return err;
  if (reply.Status < 200 || reply.Status > 299) {
    return Errorf(ErrorCode::kServer, "discord API error: status {}: {}", reply.Status, reply.Body);
  }
  logger_.Logf("[DISCORD] Webhook sent successfully (status {})", reply.Status);
  return Error();
}

}  // namespace bam
