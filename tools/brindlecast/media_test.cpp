#include "tools/brindlecast/media.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/video_probe_test.h"

namespace quenlor::brindlecast {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "";
}

// Tools of the tests' own in a folder put first on PATH; each logs its
// arguments (and DEVELOPER_DIR) to calls.log.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.Join("calls.log");
    path_ = std::make_unique<ScopedEnv>("PATH", dir_.Join("bin") + ":" + base::Getenv("PATH"));
  }
  std::string Tool(const std::string& name, const std::string& body) {
    std::string p = dir_.Write("bin/" + name, "#!/bin/sh\necho \"" + name + " $* dir=$DEVELOPER_DIR\" >> " +
                                                  base::ShellQuote(log_) + "\n" + body + "\n");
    chmod(p.c_str(), 0755);
    return p;
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (auto& l : base::Split(Slurp(log_), '\n'))
      if (!l.empty()) out.push_back(l);
    return out;
  }
  RunContext ctx_;
  TempDir dir_;
  std::string log_;
  std::unique_ptr<ScopedEnv> path_;
};

TEST_F(ToolsTest, FailuresNameProgramArgumentsCauseAndTheToolsWords) {
  Tool("adb", "printf 'partial out\\n'; printf 'error: device offline\\n' >&2; exit 3");
  const Args args{"-s", "emulator-5554", "shell", "wm", "size"};

  auto out = Output(ctx_, "adb", args);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "adb [-s emulator-5554 shell wm size]: exit status 3: error: device offline\n");
  ASSERT_NE(out.error().cause(), nullptr);
  EXPECT_EQ(out.error().cause()->code(), 3);

  CommandOutput kept = OutputKeep(ctx_, "adb", args);
  EXPECT_FALSE(kept.status);
  EXPECT_EQ(kept.out, "partial out\n");

  auto run = brindlecast::Run(ctx_, "adb", args);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(),
            "adb [-s emulator-5554 shell wm size]: exit status 3: partial out\nerror: device offline");

  auto missing = Output(ctx_, "brindlecast-no-such-tool", {"a", "b"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasPrefix(missing.error().message(), "brindlecast-no-such-tool [a b]: exec "))
      << missing.error().message();
  EXPECT_TRUE(base::HasSuffix(missing.error().message(), ": ")) << missing.error().message();

  Tool("ok", "printf 'hello\\n'; printf 'noise\\n' >&2");
  auto fine = Output(ctx_, "ok", {});
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(*fine, "hello\n");
  EXPECT_TRUE(brindlecast::Run(ctx_, "ok", {}));
}

TEST_F(ToolsTest, AHangingToolMeetsItsTimeLimit) {
  const auto started = std::chrono::steady_clock::now();
  auto out = Output(ctx_, "sleep", {"60"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is("timeout")) << out.error().message();
  EXPECT_TRUE(base::HasPrefix(out.error().message(), "sleep [60]: \"sleep\" timed out after 300ms: "))
      << out.error().message();
  auto run = brindlecast::Run(ctx_, "sleep", {"60"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is("timeout"));
  Tool("talker", "printf 'some words\\n' >&2; exec sleep 60");
  auto cap = CaptureTo(ctx_, dir_.Join("cap.out"), "talker", {}, std::chrono::milliseconds(500));
  ASSERT_FALSE(cap);
  EXPECT_TRUE(cap.error().Is("timeout"));
  EXPECT_TRUE(base::HasSuffix(cap.error().message(), ": some words\n")) << cap.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// idb that complains about SimulatorKit for every command but "kill"; with
// a "fixed" file present it answers instead.
TEST_F(ToolsTest, IdbIsRetriedOnceOnlyWithADeveloperFolder) {
  const std::string fixed = dir_.Join("fixed");
  Tool("idb", "[ \"$1\" = kill ] && exit 0\n[ -e " + base::ShellQuote(fixed) +
                  " ] && { echo targets; exit 0; }\necho 'error: SimulatorKit is required' >&2; exit 1");

  // No developer folder (always so on Linux): one try.
  auto out = Output(ctx_, "idb", {"list-targets"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "idb [list-targets]: exit status 1: error: SimulatorKit is required\n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"idb list-targets dir="}));

  // With one: the companions are stopped, the command runs once more, and a
  // second failure is the answer.
  const RunContext xcode({.developer_dir = "/X.app/Contents/Developer"});
  std::remove(log_.c_str());
  out = Output(xcode, "idb", {"list-targets"});
  ASSERT_FALSE(out);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"idb list-targets dir=/X.app/Contents/Developer",
                                               "idb kill dir=/X.app/Contents/Developer",
                                               "idb list-targets dir=/X.app/Contents/Developer"}));
  std::remove(log_.c_str());
  auto run = brindlecast::Run(xcode, "idb", {"ui", "tap", "1", "2"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "idb [ui tap 1 2]: exit status 1: error: SimulatorKit is required");
  EXPECT_EQ(Calls().size(), 3u);

  // Another program with the same words, or idb by its path, is not retried
  // and gets no developer folder.
  std::remove(log_.c_str());
  Tool("xcrun", "echo 'SimulatorKit is required' >&2; exit 1");
  EXPECT_FALSE(Output(xcode, "xcrun", {"simctl"}));
  EXPECT_FALSE(Output(xcode, dir_.Join("bin/idb"), {"describe"}));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"xcrun simctl dir=", "idb describe dir="}));

  // A retry that works answers with the second output.
  std::remove(log_.c_str());
  Tool("idb", "[ \"$1\" = kill ] && { touch " + base::ShellQuote(fixed) + "; exit 0; }\n[ -e " +
                  base::ShellQuote(fixed) +
                  " ] && { echo targets; exit 0; }\necho 'error: SimulatorKit is required' >&2; exit 1");
  out = Output(xcode, "idb", {"list-targets"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "targets\n");
}

TEST_F(ToolsTest, CaptureToWritesStandardOutputIntoTheFile) {
  Tool("shot", "printf 'PNGDATA'; [ \"$1\" = bad ] && { printf 'no display\\n' >&2; exit 2; }; exit 0");
  const std::string file = dir_.Write("shots/a.png", "an older and much longer content");
  const mode_t old_mask = umask(022);
  std::remove(file.c_str());
  ASSERT_TRUE(CaptureTo(ctx_, file, "shot", {"good"}));
  umask(old_mask);
  EXPECT_EQ(Slurp(file), "PNGDATA");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  dir_.Write("shots/b.png", "an older and much longer content");
  auto bad = CaptureTo(ctx_, dir_.Join("shots/b.png"), "shot", {"bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "shot [bad]: exit status 2: no display\n");
  EXPECT_EQ(Slurp(dir_.Join("shots/b.png")), "PNGDATA");

  std::remove(log_.c_str());
  const std::string nowhere = dir_.Join("missing/folder/c.png");
  auto none = CaptureTo(ctx_, nowhere, "shot", {"good"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "open " + nowhere + ": no such file or directory");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ToolsTest, FilesAndFFmpegPresence) {
  EXPECT_FALSE(FileNonEmpty(dir_.Join("none")));
  EXPECT_FALSE(FileNonEmpty(dir_.Write("empty", "")));
  EXPECT_TRUE(FileNonEmpty(dir_.Write("full", "x")));
  EXPECT_TRUE(HaveFFmpeg());
  ScopedEnv empty_path("PATH", dir_.Join("bin"));
  EXPECT_FALSE(HaveFFmpeg());
  auto gif = ToGIF(ctx_, dir_.Join("full"), dir_.Join("out.gif"));
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().message(), "ffmpeg not found on PATH");
}

TEST_F(ToolsTest, AnEmptyVideoStartsNoFFmpeg) {
  Tool("ffmpeg", "exit 0");
  const std::string empty = dir_.Write("rec.mp4", "");
  for (const std::string& mp4 : {empty, dir_.Join("gone.mp4")}) {
    auto gif = ToGIF(ctx_, mp4, dir_.Join("rec.gif"));
    ASSERT_FALSE(gif);
    EXPECT_EQ(gif.error().message(), "no source video to convert (" + mp4 + ")");
  }
  EXPECT_TRUE(Calls().empty());
}

TEST(MediaTest, ToGIFMakesA640WideAnimationFromARealVideo) {
  TempDir dir;
  const RunContext ctx;
  const std::string mp4 = dir.Join("rec.mp4"), gif = dir.Join("rec.gif");
  ASSERT_TRUE(brindlecast::Run(ctx, "ffmpeg",
                               {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=320x240:rate=25",
                                "-pix_fmt", "yuv420p", mp4}));
  dir.Write("rec.gif", "an older file");
  auto made = ToGIF(ctx, mp4, gif);
  ASSERT_TRUE(made) << made.error().message();
  const std::string data = Slurp(gif);
  ASSERT_GT(data.size(), 10u);
  EXPECT_EQ(data.substr(0, 6), "GIF89a");
  const int width = static_cast<unsigned char>(data[6]) | (static_cast<unsigned char>(data[7]) << 8);
  const int height = static_cast<unsigned char>(data[8]) | (static_cast<unsigned char>(data[9]) << 8);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  const VideoFacts facts = ProbeVideo(gif, /*count_frames=*/true);
  ASSERT_EQ(facts.error, "");
  EXPECT_EQ(facts.frames, 15);
}

TEST(MediaTest, KillGroupEndsTheChildAndWhatItStarted) {
  TempDir dir;
  base::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", "sleep 300 & echo $! > " + base::ShellQuote(dir.Join("grandchild")) + "; wait"};
  auto p = base::Process::Start(cmd);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !base::TrimSpace(Slurp(dir.Join("grandchild"))).empty(); }));
  const auto grandchild = base::ParseInt(base::TrimSpace(Slurp(dir.Join("grandchild"))));
  ASSERT_TRUE(grandchild);
  KillGroup(*p);
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return kill(static_cast<pid_t>(*grandchild), 0) != 0; }));
}

}  // namespace
}  // namespace quenlor::brindlecast
