// The providers' sign-in as the running application serves it to the page's
// own script: the login script (a stand-in under the real node, in the
// application's resource folder) prompts, the page answers, the script
// stores the credentials, and the status and sign-out read and edit them.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using testing::GuiSession;

// Asks for a code, stores it as the provider's subscription entry in the Pi
// coding agent's auth.json, and reports auth_ok.
constexpr const char* kStandIn = R"JS(
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

const out = (v) => fs.writeSync(1, JSON.stringify(v) + "\n");
const keys = { claude: "anthropic", codex: "openai-codex", copilot: "github-copilot" };
const lines = readline.createInterface({ input: process.stdin });
const next = () => new Promise((resolve) => lines.once("line", resolve));
const first = JSON.parse(await next());
out({ t: "auth_url", url: "https://auth.test/" + first.provider });
out({ t: "prompt", message: "Paste the code", pid: process.pid });
const input = JSON.parse(await next());
const file = path.join(process.env.PI_CODING_AGENT_DIR, "auth.json");
fs.writeFileSync(file + ".tmp", JSON.stringify({ [keys[first.provider]]: { type: "oauth", code: input.value } }),
                 { mode: 0o600 });
fs.renameSync(file + ".tmp", file);
out({ t: "auth_ok" });
)JS";

// The page signs in, answers the prompt, and reads the status before and
// after a sign-out, with the refusals along the way.
constexpr const char* kSignIn = R"JS(
  const Q = window.__QUENLOR__;
  if (!Q || document.readyState !== "complete") return null;
  if (!window.__signIn) {
    const frames = [];
    const waitFor = (provider, t) => new Promise((resolve) => {
      const look = () => {
        const f = frames.find((f) => f.provider === provider && f.frame && f.frame.t === t);
        f ? resolve(f.frame) : setTimeout(look, 20);
      };
      look();
    });
    const call = async (cmd, args) => {
      try { return {ok: await Q.invoke(cmd, args)}; } catch (e) { return {err: e}; }
    };
    window.__signIn = (async () => {
      await Q.listen("pilogin://frame", (e) => frames.push(e.payload));
      const out = {};
      out.idleInput = await call("pi_login_input", {value: "x"});
      out.wrongName = await call("pi_login_start", {provider: "Claude"});
      out.start = await call("pi_login_start", {provider: "claude"});
      await waitFor("claude", "prompt");
      out.input = await call("pi_login_input", {value: "the-code"});
      await waitFor("claude", "auth_ok");
      out.status = await call("ai_auth_status", {});
      out.signOut = await call("provider_sign_out", {provider: "claude"});
      out.after = await call("ai_auth_status", {});
      out.abort = await call("pi_login_abort", {});
      // A sign-in left running when the application ends.
      out.left = await call("pi_login_start", {provider: "copilot"});
      out.leftPid = (await waitFor("copilot", "prompt")).pid;
      out.frames = frames.filter((f) => f.provider === "claude");
      return out;
    })().then((r) => { window.__signInResult = r; });
  }
  return window.__signInResult || null;)JS";

void SignInThroughThePage() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  testsupport::TempDir& dir = home.dir;
  NoOpener no_opener(dir);
  ASSERT_TRUE(no_opener.ok());
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", dir.Join("no-agent"));  // never paired: never started
  testsupport::ScopedEnv user_home("HOME", dir.Join("home"));
  testsupport::ScopedEnv pi_dir("PI_CODING_AGENT_DIR", dir.Join("pi"));
  ASSERT_TRUE(base::MkdirAll(dir.Join("pi")));
  ASSERT_TRUE(base::MkdirAll(dir.Join("res/claude-bridge")));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("res/claude-bridge/pi-login.mjs"), kStandIn));

  nlohmann::json got;
  Options opts;
  opts.resources_dir = dir.Join("res");
  opts.after_setup = [&](shell::Shell& sh) {
    Await(sh, kSignIn, [&](const nlohmann::json& r) {
      got = r;
      sh.Exit(0);
    });
  };
  ASSERT_EQ(RunApp(std::move(opts)), 0);
  SCOPED_TRACE(got.dump());

  EXPECT_EQ(got["idleInput"]["err"], "No sign-in in progress.");
  EXPECT_EQ(got["wrongName"]["err"], "unknown provider: Claude");
  EXPECT_EQ(got["start"], nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(got["input"], nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(got["abort"], nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(got["status"]["ok"], nlohmann::json::parse(R"({"claude": true, "claudeSub": true, "codex": false,
      "codexSub": false, "copilot": false, "copilotSub": false})"));
  EXPECT_EQ(got["signOut"], nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(got["after"]["ok"]["claude"], false);
  EXPECT_EQ(got["after"]["ok"]["claudeSub"], false);
  // The pid the prompt carried; the frames are compared without it.
  ASSERT_TRUE(got["frames"].size() == 3 && got["frames"][1]["frame"].contains("pid"));
  got["frames"][1]["frame"]["pid"] = "PID";
  EXPECT_EQ(got["frames"], nlohmann::json::parse(R"([
      {"provider": "claude", "frame": {"t": "auth_url", "url": "https://auth.test/claude"}},
      {"provider": "claude", "frame": {"t": "prompt", "message": "Paste the code", "pid": "PID"}},
      {"provider": "claude", "frame": {"t": "auth_ok"}}])"));
  // The application's end ended the sign-in it left running.
  EXPECT_EQ(got["left"], nlohmann::json({{"ok", nullptr}}));
  ASSERT_TRUE(got["leftPid"].is_number_integer());
  EXPECT_NE(::kill(got["leftPid"].get<int>(), 0), 0) << "the script outlived the application";
  // The sign-out rewrote the file the script wrote, owner-only.
  EXPECT_EQ(base::ReadFile(dir.Join("pi/auth.json")).value_or("missing"), "{}");
  struct stat st{};
  ASSERT_EQ(::stat(dir.Join("pi/auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DesktopLogin, ThePageSignsInToAProviderThroughTheLoginScriptAndSignsOut) { InOwnProcess(SignInThroughThePage); }

}  // namespace
}  // namespace quenlor::desktop::app
