// The desktop's records as the real agent of this build sends them: lines
// spooled by Telemetry are claimed by the agent's uploader and reach the
// stand-in of the maker's service, under the desktop's own sender record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "desktop/telemetry/telemetry.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::telemetry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(AgentUploader, SendsTheDesktopsSpooledLines) {
  testsupport::TempDir tmp;
  testsupport::StandIn api(testsupport::StandIn::Options{.tls = false});
  api.Route("POST", "/v1/telemetry", [](const testsupport::StandIn::Request&) {
    return testsupport::StandIn::Reply::JSON(200, R"({"accepted":1})");
  });
  const std::string cfg = tmp.Join("cfg");
  ASSERT_TRUE(base::MkdirAll(tmp.Join("root")));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(cfg, "config.toml"),
                                    "log_level = \"debug\"\ndevice_id = \"dev-desk\"\ndevice_token = \"tok\"\n"
                                    "api_url = \"" + api.URL() + "\"\n[files]\nroot = \"" + tmp.Join("root") + "\"\n"));

  Telemetry tele({.config_dir = [cfg] { return cfg; }, .scrub = {}, .version = "0.2.48"});
  tele.CaptureDesktopStart("0.2.48");
  ErrorRecord crash;
  crash.name = "agent_crash";
  crash.type = "agent_exit";
  crash.message = "agent exited unexpectedly (signal 9)";
  crash.fingerprint = {"agent_exit", "signal 9", "signal"};
  crash.fatal = true;
  crash.props = json{{"restarts", 1}, {"cause", "signal"}, {"panic", false}};
  crash.breadcrumbs = {"last line"};
  tele.CaptureError(crash);
  ASSERT_TRUE(base::FileExists(tele.SpoolPath()));

  const std::string log = tmp.Join("agent.err");
  int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  base::Command cmd;
  cmd.program = QUENLOR_AGENT_BIN;
  cmd.args = {"--config", base::JoinPath(cfg, "config.toml"), "run"};
  cmd.err = base::Stdio::Fd(err);
  auto agent = base::Process::Start(cmd);
  ::close(err);
  ASSERT_TRUE(agent) << agent.error().message();

  // The uploader sends at its start: its own events, then the claimed spool.
  auto desktop_body = [&]() -> std::optional<json> {
    for (const auto& r : api.RequestsTo("POST", "/v1/telemetry")) {
      auto body = base::ParseJSON(r.body);
      if (body && (*body)["client"]["kind"] == "desktop") return *body;
    }
    return std::nullopt;
  };
  const bool sent = testsupport::WaitUntil([&] { return desktop_body().has_value(); }, 60s);
  agent->Terminate(10s);
  ASSERT_TRUE(sent) << base::ReadFile(log).value_or("");

  const json body = *desktop_body();
  EXPECT_EQ(body["client"]["session_id"], tele.session_id());
  EXPECT_EQ(body["client"]["version"], "0.2.48");
  EXPECT_EQ(body["client"]["platform"], "linux");
  std::vector<std::string> names;
  for (const json& e : body["events"]) names.push_back(e.value("name", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"desktop_start", "agent_crash"})) << body.dump();
  EXPECT_EQ(body["events"][1]["error"]["fingerprint"].get<std::string>().size(), 16u);
  // The claimed file is gone once its lines are staged.
  EXPECT_FALSE(base::FileExists(tele.SpoolPath()));
}

}  // namespace
}  // namespace quenlor::desktop::telemetry
