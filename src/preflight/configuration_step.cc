/*
 * Checks the settings the service would start with and prints a line for each finding. For a named
 * instance, UseInstance has to come first: it picks the config path and puts the instance's
 * variables into the process environment, where CheckConfiguration then looks up the time zone and
 * the instance name. CheckConfiguration fills the global config, which the helper checks read, so
 * loading precedes them. A config that does not load, a Discord setup that fails or a refused
 * instance name ends the check early with false; what would only make alerts or queries fail is a
 * warning.
 */
#include "preflight/configuration_step.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/duration_format.h"
#include "base/tz_variable.h"
#include "discord/discord.h"
#include "discord/refused_username.h"
#include "discord/webhook_client.h"
#include "http/https_post.h"
#include "preflight/environment_file.h"
#include "service/config.h"
#include "service/instance.h"

namespace bam {
namespace {

constexpr std::string_view kStep = "configuration";

// Falls back to the path as given: on an error, the overload with an error code returns an empty
// path instead of throwing.
std::string AbsolutePath(const std::string& path) {
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? path : absolute.string();
}

// The webhook the alerts would go to, as scheme and host only.
void CheckWebhookURL(Report& report) {
  const std::string url = ChooseWebhookURL(config.Discord, "", DefaultWebhookURL);
  if (url.empty()) {
    report.Warn(kStep, "no webhook: discord.webhook_url is empty and DEFAULT_WEBHOOK_URL is unset, so every alert "
                       "would fail");
    return;
  }
  // The URL is not empty here, so an empty discord.webhook_url means that it came from the
  // variable.
  const std::string_view source = config.Discord.WebhookURL.empty() ? "DEFAULT_WEBHOOK_URL" : "discord.webhook_url";
  UrlOrigin origin;
  if (Error err = ParseRequestURL(url, &origin)) {
    report.Warn(kStep, fmt::format("the webhook URL ({}) cannot be used, so every alert would fail: {}", source,
                                   err.message()));
  } else if (origin.Scheme != "https") {
    report.Warn(kStep, fmt::format("the webhook {}://{} ({}) is not https", origin.Scheme, origin.Host, source));
  } else {
    report.Ok(kStep, fmt::format("webhook {}://{} ({})", origin.Scheme, origin.Host, source));
  }
}

// The heartbeat monitor, as scheme and host only: its URL is a secret too.
void CheckHeartbeatURL(Report& report) {
  // The heartbeat is optional, so no URL means no line, whereas a missing webhook gets a warning.
  if (config.Heartbeat.URL.empty()) return;
  UrlOrigin origin;
  if (Error err = ParseRequestURL(config.Heartbeat.URL, &origin)) {
    report.Warn(kStep, fmt::format("the heartbeat URL (heartbeat.url) cannot be used, so every ping would fail: {}",
                                   err.message()));
  } else if (origin.Scheme != "https") {
    report.Warn(kStep, fmt::format("the heartbeat {}://{} (heartbeat.url) is not https", origin.Scheme, origin.Host));
  } else {
    report.Ok(kStep, fmt::format("heartbeat {}://{} (heartbeat.url)", origin.Scheme, origin.Host));
  }
}

// The metrics file's folder must exist: the service would not start without it.
void CheckMetricsFile(Report& report) {
  const std::string& path = config.Metrics.Textfile;
  if (path.empty()) return;
  std::error_code err;
  // Made absolute first because a bare file name has an empty parent: metrics.prom checked from
  // /srv becomes /srv/metrics.prom, whose folder is /srv. Should that fail, the empty folder is no
  // directory and the FAIL line follows.
  const std::filesystem::path folder = std::filesystem::absolute(path, err).parent_path();
  if (!std::filesystem::is_directory(folder, err)) {
    report.Fail(kStep, fmt::format("metrics textfile {} (metrics.textfile): the folder {} does not exist", path,
                                   folder.string()));
    return;
  }
  report.Ok(kStep, fmt::format("metrics textfile {} (metrics.textfile)", path));
}

// What the channel is to show of fixed records, whom a failing check pings
// and the thread it posts to: a line each where the key is set.
void CheckChannelKeys(Report& report) {
  const DiscordSettings& discord = config.Discord;
  // Shared by the edit and post lines below; a watch of zero means no further reading after the
  // second check.
  const std::string watch = discord.ResolveWatch.count() == 0
                                ? std::string("read again at the second check only")
                                : fmt::format("read again for {} after the second check", FormatDuration(discord.ResolveWatch));
  switch (ResolvedModeOf(discord)) {
    case ResolvedMode::kEdit:
      report.Ok(kStep, "resolved records: their alerts are edited green (discord.resolved: edit), " + watch);
      break;
    case ResolvedMode::kPost:
      report.Ok(kStep, "resolved records: a silent green post follows their alerts (discord.resolved: post), " + watch);
      break;
    case ResolvedMode::kOff:
      break;
  }
  if (const std::optional<AllowedMentions> mentions = MentionsOf(discord)) {
    report.Ok(kStep, fmt::format("mention {} (discord.mention): {} role{} and {} user{}, pinged once per failing check",
                                 discord.Mention, mentions->Roles.size(), mentions->Roles.size() == 1 ? "" : "s",
                                 mentions->Users.size(), mentions->Users.size() == 1 ? "" : "s"));
  }
  if (!discord.ThreadId.empty()) {
    report.Ok(kStep, fmt::format("thread {} (discord.thread_id): every post and edit goes to it", discord.ThreadId));
  }
}

}  // namespace

bool UseInstance(const std::string& name, std::string* config_path, Report& report) {
  const std::string folder = InstanceFolder(std::getenv("BIND_AGENT_MONITOR_CONFDIR"), name);
  *config_path = folder + "/config.yaml";
  const std::string env_path = folder + "/bind-agent-monitor.env";
  EnvironmentEntries entries;
  std::string env_text = "no environment file";
  std::error_code ignored;
  if (std::filesystem::exists(env_path, ignored)) {
    // A file that cannot be read or parsed ends the step before any of its entries reaches the
    // environment.
    if (Error err = ReadEnvironmentFile(env_path, &entries)) {
      report.Fail(kStep, fmt::format("instance {}: environment file {}", name, err.message()));
      return false;
    }
    env_text = fmt::format("environment file {} ({} variable{})", env_path, entries.size(), entries.size() == 1 ? "" : "s");
  }
  // Set in file order with overwriting on, so the file's value replaces an inherited one and the
  // last of duplicates wins: A=1 then A=2 leaves 2. No other thread may read the environment while
  // setenv changes it.
  for (const auto& [variable, value] : entries) setenv(variable.c_str(), value.c_str(), 1);
  // After the entries, so that the requested name wins over one the file sets for the same
  // variable.
  setenv(std::string(kInstanceVariable).c_str(), name.c_str(), 1);
  // The C library keeps the zone it has read, and the entries may have changed TZ.
  tzset();
  report.Ok(kStep, fmt::format("instance {}: {}, {}", name, *config_path, env_text));
  return true;
}

bool CheckConfiguration(const std::string& path, Instance* instance, Report& report) {
  // First, as the service logs it right after its banner.
  if (const auto warning = TzWarning(std::getenv("TZ"), std::getenv("TZDIR"))) report.Warn(kStep, *warning);
  // Filled by the load but shown only after the OK line, since a failed load or Discord setup
  // returns first.
  std::vector<std::string> unknown_keys;
  if (Error err = LoadConfigFile(path.c_str(), &config, &unknown_keys)) {
    report.Fail(kStep, err.message());
    return false;
  }
  if (Error err = InitDiscord(config.Discord)) {
    report.Fail(kStep, err.message());
    return false;
  }
  report.Ok(kStep, AbsolutePath(path));
  for (const std::string& key : unknown_keys) report.Warn(kStep, "unknown key " + key + " (ignored)");
  if (Error err = InstanceOf(std::getenv(kInstanceVariable.data()), config.Instance, instance)) {
    report.Fail(kStep, "refused " + err.message());
    return false;
  }
  if (!instance->name.empty()) {
    report.Ok(kStep, fmt::format("reports as instance {} ({})", instance->name, instance->source));
  }
  // The {:?} format prints the name quoted and escaped, so blanks or control characters in it
  // show.
  if (!instance->overridden.empty()) {
    report.Warn(kStep, fmt::format("instance.name {:?} is overridden by the unit's instance {}", instance->overridden,
                                   instance->name));
  }

  CheckWebhookURL(report);
  const std::string& username = ChooseUsername(config.Discord, DefaultUsername);
  if (const std::optional<std::string> why = RefusedUsername(username)) {
    report.Warn(kStep, fmt::format("Discord refuses the sender name {:?} ({}), so every alert would fail with "
                                   "status 400",
                                   username, *why));
  } else {
    report.Ok(kStep, fmt::format("sender name {:?}", username));
  }
  // Only a warning: the database step allows for an empty name and prints "no default database".
  if (config.Database.Name.empty()) {
    report.Warn(kStep, "database.name is empty: without a default database the queries would fail");
  }
  CheckChannelKeys(report);
  CheckHeartbeatURL(report);
  CheckMetricsFile(report);
  return true;
}

}  // namespace bam
