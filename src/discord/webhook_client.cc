#include "discord/webhook_client.h"

#include "base/duration_format.h"
#include "base/text_escape.h"
#include "discord/json_writer.h"
#include "discord/rate_limit_reply.h"

namespace bam {

std::string ChooseWebhookURL(const DiscordSettings& settings, std::string_view webhookURL,
                             std::string_view fallback_url) {
  if (!settings.WebhookURL.empty()) return settings.WebhookURL;
  return std::string(webhookURL.empty() ? fallback_url : webhookURL);
}

const std::string& ChooseUsername(const DiscordSettings& settings, const std::string& default_username) {
  return settings.Username.empty() ? default_username : settings.Username;
}

Error WebhookClient::Send(std::string_view webhookURL, std::string_view content, DiscordEmbed embed) const {
  const std::string url = ChooseWebhookURL(settings_, webhookURL, fallback_url_);
  if (url.empty()) return Error::New("discord webhook URL is empty", ErrorCode::kInvalidArgument);

  DiscordMessage message;
  message.Content = content;
  message.Username = ChooseUsername(settings_, default_username_);
  message.Embeds.push_back(std::move(embed));
  const std::string body = MarshalDiscordMessage(message);

  MonoTime not_before{};
  for (int attempt = 1;; ++attempt) {
    AwaitTurn(url, not_before);
    const MonoTime deadline = clock_.MonotonicNow() + kWebhookDeadline;
    HttpReply reply;
    if (Error err = PostJson(env_, clock_, deadline, url, body, &reply)) return err;
    const MonoTime received = clock_.MonotonicNow();
    if (const std::optional<BucketHeaders> bucket = ReadBucketHeaders(reply)) {
      buckets_.Observe(url, bucket->Remaining, bucket->ResetAfter, received);
    }

    if (reply.Status == 429) {
      const RateLimited limited = ReadRateLimited(reply);
      if (!limited.TooLong) buckets_.Limited(url, limited.Global, received + limited.Wait);
      if (!limited.TooLong && attempt < kMaxRateLimitedAttempts) {
        logger_.Logf("[DISCORD] Rate limited (status 429), retrying in {}", FormatDuration(limited.Wait));
        not_before = received + limited.Wait;
        continue;
      }
    }
    if (reply.Status < 200 || reply.Status > 299) {
      return Errorf(ErrorCode::kServer, "discord API error: status {}: {}", reply.Status,
                    EscapeControls(reply.Body));
    }
    logger_.Logf("[DISCORD] Webhook sent successfully (status {})", reply.Status);
    return Error();
  }
}

void WebhookClient::AwaitTurn(const std::string& url, MonoTime not_before) const {
  // Each pass sleeps until an instant that lay ahead when it was asked, so
  // the loop never spins; it ends once the bucket has room or has refilled.
  for (;;) {
    const MonoTime now = clock_.MonotonicNow();
    if (now < not_before) {
      clock_.SleepUntil(not_before);
      continue;
    }
    const MonoTime turn = buckets_.Reserve(url, now);
    if (turn <= now) return;
    clock_.SleepUntil(turn);
  }
}

}  // namespace bam
