// The voice chat's commands as the running application serves them to its
// page: listening to a WAV file of espeak-ng speech through the real worker
// with its lines arriving on the page's channel, an abort, and the fixed
// answers of the other speech commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;
using testing::GuiSession;
using Json = nlohmann::json;

// Runs the body of an async function in the main window's page; its value,
// or null when the page could not run it in time.
Json RunInPage(shell::Shell& sh, const std::string& body) { return PageDriver(sh, 30s).Run(body); }

// Invokes a command as the page does: {"ok": answer} or {"err": text}.
Json Invoke(shell::Shell& sh, const std::string& command, const Json& args = Json::object()) {
  return PageDriver(sh).Invoke(command, args);
}

// Starts listening with a channel whose messages (texts, parsed as the page
// does) the page keeps under window.__heard[name].
Json Listen(shell::Shell& sh, const std::string& name, const Json& args) {
  return RunInPage(sh, R"JS(
    const Q = window.__QUENLOR__;
    window.__heard = window.__heard || {};
    const heard = window.__heard[)JS" +
                           Json(name).dump() + R"JS(] = [];
    const onEvent = Q.channel((m) => heard.push(typeof m === "string" ? JSON.parse(m) : {type: "not a text"}));
    try { return {ok: await Q.invoke("speech_listen", Object.assign({onEvent}, )JS" +
                           args.dump() + R"JS())}; }
    catch (e) { return {err: String(e)}; })JS");
}

// What the channel heard, once its last message is "end".
Json HeardToTheEnd(shell::Shell& sh, const std::string& name) {
  Json heard;
  testsupport::WaitUntil(
      [&] {
        heard = RunInPage(sh, "return (window.__heard || {})[" + Json(name).dump() + "] || [];");
        return heard.is_array() && !heard.empty() && heard.back().value("type", "") == "end";
      },
      60s);
  return heard;
}

void TheVoiceChatListensThroughThePage() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  const std::string wav = home.dir.Join("words.wav");
  {
    base::Command cmd;
    cmd.program = "espeak-ng";
    cmd.args = {"-v", "en-us", "-a", "25", "-s", "160", "-w", wav, "i would like a cup of coffee"};
    auto out = base::RunCapture(cmd, 60s);
    ASSERT_TRUE(out && out->status.ok());
  }
  const std::string held = home.dir.Join("held.wav");
  // A streamed WAV whose audio never comes: listening waits until aborted.
  ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);
  base::Fd held_fd(open(held.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held_fd.valid());
  const unsigned char header[44] = {'R', 'I', 'F', 'F', 0xff, 0xff, 0xff, 0xff, 'W', 'A',  'V',  'E',  'f',  'm', 't',
                                    ' ', 16,  0,   0,   0,    1,    0,    1,    0,   0x80, 0x3e, 0,    0,    0,   0x7d,
                                    0,   0,   2,   0,   16,   0,    'd',  'a',  't', 'a',  0xff, 0xff, 0xff, 0xff};
  ASSERT_TRUE(base::WriteFull(held_fd.get(), std::string_view(reinterpret_cast<const char*>(header), sizeof header)));

  // The application finds its worker beside its program: here the test's
  // own, beside which the build links it as beside the application.
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe);
  std::error_code ec;
  ASSERT_TRUE(
      std::filesystem::equivalent(base::JoinPath(base::DirName(*exe), "quenlor-listen"), QUENLOR_LISTEN_BIN, ec))
      << ec.message();
  Options opts;
  std::thread driver;
  opts.after_setup = [&](shell::Shell& sh) {
    driver = std::thread([&, shp = &sh] {
      shell::Shell& sh = *shp;
      struct ExitAtEnd {
        shell::Shell& sh;
        ~ExitAtEnd() {
          shell::Shell* p = &sh;
          sh.RunOnMain([p] { p->Exit(0); });
        }
      } exit_at_end{sh};
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] { return RunInPage(sh, "return !!window.__QUENLOR__ && document.readyState === 'complete';") == true; },
          60s));

      // The fixed answers.
      const Json caps = {
          {"listen", true}, {"mic", "granted"}, {"platform", "linux"}, {"speak", "webview"}, {"speech", "not_needed"}};
      EXPECT_EQ(Invoke(sh, "speech_status"), Json({{"ok", caps}}));
      EXPECT_EQ(Invoke(sh, "speech_request", {{"what", "microphone"}}), Json({{"ok", caps}}));
      EXPECT_EQ(RunInPage(sh, R"JS(
        const Q = window.__QUENLOR__;
        try { await Q.invoke("speech_speak", {text: "hi", locale: "en-US", rate: 1.5, onEvent: Q.channel(() => {})});
              return "spoke"; }
        catch (e) { return String(e); })JS"),
                "webview");
      EXPECT_EQ(Invoke(sh, "speech_speak_stop"), Json({{"ok", nullptr}}));
      EXPECT_EQ(Invoke(sh, "speech_listen_stop"), Json({{"ok", nullptr}}));
      EXPECT_EQ(Invoke(sh, "speech_listen_abort"), Json({{"ok", nullptr}}));

      // The words of the file arrive on the page's channel.
      EXPECT_EQ(Listen(sh, "words", {{"locale", "en_US"}, {"file", wav}}), Json({{"ok", nullptr}}));
      const Json words = HeardToTheEnd(sh, "words");
      ASSERT_GE(words.size(), 4u) << words.dump();
      EXPECT_EQ(words.front(), Json({{"type", "ready"}}));
      EXPECT_EQ(words[1].value("type", ""), "partial") << words.dump();
      const Json& final = words[words.size() - 2];
      EXPECT_EQ(final.value("type", ""), "final") << words.dump();
      const std::string text = final.value("text", "");
      EXPECT_TRUE(text.find("would like") != std::string::npos && text.find("coffee") != std::string::npos) << text;

      // An abort ends a session that waits for its audio with "end" alone.
      EXPECT_EQ(Listen(sh, "held", {{"locale", "en-US"}, {"file", held}}), Json({{"ok", nullptr}}));
      // Once it listens (loading the model takes a while on a busy machine).
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] { return RunInPage(sh, "return ((window.__heard || {}).held || []).length > 0;") == true; }, 60s));
      EXPECT_EQ(Invoke(sh, "speech_listen_abort"), Json({{"ok", nullptr}}));
      EXPECT_EQ(HeardToTheEnd(sh, "held"), Json::array({{{"type", "ready"}}, {{"type", "end"}}}));
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (driver.joinable()) driver.join();
}

TEST(DesktopSpeech, TheVoiceChatListensThroughThePage) { InOwnProcess(TheVoiceChatListensThroughThePage); }

}  // namespace
}  // namespace quenlor::desktop::app
