#include "desktop/emulators/progress.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "desktop/store/store.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/stopped_runs.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::emulators {
namespace {

using testsupport::RunThenStop;
using testsupport::SleeperBody;
using testsupport::TempDir;

std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> got;
  EmitFn Fn() {
    return [this](const std::string& event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mu);
      got.emplace_back(event, payload);
    };
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [event, p] : got) out.push_back(p["message"].get<std::string>());
    return out;
  }
};

TEST(EmuProgress, StepAndFinalEventsCarryTheirFieldsInOrder) {
  Events ev;
  EmitEmuStep(ev.Fn(), "android", "Creating emulator (AVD)…");
  EmitEmuDone(ev.Fn(), "ios", base::Ok());
  base::Status failed = base::Fail(base::Error("java exited with exit code: 1").Wrap("sdkmanager emulator"));
  EmitEmuDone(ev.Fn(), "android", failed);
  EmitEmuStep(EmitFn(), "android", "nobody listens");  // an empty emit sends nothing

  ASSERT_EQ(ev.got.size(), 3u);
  for (const auto& [event, p] : ev.got) EXPECT_EQ(event, "emu://progress");
  EXPECT_EQ(ev.got[0].second.dump(),
            R"({"platform":"android","message":"Creating emulator (AVD)…","done":false,"error":null})");
  EXPECT_EQ(ev.got[1].second.dump(), R"({"platform":"ios","message":"","done":true,"error":null})");
  EXPECT_EQ(
      ev.got[2].second.dump(),
      R"({"platform":"android","message":"","done":true,"error":"sdkmanager emulator: java exited with exit code: 1"})");
}

// The tool prints blank and padded lines, a CRLF line and bytes that are
// not UTF-8, writes 1 MiB to its error output first (which must not stall
// it), counts the answers it reads and says where the toolchain is on PATH.
TEST(RunStreamed, PassesTrimmedLinesReadsAnswersAndReportsTheExit) {
  TempDir dir;
  std::filesystem::create_directories(store::ToolchainDir() + "/node/bin");
  std::string tool = Script(dir, "tool", R"(head -c 1048576 /dev/zero >&2
printf '  hello there  \n   \n\nwindows line\r\nbad \377 byte\n'
n=0
while read -r a; do [ "$a" = y ] && n=$((n+1)); done
echo "answers $n"
echo "path ${PATH%%:*}"
printf 'no line feed at the end'
exit "${CODE:-0}"
)");
  Events yes;
  ASSERT_TRUE(RunStreamed(yes.Fn(), "android", tool, {}, true));
  EXPECT_EQ(yes.Messages(),
            (std::vector<std::string>{"hello there", "windows line", "bad \xEF\xBF\xBD byte", "answers 50",
                                      "path " + store::ToolchainDir() + "/node/bin", "no line feed at the end"}));
  for (const auto& [event, p] : yes.got) EXPECT_EQ(p["platform"], "android");

  Events no;
  std::string failing = Script(dir, "failing", "echo \"answers $(wc -l)\"\nexit 3\n");
  auto st = RunStreamed(no.Fn(), "android", failing, {}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), failing + " exited with exit code: 3");
  EXPECT_EQ(no.Messages(), std::vector<std::string>{"answers 0"});
}

TEST(RunStreamed, ASignalOrAFailedStartIsTheError) {
  TempDir dir;
  Events ev;
  std::string killed = Script(dir, "killed", "kill -9 $$\n");
  auto st = RunStreamed(ev.Fn(), "android", killed, {}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), killed + " exited with signal: killed");

  std::string missing = dir.Join("no-such-tool");
  st = RunStreamed(ev.Fn(), "android", missing, {}, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("spawn " + missing + ": ")) << st.error().message();
  EXPECT_TRUE(ev.got.empty());
}

// The application's exit ends the streamed tool and npm at once, their
// children included, each failing as canceled.
TEST(RunStreamed, ARaisedStopEndsTheToolAndItsChildren) {
  TempDir dir;
  Events ev;
  const std::string tool = Script(dir, "tool", "echo started\n" + SleeperBody(dir));
  base::Stop stop;
  auto st = RunThenStop(dir, stop, [&] { return RunStreamed(ev.Fn(), "android", tool, {}, true, &stop); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().ends_with("canceled")) << st.error().message();
}

TEST(RunNpm, ARaisedStopEndsNpmAndItsChildren) {
  TempDir dir, work;
  const std::string npm = Script(dir, "npm", SleeperBody(dir));
  base::Stop stop;
  auto st = RunThenStop(dir, stop, [&] { return RunNpm(npm, {"install"}, work.path(), &stop); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().ends_with("canceled")) << st.error().message();
}

TEST(RunAvdmanager, ReportsTheLastSixLinesOfItsErrorsElseOfItsOutput) {
  TempDir dir;
  struct Case {
    const char* body;
    std::string want;  // "" for success
  } cases[] = {
      {"for i in 1 2 3 4 5 6 7 8; do echo \"out $i\"; done\nexit 1\n",
       "avdmanager failed (exit code: 1). out 3\nout 4\nout 5\nout 6\nout 7\nout 8"},
      {"exit 1\n", "avdmanager failed (exit code: 1). no output"},
      {"echo ignored\nprintf '  \\n e1\\r\\ne2 \\n\\n' >&2\nexit 2\n", "avdmanager failed (exit code: 2). e1\ne2"},
      {"n=0\nwhile read -r a; do [ \"$a\" = no ] && n=$((n+1)); done\necho \"read $n\" >&2\nexit 1\n",
       "avdmanager failed (exit code: 1). read 20"},
      {"echo 'only a warning' >&2\nexit 0\n", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string tool = Script(dir, "avd" + std::to_string(i++), c.body);
    auto st = RunAvdmanager(tool, {"create", "avd"});
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.body;
    } else {
      ASSERT_FALSE(st) << c.body;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  auto st = RunAvdmanager(dir.Join("missing"), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("spawn " + dir.Join("missing") + ": "));
}

TEST(RunNpm, ReportsTheLastFifteenNonBlankLinesOutputFirst) {
  TempDir dir;
  std::string npm = Script(dir, "npm", R"(if read -r line; then echo "input: $line" >&2; fi
echo "cwd $PWD args $*"
i=1
while [ $i -le 30 ]; do echo "out $i"; echo "   "; i=$((i+1)); done
printf 'out last' 
i=1
while [ $i -le 10 ]; do echo "  err $i" >&2; i=$((i+1)); done
exit 1
)");
  TempDir work;
  auto st = RunNpm(npm, {"install", "--omit=optional"}, work.path());
  ASSERT_FALSE(st);
  std::string want = npm + " exited with exit code: 1:\nout 27\nout 28\nout 29\nout 30\nout last";
  for (int i = 1; i <= 10; ++i) want += "\n  err " + std::to_string(i);
  EXPECT_EQ(st.error().message(), want);

  std::string where = Script(dir, "where", "echo \"cwd $PWD args $*\"\nexit 4\n");
  st = RunNpm(where, {"run", "dist"}, work.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), where + " exited with exit code: 4:\ncwd " + work.path() + " args run dist");

  EXPECT_TRUE(RunNpm(Script(dir, "fine", "echo noisy >&2\n"), {}, work.path()));
  st = RunNpm(dir.Join("missing"), {}, work.path());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("run " + dir.Join("missing") + ": "));
}

}  // namespace
}  // namespace quenlor::desktop::emulators
