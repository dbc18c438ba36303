// One host, several databases: the template unit as the build renders it,
// for two instance names, run as systemd would run each (the folder of the
// instance under a scratch /etc, its config.yaml handed over as the working
// directory's file, its environment file's variables and the unit's own
// Environment=), against one database and a webhook each, on a fake wall
// clock started shortly before the check minute. Each instance alerts on its
// own webhook, names itself in its status line and heartbeat body, and the
// two textfiles read together hold no series twice; a name the service
// cannot use ends its start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e_expected.h"
#include "support/e2e_fixtures.h"
#include "support/e2e_records.h"
#include "support/e2e_service.h"
#include "support/e2e_steps.h"
#include "support/log_records.h"
#include "support/notify_listener.h"
#include "support/prometheus_figures.h"
#include "support/test_database.h"
#include "support/test_env.h"
#include "support/tls_certs.h"
#include "support/tls_receiver.h"

namespace bam {
namespace {

using namespace std::chrono_literals;
using testing::AgentRow;
using testing::Listing;
using testing::Quote;
using testing::ReceivedRequest;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr char kEtc[] = "/etc/bind-agent-monitor";

// The lines of the rendered template that say what an instance reads and
// is given, with %i made `name` and /etc/bind-agent-monitor made `etc`.
struct RenderedUnit {
  std::string credential;        // LoadCredential=config.yaml:<path>
  std::string environment_file;  // EnvironmentFile=-<path>
  std::string condition;         // ConditionPathExists=<path>
  std::vector<std::string> environment;  // Environment=NAME=value
  std::string working_directory;         // WorkingDirectory=
};

RenderedUnit Render(const std::string& name, const std::string& etc) {
  std::ifstream in(testing::RequiredEnv("BAM_BUILD_DIR") + "/bind-agent-monitor@.service");
  EXPECT_TRUE(in.is_open()) << "the rendered template";
  const auto instantiate = [&](std::string value) {
    for (size_t at; (at = value.find("%i")) != std::string::npos;) value.replace(at, 2, name);
    if (value.starts_with(kEtc)) value = etc + value.substr(std::string(kEtc).size());
    return value;
  };
  RenderedUnit unit;
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (line.starts_with("#") || equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "LoadCredential" && value.starts_with("config.yaml:")) unit.credential = instantiate(value.substr(12));
    if (key == "EnvironmentFile") unit.environment_file = instantiate(value.substr(value.starts_with("-") ? 1 : 0));
    if (key == "ConditionPathExists") unit.condition = instantiate(value);
    if (key == "Environment") unit.environment.push_back(instantiate(value));
    if (key == "WorkingDirectory") unit.working_directory = value;
  }
  return unit;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The NAME=value lines of an environment file as systemd reads the simple
// ones this test writes.
std::vector<std::string> EnvironmentLines(const std::string& path) {
  std::vector<std::string> entries;
  std::istringstream lines(ReadText(path));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() != '#') entries.push_back(line);
  }
  return entries;
}

// What one instance is run with and what it shows.
struct Instance {
  Instance(std::string instance_name, testing::TlsReceiver* webhook)
      : name(std::move(instance_name)), receiver(webhook) {}
  std::string name;
  testing::TlsReceiver* receiver;
  testing::NotifyListener manager;
  std::unique_ptr<testing::ServiceProcess> service;
  std::string textfile;
};

TEST(EndToEndInstancesTest, TwoInstancesOfTheTemplateEachReportUnderTheirName) {
  const WallTime day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - 24h;
  testing::TestDatabase db;
  ASSERT_TRUE(testing::InsertNamesAndAgents(
      db, {AgentRow{71, 1, 1, "1", 4, Quote(testing::UtcText(day, "%Y-%m-%d") + " 10:00:00")}}));
  testing::TestCertificates certs;
  testing::ScratchDir etc;
  testing::TlsReceiver staging_receiver(certs), prod_receiver(certs);
  std::list<Instance> instances;
  instances.emplace_back("staging", &staging_receiver);
  instances.emplace_back("prod", &prod_receiver);

  const bool slow = testing::ServiceIsWrapped();
  const std::chrono::seconds lead = slow ? 60s : 10s;
  const std::vector<std::string> clock =
      testing::FakeClockEnv(testing::UtcText(day + 10h + 4min - lead, "%Y-%m-%d %H:%M:%S"), 1);
  for (Instance& instance : instances) {
    const RenderedUnit unit = Render(instance.name, etc.path() + "/bind-agent-monitor");
    ASSERT_EQ(unit.working_directory, "%d") << "the service runs in its credentials folder";
    ASSERT_EQ(unit.condition, unit.credential);
    // The instance's folder as an operator writes it: the webhook in the
    // environment file, the textfile and the heartbeat in config.yaml.
    ASSERT_EQ(std::system(("mkdir -p " + etc.path() + "/bind-agent-monitor/" + instance.name).c_str()), 0);
    instance.textfile = etc.path() + "/" + instance.name + ".prom";
    std::ofstream(unit.credential) << testing::ServiceConfig(db.Settings(), "", "")
                                   << "heartbeat:\n  url: " << instance.receiver->Url("/ping/" + instance.name) << "\n"
                                   << "metrics:\n  textfile: " << instance.textfile << "\n";
    std::ofstream(unit.environment_file)
        << "# the webhook of this instance\nDEFAULT_WEBHOOK_URL=" << instance.receiver->Url("/api/webhooks/7/" + instance.name)
        << "\n";

    testing::ServiceSetup setup(ReadText(unit.credential), certs.ca_file());
    setup.env = clock;
    for (const std::string& entry : EnvironmentLines(unit.environment_file)) setup.env.push_back(entry);
    for (const std::string& entry : unit.environment) setup.env.push_back(entry);
    ASSERT_TRUE(instance.manager.ok());
    setup.env.push_back("NOTIFY_SOCKET=" + instance.manager.path());
    instance.service = std::make_unique<testing::ServiceProcess>(setup);
  }

  for (Instance& instance : instances) {
    testing::ServiceProcess& service = *instance.service;
    ASSERT_TRUE(service.process().WaitForOutput("[CHECK] Duration: ", lead + 60s)) << Listing(service.Records());
    ASSERT_TRUE(instance.receiver->WaitForRequests(3)) << "the alert and two pings";
    const std::optional<std::string> ready = instance.manager.Receive(10s);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, "READY=1\nSTATUS=" + instance.name + ": 2 checks a day; next check 10:04 UTC");
    const std::optional<std::string> status = instance.manager.Receive(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "STATUS=" + instance.name + ": last check 10:04 UTC (First Check): 1 stuck, 1/1 alerts sent; "
                       "heartbeat sent; next check 10:08 UTC");
    ASSERT_TRUE(testing::StopOnSigterm(service));
    EXPECT_THAT(service.Records(), Contains("[SERVICE] Instance " + instance.name + " (BIND_AGENT_MONITOR_INSTANCE)"));

    // Its alert on its own webhook, its heartbeat naming it.
    std::map<std::string, std::string> bodies;
    for (const ReceivedRequest& r : instance.receiver->Requests()) bodies[r.target] = r.body;
    ASSERT_TRUE(bodies.contains("/api/webhooks/7/" + instance.name)) << Listing(service.Records());
    EXPECT_THAT(bodies["/api/webhooks/7/" + instance.name], HasSubstr("**Service:** Pulsa \\u0026 Data"));
    EXPECT_EQ(bodies["/ping/" + instance.name], instance.name + ": First Check 10:04 UTC: 1 stuck, 1/1 alerts sent");
  }

  // The collector reads both files together: no series twice, each labelled.
  testing::PrometheusFigures figures;
  std::string refusal;
  ASSERT_TRUE(ParseTextfiles({instances.front().textfile, instances.back().textfile}, &figures, &refusal)) << refusal;
  for (const Instance& instance : instances) {
    EXPECT_TRUE(figures.samples.contains("bind_agent_monitor_alerts_sent_total monitor=" + instance.name))
        << ReadText(instance.textfile);
  }
  for (const auto& [sample, value] : figures.samples) EXPECT_THAT(sample, HasSubstr("monitor=")) << sample;
}

TEST(EndToEndInstancesTest, ANameTheServiceCannotUseEndsItsStartUp) {
  testing::TestDatabase db;
  ASSERT_TRUE(db.ok());
  testing::TestCertificates certs;
  testing::ServiceSetup setup(testing::ServiceConfig(db.Settings(), testing::kUnusedWebhook, ""), certs.ca_file());
  setup.env.push_back("BIND_AGENT_MONITOR_INSTANCE=eu/west");
  testing::ServiceProcess service(setup);
  ASSERT_TRUE(service.process().Wait(30s));
  EXPECT_EQ(service.process().exit_code(), 1);
  EXPECT_TRUE(testing::RecordsAre(
      service.Records(),
      testing::Expected{testing::Exactly(testing::kBanner),
       testing::Exactly("[ERROR] Refused instance name \"eu/west\" (BIND_AGENT_MONITOR_INSTANCE): it holds \"/\"")}));
}

}  // namespace
}  // namespace bam
