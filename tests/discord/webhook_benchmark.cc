// 200 alert posts, one after another on one fresh thread (as one check run
// sends them), to the local TLS receiver: the time per post and the TLS
// handshakes the receiver saw per run. Against it, the same 200 posts by a
// shell loop that runs curl(1) once per post, as an operator would script it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "discord/json_writer.h"
#include "discord/discord.h"
#include "discord/webhook_client.h"
#include "support/log_capture.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using testing::LogCapture;
using testing::TestCertificates;
using testing::TlsReceiver;

constexpr int kPosts = 200;

DiscordEmbed AlertEmbed() {
  DiscordEmbed e;
  e.Title = "SYSTEM ALERT: Reset Failure Detected (First Check)";
  e.Description =
      "**Service:** Payments\n**Account:** SN-001\n**Agent:** Rina\n**Status:** Status 4 (Expected: 0)\n"
      "**Daily Reset Time:** 2025-01-31 10:00:45\n**Check Time:** 2025-01-31 10:04:07 (First Check)\n"
      "**Minutes After Reset:** 4 minutes\n**Issue:** Status did not reset to 0 as expected after daily reset";
  e.Color = 15158332;
  e.Timestamp = "2025-01-31T10:04:07Z";
  return e;
}

void Report(benchmark::State& state, const TlsReceiver& receiver, int failures) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["per_post"] = benchmark::Counter(static_cast<double>(kPosts) * runs,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["handshakes_per_run"] = receiver.Handshakes() / runs;
  state.counters["connections_per_run"] = receiver.Connections() / runs;
  state.counters["failures"] = failures;
}

void BM_ClientPosts200OnOneThread(benchmark::State& state) {
  TestCertificates certs;
  TlsReceiver receiver(certs);
  DiscordSettings settings;
  settings.WebhookURL = receiver.Url("/api/webhooks/1/token");
  const std::string fallback;
  HttpEnvironment env;
  env.CaFile = certs.ca_file();
  LogCapture log;
  const WebhookClient client(settings, fallback, DefaultUsername, env, SystemClock(), log.logger());
  int failures = 0;
  for (auto _ : state) {
    // A thread of its own per run, as each check run has: its first post
    // opens the connection, the other 199 reuse it.
    std::thread run([&] {
      for (int i = 0; i < kPosts; ++i) {
        if (!client.Post("", {AlertEmbed()}).ok()) ++failures;
      }
    });
    run.join();
  }
  Report(state, receiver, failures);
}
BENCHMARK(BM_ClientPosts200OnOneThread)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CurlShellLoop200(benchmark::State& state) {
  TestCertificates certs;
  TlsReceiver receiver(certs);
  DiscordMessage message;
  message.Username = DefaultUsername;
  message.Embeds.push_back(AlertEmbed());
  const std::string body_file = certs.dir() + "/body.json";
  std::ofstream(body_file) << MarshalDiscordMessage(message);
  const std::string script = "for i in $(seq " + std::to_string(kPosts) +
                             "); do curl -sS -o /dev/null --fail --cacert '" + certs.ca_file() +
                             "' -H 'Content-Type: application/json' --data-binary @'" + body_file + "' '" +
                             receiver.Url("/api/webhooks/1/token") + "' || exit 1; done";
  int failures = 0;
  for (auto _ : state) {
    if (std::system(script.c_str()) != 0) ++failures;
  }
  Report(state, receiver, failures);
}
BENCHMARK(BM_CurlShellLoop200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace bam

BENCHMARK_MAIN();
