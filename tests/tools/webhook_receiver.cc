// webhook_receiver: the test TLS webhook receiver as a process, for end-to-end
// tests, benchmarks and the demo. It makes a fresh CA and server certificate
// in --cert-dir (clients trust <dir>/ca.pem, e.g. through SSL_CERT_FILE),
// listens on 127.0.0.1, prints the port as its first line on standard output
// (or, with --port-file, writes it to FILE instead) and "listening on
// https://127.0.0.1:<port>/" on standard error, answers every request as
// told, and exits with status 0 on SIGTERM or SIGINT.
//
//   webhook_receiver --cert-dir DIR [--port N] [--port-file FILE]
//                    [--status N | --statuses N,N,...]
//                    [--body TEXT] [--delay-ms N] [--silent] [--log FILE] [--show]
//                    [--bucket LIMIT/WINDOW_MS [--refuse-all RETRY_MS]]
//
// --port-file leaves standard output to --show alone; the file appears
// whole (written beside it, then renamed) once the receiver listens.
// --statuses answers successive requests with the listed statuses in turn,
// the last one repeating. --log appends one JSON object per request and line.
// --show prints each alert as Discord would show it. --bucket answers like
// Discord's rate limits instead: LIMIT posts per WINDOW_MS per webhook path,
// the X-RateLimit headers on every reply, 429 when the bucket is empty;
// --refuse-all then answers 429 to everything, asking for RETRY_MS.
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/discord_webhook.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace {

using bam::testing::ReceivedRequest;
using bam::testing::Reply;

struct Options {
  std::string cert_dir;
  uint16_t port = 0;
  std::string port_file;
  std::vector<int> statuses = {204};
  std::string body;
  int delay_ms = 0;
  bool silent = false;
  std::string log_file;
  bool show = false;
  int bucket_limit = 0;  // 0: no bucket
  int bucket_window_ms = 0;
  int refuse_all_ms = -1;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "webhook_receiver: %s\n"
               "usage: webhook_receiver --cert-dir DIR [--port N] [--port-file FILE]\n"
               "                        [--status N | --statuses N,N,...]\n"
               "                        [--body TEXT] [--delay-ms N] [--silent] [--log FILE] [--show]\n"
               "                        [--bucket LIMIT/WINDOW_MS [--refuse-all RETRY_MS]]\n",
               why);
  std::exit(2);
}

int Number(const char* text, long low, long high, const char* option) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < low || n > high) {
    Usage((std::string("bad value for ") + option).c_str());
  }
  return static_cast<int>(n);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--cert-dir") {
      o.cert_dir = value();
    } else if (arg == "--port") {
      o.port = static_cast<uint16_t>(Number(value(), 0, 65535, "--port"));
    } else if (arg == "--port-file") {
      o.port_file = value();
    } else if (arg == "--status") {
      o.statuses = {Number(value(), 100, 599, "--status")};
    } else if (arg == "--statuses") {
      o.statuses.clear();
      std::string list = value();
      for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        o.statuses.push_back(Number(list.substr(start, comma - start).c_str(), 100, 599, "--statuses"));
        start = comma + 1;
      }
    } else if (arg == "--body") {
      o.body = value();
    } else if (arg == "--delay-ms") {
      o.delay_ms = Number(value(), 0, 3600 * 1000, "--delay-ms");
    } else if (arg == "--silent") {
      o.silent = true;
    } else if (arg == "--log") {
      o.log_file = value();
    } else if (arg == "--show") {
      o.show = true;
    } else if (arg == "--bucket") {
      const std::string spec = value();
      const size_t slash = spec.find('/');
      if (slash == std::string::npos) Usage("--bucket takes LIMIT/WINDOW_MS");
      o.bucket_limit = Number(spec.substr(0, slash).c_str(), 1, 100000, "--bucket");
      o.bucket_window_ms = Number(spec.substr(slash + 1).c_str(), 1, 3600 * 1000, "--bucket");
    } else if (arg == "--refuse-all") {
      o.refuse_all_ms = Number(value(), 0, 3600 * 1000, "--refuse-all");
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (o.cert_dir.empty()) Usage("--cert-dir is required");
  if (o.refuse_all_ms >= 0 && o.bucket_limit == 0) Usage("--refuse-all needs --bucket");
  return o;
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// One JSON line: the request as received; "body" is the text with invalid
// UTF-8 replaced, "body_base64" the exact bytes.
std::string LogLine(const ReceivedRequest& r, size_t seq, int status, int handshakes) {
  nlohmann::ordered_json line;
  line["seq"] = seq;
  line["time"] = UtcNow();
  line["connection"] = r.connection;
  line["handshakes"] = handshakes;
  line["method"] = r.method;
  line["target"] = r.target;
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (const auto& [n, v] : r.headers) headers.push_back({n, v});
  line["headers"] = headers;
  line["body"] = r.body;
  line["body_base64"] = Base64(r.body);
  line["reply_status"] = status;
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Discord's bold marks as terminal bold (or dropped when not on a terminal).
std::string Markdown(const std::string& text, bool tty) {
  std::string out;
  bool bold = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "**") == 0) {
      bold = !bold;
      if (tty) out += bold ? "\x1b[1m" : "\x1b[22m";
      ++i;
    } else {
      out += text[i];
    }
  }
  if (bold && tty) out += "\x1b[22m";
  return out;
}

// The alert as a Discord channel shows it: the sender, then each embed with
// a bar in its colour, its title, its description lines and its timestamp.
std::string Show(const ReceivedRequest& r, bool tty) {
  const nlohmann::json message = nlohmann::json::parse(r.body, nullptr, false);
  if (!message.is_object()) return "(a request whose body is no JSON object: " + r.method + " " + r.target + ")\n";
  std::string out = "\n";
  const std::string sender = message.value("username", std::string("(webhook's own name)"));
  out += tty ? "\x1b[1m" + sender + "\x1b[22m \x1b[2mBOT\x1b[22m\n" : sender + " BOT\n";
  if (message.contains("content")) out += Markdown(message["content"].get<std::string>(), tty) + "\n";
  for (const nlohmann::json& embed : message.value("embeds", nlohmann::json::array())) {
    const int64_t color = embed.value("color", int64_t{0});
    std::string bar = "|";
    if (tty) {
      bar = "\x1b[38;2;" + std::to_string((color >> 16) & 0xFF) + ";" + std::to_string((color >> 8) & 0xFF) + ";" +
            std::to_string(color & 0xFF) + "m\u258C\x1b[0m";
    }
    std::vector<std::string> lines;
    if (embed.contains("title")) lines.push_back(Markdown("**" + embed["title"].get<std::string>() + "**", tty));
    std::string description = embed.value("description", std::string());
    for (size_t start = 0; !description.empty() && start <= description.size();) {
      size_t eol = description.find('\n', start);
      if (eol == std::string::npos) eol = description.size();
      lines.push_back(Markdown(description.substr(start, eol - start), tty));
      start = eol + 1;
    }
    if (embed.contains("timestamp")) lines.push_back(embed["timestamp"].get<std::string>());
    for (const std::string& l : lines) out += bar + " " + l + "\n";
  }
  return out;
}

// Writes "<port>\n" to `path` whole: into a file beside it, then renamed.
bool WritePortFile(const std::string& path, uint16_t port) {
  const std::string partial = path + ".partial";
  FILE* f = std::fopen(partial.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fprintf(f, "%u\n", static_cast<unsigned>(port)) > 0;
  if (std::fclose(f) != 0 || !written) return false;
  return std::rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FILE* log = nullptr;
  if (!options.log_file.empty() && (log = std::fopen(options.log_file.c_str(), "a")) == nullptr) {
    std::fprintf(stderr, "webhook_receiver: cannot open %s: %s\n", options.log_file.c_str(), std::strerror(errno));
    return 1;
  }
  const bool tty = ::isatty(STDOUT_FILENO) == 1;

  try {
    const bam::testing::TestCertificates certs(options.cert_dir);
    bam::testing::DiscordWebhook discord(std::max(options.bucket_limit, 1),
                                         std::chrono::milliseconds(options.bucket_window_ms));
    if (options.refuse_all_ms >= 0) discord.RefuseAll(std::chrono::milliseconds(options.refuse_all_ms));
    bam::testing::TlsReceiver receiver(certs, options.port);
    size_t seq = 0;
    receiver.SetHandler([&](const ReceivedRequest& r) {
      Reply reply;
      if (options.bucket_limit > 0) {
        reply = discord.Answer(r);
      } else {
        reply = Reply::Status(options.statuses[std::min(seq, options.statuses.size() - 1)], options.body);
      }
      ++seq;
      if (log != nullptr) {
        std::fputs(LogLine(r, seq, reply.status, receiver.Handshakes()).c_str(), log);
        std::fflush(log);
      }
      if (options.show && (options.bucket_limit == 0 || reply.status / 100 == 2)) {
        std::fputs(Show(r, tty).c_str(), stdout);
        std::fflush(stdout);
      }
      reply.delay = std::chrono::milliseconds(options.delay_ms);
      reply.silent = options.silent;
      return reply;
    });
    if (options.port_file.empty()) {
      std::printf("%u\n", static_cast<unsigned>(receiver.port()));
      std::fflush(stdout);
    } else if (!WritePortFile(options.port_file, receiver.port())) {
      std::fprintf(stderr, "webhook_receiver: cannot write %s: %s\n", options.port_file.c_str(), std::strerror(errno));
      return 1;
    }
    std::fprintf(stderr, "webhook_receiver: listening on %s, CA certificate %s\n", receiver.Url("/").c_str(),
                 certs.ca_file().c_str());

    int signo = 0;
    sigwait(&stop, &signo);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webhook_receiver: %s\n", e.what());
    return 1;
  }
  if (log != nullptr) std::fclose(log);
  return 0;
}
