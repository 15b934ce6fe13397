// The provider sign-in against a stand-in login script under the real node:
// the script speaks the login script's frames, and writes the credentials
// into the Pi coding agent's auth.json as the real one does.
#include "desktop/login/login.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/login/auth.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::login {
namespace {

using namespace std::chrono_literals;

// What the script does comes from STANDIN_MODE:
//   prompt  asks for a code, stores it as the provider's entry, reports auth_ok;
//   error   reports auth_error and exits;
//   fail    writes ten lines to standard error and exits without a result;
//   long    writes one line of 700 two-byte characters to standard error and exits;
//   silent  exits without a word;
//   hang    reports its pid and waits, never reading its input;
//   echo    reports its pid and answers each input line with an "echo" frame;
//   late    starts a helper of its own session that shares its output and,
//           on SIGUSR1, prints an auth_url frame and exits; then waits.
constexpr const char* kStandIn = R"JS(
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { spawn } from "node:child_process";

const out = (v) => fs.writeSync(1, JSON.stringify(v) + "\n");
const keys = { claude: "anthropic", codex: "openai-codex", copilot: "github-copilot" };
const mode = process.env.STANDIN_MODE;
const lines = readline.createInterface({ input: process.stdin });
const next = () => new Promise((resolve) => lines.once("line", resolve));

const first = JSON.parse(await next());
if (mode === "hang") {
  lines.close();
  process.stdin.pause();
  out({ t: "waiting", pid: process.pid });
  setInterval(() => {}, 1 << 30);
} else if (mode === "echo") {
  out({ t: "waiting", pid: process.pid });
  lines.on("line", (l) => out({ t: "echo", value: JSON.parse(l).value }));
} else if (mode === "late") {
  const helper = spawn(process.execPath, ["-e",
      "process.on('SIGUSR1', () => { require('fs').writeSync(1, JSON.stringify({t: 'auth_url', url: 'https://late.test/'}) + '\\n'); process.exit(0); });" +
      // Ready once its handler is in: until then node takes SIGUSR1 as the
      // call to open its debugger and would live on.
      "require('fs').writeFileSync(require('path').join(process.env.HOME, 'late-helper-' + process.pid), 'ready');" +
      "setInterval(() => {}, 1 << 30);"],
      { detached: true, stdio: ["ignore", "inherit", "ignore"] });
  out({ t: "waiting", pid: process.pid, helper: helper.pid });
  setInterval(() => {}, 1 << 30);
} else if (mode === "prompt") {
  fs.writeSync(1, "starting the sign-in\n");
  out(42);
  out({ t: "auth_url", url: "https://auth.test/" + first.provider });
  out({ t: "auth_url" });
  out({ t: "prompt", message: "Paste the code" });
  const input = JSON.parse(await next());
  if (input.t !== "auth_input") throw new Error("unexpected " + JSON.stringify(input));
  const file = path.join(process.env.PI_CODING_AGENT_DIR, "auth.json");
  const tmp = file + ".tmp";
  fs.writeFileSync(tmp, JSON.stringify({ [keys[first.provider]]: { type: "oauth", access: input.value } }),
                   { mode: 0o600 });
  fs.renameSync(tmp, file);
  out({ t: "auth_ok" });
  process.exit(0);
} else if (mode === "error") {
  out({ t: "auth_error", message: "denied" });
  process.exit(0);
} else if (mode === "fail") {
  for (let i = 1; i <= 10; i++) fs.writeSync(2, (i === 10 ? "  line " : "line ") + i + (i % 2 ? "\n" : "\n \t\n\n"));
  process.exit(3);
} else if (mode === "long") {
  fs.writeSync(2, "é".repeat(700) + "\n");
  process.exit(3);
} else {
  process.exit(0);
}
)JS";

// A LoginState over a resource folder that holds the stand-in, with the
// frames it sent and the addresses it opened.
class Harness {
 public:
  explicit Harness(std::string mode, std::chrono::milliseconds write_limit = 10s) : mode_(std::move(mode)) {
    EXPECT_TRUE(base::MkdirAll(dir_.Join("res/claude-bridge")));
    EXPECT_TRUE(base::WriteFileAtomic(dir_.Join("res/claude-bridge/pi-login.mjs"), kStandIn));
    EXPECT_TRUE(base::MkdirAll(dir_.Join("pi")));
    LoginState::Deps d;
    d.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(event, kFrameEvent);
      frames_.push_back(payload);
      cv_.notify_all();
    };
    d.open_url = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
    };
    d.resources_dir = [this] { return std::optional<std::string>(dir_.Join("res")); };
    d.source_dir = "";
    d.toolchain_env = [this] {
      std::lock_guard lock(mu_);
      return LoginState::Env{{"STANDIN_MODE", mode_}, {"PI_CODING_AGENT_DIR", dir_.Join("pi")}};
    };
    d.write_limit = write_limit;
    state_ = std::make_unique<LoginState>(std::move(d));
  }

  LoginState& state() { return *state_; }
  void SetMode(std::string mode) {
    std::lock_guard lock(mu_);
    mode_ = std::move(mode);
  }
  /// Ends the state, joining its readers: no frame comes after this.
  void End() { state_.reset(); }

  /// Waits for a frame of provider whose "t" is t; the frame, or null.
  nlohmann::ordered_json Await(const std::string& provider, const std::string& t) {
    std::unique_lock lock(mu_);
    nlohmann::ordered_json found;
    cv_.wait_for(lock, 20s, [&] {
      for (const auto& f : frames_) {
        if (f["provider"] == provider && f["frame"].is_object() && f["frame"].value("t", "") == t) {
          found = f["frame"];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<nlohmann::ordered_json> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  bool AwaitIdle() {
    return testsupport::WaitUntil([&] { return !state_->Running(); }, 20s);
  }
  std::string Auth() { return base::ReadFile(dir_.Join("pi/auth.json")).value_or(""); }
  AuthPaths Paths() { return {dir_.Join("pi/auth.json"), {dir_.Join("none1"), dir_.Join("none2")}}; }

 private:
  testsupport::TempDir dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string mode_;
  std::vector<nlohmann::ordered_json> frames_;
  std::vector<std::string> opened_;
  std::unique_ptr<LoginState> state_;
};

// Whether the process has ended (a zombie not yet reaped counts).
bool Gone(int pid) {
  return testsupport::WaitUntil([pid] {
    if (::kill(pid, 0) != 0) return true;
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
  }, 20s);
}

TEST(LoginState, ASignInRelaysThePromptAndTheInputAndTheScriptStoresTheCredentials) {
  Harness h("prompt");
  ASSERT_TRUE(h.state().Start("codex"));
  EXPECT_TRUE(h.state().Running());
  ASSERT_FALSE(h.Await("codex", "prompt").is_null());
  ASSERT_TRUE(h.state().Input("code \"42\" ü"));
  ASSERT_FALSE(h.Await("codex", "auth_ok").is_null());
  ASSERT_TRUE(h.AwaitIdle());
  h.End();

  // The plain-text line was dropped, the number went through, and nothing
  // followed auth_ok.
  std::vector<std::string> got;
  for (const auto& f : h.Frames()) {
    EXPECT_EQ(f["provider"], "codex");
    got.push_back(f["frame"].dump());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"42", R"({"t":"auth_url","url":"https://auth.test/codex"})",
                                           R"({"t":"auth_url"})", R"({"t":"prompt","message":"Paste the code"})",
                                           R"({"t":"auth_ok"})"}));
  EXPECT_EQ(h.Opened(), std::vector<std::string>{"https://auth.test/codex"});

  EXPECT_EQ(h.Auth(), R"({"openai-codex":{"type":"oauth","access":"code \"42\" ü"}})");
  struct stat st{};
  ASSERT_EQ(::stat(h.Paths().pi_auth.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ProviderAuth auth([&] { return h.Paths(); });
  EXPECT_EQ(auth.Status().dump(),
            R"({"claude":false,"claudeSub":false,"codex":true,"codexSub":true,"copilot":false,"copilotSub":false})");
  ASSERT_TRUE(auth.SignOut("codex"));
  EXPECT_EQ(h.Auth(), "{}");
}

TEST(LoginState, EverySignInEndsWithOneResultFrame) {
  std::string long_tail = "Sign-in stopped: ";
  for (int i = 0; i < 600; i++) long_tail += "é";  // characters, not bytes
  struct Case {
    const char* mode;
    std::string message;
  } cases[] = {
      {"long", long_tail},
      {"error", "denied"},
      {"silent", "Sign-in stopped."},
      // The last six lines with more than white space, whole.
      {"fail", "Sign-in stopped: line 5\nline 6\nline 7\nline 8\nline 9\n  line 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Harness h(c.mode);
    ASSERT_TRUE(h.state().Start("copilot"));
    auto end = h.Await("copilot", "auth_error");
    ASSERT_FALSE(end.is_null());
    ASSERT_TRUE(h.AwaitIdle());
    h.End();
    EXPECT_EQ(end["message"], c.message);
    EXPECT_EQ(h.Frames().size(), 1u);
  }
}

TEST(LoginState, AbortEndsTheScriptAndNothingIsLeftToWriteTo) {
  Harness h("echo");
  ASSERT_TRUE(h.state().Start("claude"));
  auto waiting = h.Await("claude", "waiting");
  ASSERT_FALSE(waiting.is_null());
  ASSERT_TRUE(h.state().Input("one"));
  EXPECT_EQ(h.Await("claude", "echo")["value"], "one");
  h.state().Abort();
  EXPECT_FALSE(h.state().Running());
  EXPECT_EQ(h.Await("claude", "auth_error")["message"], "Sign-in stopped.");
  EXPECT_TRUE(Gone(waiting["pid"].get<int>()));
  auto st = h.state().Input("two");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "No sign-in in progress.");
  h.state().Abort();  // nothing to stop
}

TEST(LoginState, ASecondStartReplacesTheFirstAndItsLateFramesAreDropped) {
  Harness h("late");
  ASSERT_TRUE(h.state().Start("claude"));
  auto first = h.Await("claude", "waiting");
  ASSERT_FALSE(first.is_null());

  h.SetMode("echo");
  ASSERT_TRUE(h.state().Start("codex"));
  ASSERT_FALSE(h.Await("codex", "waiting").is_null());
  EXPECT_TRUE(Gone(first["pid"].get<int>()));
  // The first script's helper still holds its output and prints a frame now.
  const int helper = first["helper"].get<int>();
  const std::string ready = base::JoinPath(base::Getenv("HOME"), "late-helper-" + std::to_string(helper));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::ReadFile(ready).value_or("") == "ready"; }, 20s));
  ASSERT_EQ(::kill(helper, SIGUSR1), 0);
  EXPECT_TRUE(Gone(helper));
  // Its output closes: the first sign-in ends on the page, the second runs on.
  EXPECT_EQ(h.Await("claude", "auth_error")["message"], "Sign-in stopped.");
  EXPECT_TRUE(h.state().Running());
  ASSERT_TRUE(h.state().Input("for codex"));
  EXPECT_EQ(h.Await("codex", "echo")["value"], "for codex");
  EXPECT_TRUE(h.state().Running());

  for (const auto& f : h.Frames()) EXPECT_NE(f["frame"].value("t", ""), "auth_url") << f.dump();
  EXPECT_TRUE(h.Opened().empty());
}

TEST(LoginState, RefusalsAndFailuresOfTheStartAndTheInput) {
  {
    Harness h("hang");
    ASSERT_TRUE(h.state().Start("codex"));
    auto st = h.state().Start("Claude");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unknown provider: Claude");
    EXPECT_TRUE(h.state().Running());  // untouched
  }
  {
    // node on none of the script's PATH.
    Harness h("hang");
    LoginState::Deps d;
    d.emit = [](const std::string&, const nlohmann::ordered_json&) {};
    d.open_url = [](const std::string&) {};
    testsupport::TempDir res;
    ASSERT_TRUE(base::MkdirAll(res.Join("resources/claude-bridge")));
    ASSERT_TRUE(base::WriteFileAtomic(res.Join("resources/claude-bridge/pi-login.mjs"), kStandIn));
    d.resources_dir = [&] { return std::optional<std::string>(res.path()); };
    d.source_dir = "";
    d.toolchain_env = [&] { return LoginState::Env{{"PATH", res.Join("bin")}}; };
    LoginState no_node(std::move(d));
    auto st = no_node.Start("claude");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("Could not start sign-in (is Node installed?): exec \"node\": "))
        << st.error().message();
    EXPECT_FALSE(no_node.Running());
  }
  {
    LoginState::Deps d;
    d.emit = [](const std::string&, const nlohmann::ordered_json&) {};
    d.open_url = [](const std::string&) {};
    testsupport::TempDir empty;
    d.resources_dir = [&] { return std::optional<std::string>(empty.path()); };
    d.source_dir = empty.path();
    LoginState no_script(std::move(d));
    auto st = no_script.Start("claude");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "The sign-in helper is missing from this install.");
  }
  {
    // A script that never reads its input: the line waits no longer than the limit.
    Harness h("hang", 300ms);
    ASSERT_TRUE(h.state().Start("claude"));
    ASSERT_FALSE(h.Await("claude", "waiting").is_null());
    auto st = h.state().Input(std::string(16u << 20, 'x'));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the sign-in helper did not take its input in time");
    EXPECT_TRUE(h.state().Running());
  }
}

}  // namespace
}  // namespace quenlor::desktop::login
