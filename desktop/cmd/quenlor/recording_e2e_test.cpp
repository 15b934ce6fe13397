// Session recordings as the running application serves them to its page: a
// recording started, fed JPEG frames through invokeBytes with their headers
// (small ones in messages, large ones posted), stopped into a project's
// recordings folder with a video that the real ffmpeg made, then listed,
// read back as an ArrayBuffer and revealed through a file manager on the
// session bus; another one cancelled.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
#include "pkg/base/base64.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;
using testing::GuiSession;
using Json = nlohmann::json;

// Runs the body of an async function in the main window's page; its value,
// or null when the page could not run it in time.
Json RunInPage(shell::Shell& sh, const std::string& body) { return PageDriver(sh, 60s).Run(body); }

// What ffprobe says of a video's first stream.
Json Probe(const std::string& path) {
  base::Command cmd;
  cmd.program = "ffprobe";
  cmd.args = {"-v",   "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of",
              "json", path};
  auto out = base::RunCapture(cmd, 60s);
  if (!out || !out->status.ok()) return nullptr;
  return Json::parse(out->out, nullptr, false);
}

// A file manager on the session bus that writes the items it is asked to
// show into a file.
std::string FileManagerTemplate(const std::string& shown) {
  return "import dbus\n"
         "BUS_NAME = 'org.freedesktop.FileManager1'\n"
         "MAIN_OBJ = '/org/freedesktop/FileManager1'\n"
         "MAIN_IFACE = 'org.freedesktop.FileManager1'\n"
         "SYSTEM_BUS = False\n"
         "def load(mock, parameters):\n"
         "    mock.AddMethods(MAIN_IFACE, [('ShowItems', 'ass', '',\n"
         "        'open(\"" +
         shown + "\", \"a\").write(\"\\\\n\".join(args[0]) + \"\\\\n\")')])\n";
}

void RecordingsThroughThePage() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  testsupport::ScopedEnv ffmpeg("QUENLOR_FFMPEG", nullptr);  // the one on PATH

  // A files root (with a space, for the reveal's address) holding a project.
  const std::string root = home.dir.Join("files root");
  ASSERT_TRUE(base::MkdirAll(root + "/proj"));
  ASSERT_TRUE(base::WriteFileAtomic(home.config_dir + "/config.toml", "[files]\nroot = \"" + root + "\"\n"));

  // The page's frames: real JPEGs of one size, a small one that the bridge
  // sends in a message and a detailed one over 4 KiB that it posts with its
  // headers.
  auto make_jpeg = [&](const std::string& path, const std::string& source) {
    base::Command cmd;
    cmd.program = "ffmpeg";
    cmd.args = {"-y",   "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                source, "-frames:v",    "1",         "-q:v",  "2",  path};
    auto made = base::RunCapture(cmd, 60s);
    return made && made->status.ok() ? base::ReadFile(path).value_or("") : std::string();
  };
  const std::string frame_path = home.dir.Join("frame.jpg");
  const std::string small = make_jpeg(frame_path, "color=c=0x22aa44:s=320x240");
  const std::string large = make_jpeg(home.dir.Join("large.jpg"), "testsrc=s=320x240");
  ASSERT_FALSE(small.empty());
  ASSERT_LT(small.size(), 4096u);
  ASSERT_GT(large.size(), 8192u);
  const std::string frame_b64 = base::Base64Encode(small);
  const std::string large_b64 = base::Base64Encode(large);

  const std::string shown = home.dir.Join("shown");
  const std::string fm = home.dir.Join("filemanager.py");
  ASSERT_TRUE(base::WriteFileAtomic(fm, FileManagerTemplate(shown)));
  auto file_manager = testing::Mock::Start((*gui)->private_bus(), fm, "org.freedesktop.FileManager1");
  ASSERT_TRUE(file_manager) << file_manager.error().message();

  // Frames of a recording in progress go to a private folder under the
  // system's temporary folder, never to the runtime folder (often in memory).
  const std::string tmp = home.dir.Join("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp));
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp);
  const std::string runtime = base::PrivateRuntimeDir().value_or("");
  ASSERT_FALSE(runtime.empty());
  Options opts;
  std::thread driver;
  opts.after_setup = [&](shell::Shell& sh) {
    driver = std::thread([&] {
      struct ExitAtEnd {
        shell::Shell& sh;
        ~ExitAtEnd() {
          shell::Shell* s = &sh;
          sh.RunOnMain([s] { s->Exit(0); });
        }
      } exit_at_end{sh};
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] {
            return RunInPage(sh, "return !!window.__QUENLOR__ && document.readyState === 'complete';") == Json(true);
          },
          60s));

      // Start, ten frames 100 ms apart, the refusals, and the stop.
      Json fed = RunInPage(sh, R"JS(
        const Q = window.__QUENLOR__;
        const err = (p) => p.then((v) => ({ok: v}), (e) => ({err: String(e)}));
        const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const jpeg = bytes(")JS" + frame_b64 +
                                   R"JS(");
        const large = bytes(")JS" + large_b64 +
                                   R"JS(");
        const id = await Q.invoke("recording_start");
        const answers = [];
        for (let i = 0; i < 10; i++) {
          answers.push(await err(Q.invokeBytes("recording_frame", i % 2 ? large : jpeg,
                                               {"X-Rec-Id": id, "x-ts": String(1000 + 100 * i)})));
        }
        const refused = {
          named: await err(Q.invoke("recording_frame", {id})),
          noTime: await err(Q.invokeBytes("recording_frame", jpeg, {"x-rec-id": id})),
          notJpeg: await err(Q.invokeBytes("recording_frame", new Uint8Array(64), {"x-rec-id": id, "x-ts": "1"})),
        };
        const stop = await err(Q.invoke("recording_stop", {id, name: "live-e2e", stepsJson: '[{"t":"click"},{"t":"type"}]',
                                                            startedAt: "2026-01-02T03:04:05Z", durationMs: 1000,
                                                            project: "/proj"}));
        const late = await err(Q.invokeBytes("recording_frame", jpeg, {"x-rec-id": id, "x-ts": "5000"}));
        const lateLarge = await err(Q.invokeBytes("recording_frame", large, {"x-rec-id": id, "x-ts": "5000"}));
        // A second recording, with one frame, cancelled further on.
        const cancelled = {id: await Q.invoke("recording_start")};
        cancelled.frame = await err(Q.invokeBytes("recording_frame", large, {"x-rec-id": cancelled.id, "x-ts": "1"}));
        return {id, answers, refused, stop, late, lateLarge, cancelled};)JS");
      ASSERT_TRUE(fed.is_object()) << fed.dump();
      const std::string id = fed["id"].get<std::string>();
      EXPECT_EQ(id, std::to_string(::getpid()) + "-1");
      for (const auto& a : fed["answers"]) EXPECT_EQ(a, Json({{"ok", nullptr}}));
      EXPECT_EQ(fed["refused"], Json({{"named", {{"err", "recording_frame takes raw JPEG bytes"}}},
                                      {"noTime", {{"err", "missing x-ts"}}},
                                      {"notJpeg", {{"err", "not a JPEG frame"}}}}));
      EXPECT_EQ(fed["late"], Json({{"err", "no such recording"}}));
      EXPECT_EQ(fed["lateLarge"], Json({{"err", "no such recording"}}));
      Json cancelled = fed["cancelled"];
      ASSERT_TRUE(cancelled["id"].is_string()) << fed.dump();
      const std::string cancelled_id = cancelled["id"].get<std::string>();
      EXPECT_EQ(cancelled_id, std::to_string(::getpid()) + "-2");
      EXPECT_EQ(cancelled["frame"], Json({{"ok", nullptr}}));
      const std::string open_folder = tmp + "/quenlor-rec-" + cancelled_id;
      struct stat folder_st {};
      ASSERT_EQ(::lstat(open_folder.c_str(), &folder_st), 0) << open_folder;
      EXPECT_TRUE(S_ISDIR(folder_st.st_mode));
      EXPECT_EQ(folder_st.st_mode & 0777, 0700u);
      EXPECT_EQ(folder_st.st_uid, ::getuid());
      EXPECT_EQ(base::ReadFile(open_folder + "/f000001.jpg").value_or(""), large);
      EXPECT_FALSE(base::ExistsNoFollow(runtime + "/quenlor-rec-" + cancelled_id));
      cancelled.update(RunInPage(sh, "const Q = window.__QUENLOR__;"
                                     "const err = (p) => p.then((v) => ({ok: v}), (e) => ({err: String(e)}));"
                                     "const id = " + Json(cancelled_id).dump() + ";"
                                     "const jpeg = Uint8Array.from(atob('" + frame_b64 + "'), (c) => c.charCodeAt(0));"
                                     "return {cancel: await err(Q.invoke('recording_cancel', {id})),"
                                     "late: await err(Q.invokeBytes('recording_frame', jpeg,"
                                     " {'x-rec-id': id, 'x-ts': '2'}))};"));
      EXPECT_EQ(cancelled["cancel"], Json({{"ok", nullptr}}));
      EXPECT_EQ(cancelled["late"], Json({{"err", "no such recording"}}));
      EXPECT_FALSE(base::ExistsNoFollow(open_folder));
      ASSERT_TRUE(fed["stop"].contains("ok")) << fed.dump();
      const Json saved = Json::parse(fed["stop"]["ok"].get<std::string>(), nullptr, false);
      const std::string folder = root + "/proj/recordings";
      EXPECT_EQ(saved,
                Json({{"error", nullptr}, {"json", folder + "/live-e2e.json"}, {"video", folder + "/live-e2e.mp4"}}));
      EXPECT_FALSE(base::ExistsNoFollow(tmp + "/quenlor-rec-" + id));
      Json probe = Probe(folder + "/live-e2e.mp4");
      ASSERT_TRUE(probe.is_object());
      EXPECT_EQ(probe["streams"][0], Json({{"codec_name", "h264"}, {"width", 320}, {"height", 240}}));

      // Listed, read back as bytes, revealed.
      const std::string mp4 = folder + "/live-e2e.mp4";
      Json after = RunInPage(sh, R"JS(
        const Q = window.__QUENLOR__;
        const err = (p) => p.then((v) => ({ok: v}), (e) => ({err: String(e)}));
        const list = JSON.parse(await Q.invoke("recording_list", {project: "proj"}));
        const video = await Q.invoke("recording_read", {path: )JS" +
                                     Json(mp4).dump() + R"JS(});
        const meta = await Q.invoke("recording_read", {path: )JS" +
                                     Json(folder + "/live-e2e.json").dump() + R"JS(});
        return {
          list,
          isBuffer: video instanceof ArrayBuffer,
          size: video.byteLength,
          brand: new TextDecoder().decode(new Uint8Array(video, 4, 4)),
          meta: JSON.parse(new TextDecoder().decode(meta)),
          outside: await err(Q.invoke("recording_read", {path: )JS" +
                                     Json(frame_path).dump() + R"JS(})),
          reveal: await err(Q.invoke("recording_reveal", {path: )JS" +
                                     Json(mp4).dump() + R"JS(})),
        };)JS");
      ASSERT_TRUE(after.is_object()) << after.dump();
      ASSERT_EQ(after["list"].size(), 1u) << after.dump();
      EXPECT_EQ(after["list"][0], Json({{"durationMs", 1000},
                                        {"error", nullptr},
                                        {"json", folder + "/live-e2e.json"},
                                        {"name", "live-e2e"},
                                        {"startedAt", "2026-01-02T03:04:05Z"},
                                        {"steps", 2},
                                        {"video", mp4}}));
      EXPECT_EQ(after["isBuffer"], true);
      struct stat st {};
      ASSERT_EQ(::stat(mp4.c_str(), &st), 0);
      EXPECT_EQ(after["size"], st.st_size);
      EXPECT_EQ(after["brand"], "ftyp");
      EXPECT_EQ(after["meta"]["frames"], 10);
      EXPECT_EQ(after["meta"]["videoOffsetMs"], 1000);
      EXPECT_EQ(after["outside"], Json({{"err", "Not a Quenlor recording."}}));
      EXPECT_EQ(after["reveal"], Json({{"ok", nullptr}}));
      EXPECT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(shown); }, 30s));
      const std::string uri = base::ReadFile(shown).value_or("");
      ASSERT_TRUE(base::HasPrefix(uri, "file://")) << uri;
      EXPECT_EQ(uri.find(' '), std::string::npos) << uri;
      EXPECT_EQ(base::PercentDecode(std::string_view(uri).substr(7)), mp4 + "\n");
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (driver.joinable()) driver.join();
}

TEST(DesktopRecordings, RecordedStoppedListedReadAndRevealedThroughThePage) { InOwnProcess(RecordingsThroughThePage); }

}  // namespace
}  // namespace quenlor::desktop::app
