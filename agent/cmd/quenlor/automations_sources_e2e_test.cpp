// Automations whose triggers are programs, through the running agent: a
// watcher script's line reaches the phone as a notification, a mail watcher
// finds the desktop app's imap.mjs (and says the app password is missing),
// and stopping the agent ends the script's process.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/records.h"
#include "agent/internal/procalive/procalive.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/signaling.pb.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::SignalService;
using testsupport::StandIn;
using testsupport::TempDir;
using testsupport::WaitUntil;

constexpr const char* kDevice = "dev-autosrc";
constexpr const char* kToken = "tok-autosrc-71d2";

automations::Automation watching(const std::string& id, const std::string& name, automations::Source src) {
  automations::Automation a;
  a.ID = id;
  a.Name = name;
  a.Enabled = true;
  a.CreatedBy = "user";
  a.Src = std::move(src);
  automations::Action notify;
  notify.Type = "notify";
  notify.Level = "info";
  a.Actions.push_back(notify);
  return a;
}

TEST(AutomationsSourcesE2E, AScriptsLineNotifiesThePhoneTheMailWatcherIsFoundAndAStopEndsTheScript) {
  StandIn api(StandIn::Options{.tls = false});
  SignalService signal(api);
  signal.AddDevice({kToken, kDevice, v1::DEVICE_KIND_AGENT, std::string(32, 's')});
  TempDir dir, projects, work;
  for (const char* sub : {"run", "state/quenlor"}) {
    std::filesystem::create_directories(work.Join(sub));
    ::chmod(work.Join(sub).c_str(), 0700);
  }
  const std::string config = dir.Write(
      "config.toml", "log_level = \"debug\"\ndevice_id = \"" + std::string(kDevice) + "\"\ndevice_token = \"" +
                         kToken + "\"\napi_url = \"" + api.URL() + "\"\n[files]\nroot = \"" + projects.path() +
                         "\"\n");
  ::chmod(config.c_str(), 0600);

  const std::string key(32, 'k');
  ASSERT_TRUE(base::WriteFileAtomic(work.Join("state/quenlor/automations-approval.key"), key));
  automations::Source script;
  script.Type = "script";
  script.Cwd = work.path();
  script.Command = "echo $$ > script.pid; echo '{\"summary\":\"Disk almost full\",\"text\":\"93% used\"}'; "
                   "exec sleep 300";
  automations::Source mail;
  mail.Type = "imap";
  mail.Host = "imap.example.test";
  mail.User = "me@example.test";
  mail.PasswordSecret = "mail-pass";
  automations::File file;
  for (auto a : {watching("a_disk", "Disk watch", script), watching("a_mail", "Mail", mail)}) {
    a.Approval = automations::signature(key, a);
    file.Automations.push_back(a);
  }
  dir.Write("automations.json", base::EncodeJSON(automations::ToJSON(file), {.indent = 2}));
  const std::string watcher = work.Write("imap.mjs", "// the desktop app's watcher\n");

  AgentProcess agent({"--config", config, "run"},
                     {"XDG_RUNTIME_DIR=" + work.Join("run"), "XDG_STATE_HOME=" + work.Join("state"),
                      "QUENLOR_IMAP=" + watcher});
  ASSERT_TRUE(signal.WaitConnected(kDevice, 30s)) << agent.err();

  auto pushed = signal.WaitFor(
      kDevice, [](const v1::Envelope& e) { return e.has_notify() && e.notify().automation_id() == "a_disk"; }, 30s);
  ASSERT_TRUE(pushed) << agent.err();
  EXPECT_EQ(pushed->notify().title(), "Disk watch: Disk almost full");
  EXPECT_EQ(pushed->notify().body(), "93% used");

  // The watcher was found: what stops it is the password the vault lacks.
  auto status = [&](size_t i) {
    auto now = base::ParseJSON(base::ReadFile(dir.Join("automations.json")).value_or(""));
    if (!now) return std::string();
    const auto& st = (*now)["automations"][i]["state"];
    return st.value("status", std::string()) + ": " + st.value("error", std::string());
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        return status(1) ==
               "error: the app password (mail-pass) isn't stored on this computer \u2014 paste it with the secure "
               "input";
      },
      30s))
      << status(1) << "\n" << agent.err();

  int64_t pid = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto text = base::ReadFile(work.Join("script.pid"));
        pid = text ? base::ParseInt(base::TrimSpace(*text)).value_or(0) : 0;
        return pid > 0;
      },
      30s));
  ASSERT_TRUE(procalive::Alive(pid));
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
  EXPECT_TRUE(WaitUntil([&] { return !procalive::Alive(pid); }, 10s)) << "the script outlived the agent";
}

}  // namespace
}  // namespace quenlor::cmd
