#include "agent/internal/telemetry/guard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "agent/internal/telemetry/telemetry.h"
#include "agent/internal/telemetry/test_peer.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::telemetry {
namespace {

using testsupport::TempDir;

/// The lines of every ".jsonl" file of the spool folder.
std::vector<nlohmann::json> SpoolLines(const std::string& dir) {
  std::vector<nlohmann::json> out;
  for (const auto& e : std::filesystem::directory_iterator(base::JoinPath(dir, "spool"))) {
    if (e.path().extension() != ".jsonl") continue;
    for (auto& j : Lines(e.path().string())) out.push_back(std::move(j));
  }
  return out;
}

/// The crash handler a program installs: the guard's report, then the end.
void OnFault(int sig) {
  reportFatalSignal(sig);
  _exit(2);
}

TEST(FaultGuard, AFatalSignalOnAGuardedThreadLeavesAReportThatTheNextOwnerSends) {
  TempDir dir;
  const std::string folder = dir.Join("telemetry");
  const int64_t before = NowMillis();
  EXPECT_EXIT(
      {
        Start(At(folder));
        Track("ev.before");
        struct sigaction sa {};
        sa.sa_handler = OnFault;
        sigaction(SIGSEGV, &sa, nullptr);
        std::thread t([] { Recover("strays.Run", [] { raise(SIGSEGV); }); });
        t.join();
      },
      ::testing::ExitedWithCode(2), "");

  auto lines = SpoolLines(folder);
  ASSERT_EQ(lines.size(), 1u);
  const auto& e = lines[0]["event"];
  EXPECT_EQ(e["t"], "error");
  EXPECT_EQ(e["name"], "agent_panic");
  EXPECT_EQ(e["props"]["where"], "strays.Run");
  EXPECT_GE(e["ts"].get<int64_t>(), before);
  EXPECT_EQ(e["seq"], 2);  // after the event tracked before
  EXPECT_EQ(e["error"]["type"], "SIGSEGV");
  EXPECT_EQ(e["error"]["message"], "signal SIGSEGV: segmentation violation");
  EXPECT_EQ(e["error"]["fingerprint"].get<std::string>().size(), 16u);
  EXPECT_TRUE(base::HasPrefix(e["error"]["stack"].get<std::string>(), "0x"));
  EXPECT_EQ(e["error"]["fatal"], true);
  EXPECT_EQ(e["error"]["handled"], false);
  EXPECT_EQ(e["error"]["count"], 1);
  EXPECT_EQ(lines[0]["client"]["kind"], "agent");

  // The folder's next owner stages it for sending like any spooled event.
  auto next = Uploader::New(At(folder));
  ASSERT_TRUE(next->owns());
  UploaderPeer peer(*next);
  peer.setSettle(std::chrono::milliseconds(0));
  ASSERT_TRUE(peer.buildOutbox());
  std::string staged;
  for (const auto& f : std::filesystem::directory_iterator(base::JoinPath(folder, "spool")))
    if (base::HasPrefix(f.path().filename().string(), "out-")) staged += *base::ReadFile(f.path().string());
  EXPECT_NE(staged.find("\"where\":\"strays.Run\""), std::string::npos) << staged;
}

TEST(FaultGuard, AnExceptionThatEndsTheProcessBeforeReachingTheGuardIsReported) {
  TempDir dir;
  const std::string folder = dir.Join("telemetry");
  EXPECT_EXIT(
      {
        Start(At(folder));
        std::set_terminate([] {
          reportTerminate();
          _exit(3);
        });
        std::thread t([] {
          Recover("usagetime", [] {
            auto thrower = [] { throw std::runtime_error("escaped a noexcept frame"); };
            [&]() noexcept { thrower(); }();
          });
        });
        t.join();
      },
      ::testing::ExitedWithCode(3), "");
  auto lines = Lines(base::JoinPath(folder, "queue.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"]["props"]["where"], "usagetime");
  EXPECT_EQ(lines[0]["event"]["error"]["message"], "escaped a noexcept frame");
}

TEST(FaultGuard, NamesTheTasksThreadButNeverTheMainOne) {
  char main_before[16] = {}, main_inside[16] = {};
  pthread_getname_np(pthread_self(), main_before, sizeof main_before);
  Recover("main", [&] { pthread_getname_np(pthread_self(), main_inside, sizeof main_inside); });
  EXPECT_STREQ(main_inside, main_before);

  struct Case {
    const char* where;
    const char* name;
  } cases[] = {{"notify.Listen", "notify.Listen"}, {"integrations.refresh", "integrations.re"}};
  for (const auto& c : cases) {
    char got[16] = {};
    std::thread([&] { Recover(c.where, [&] { pthread_getname_np(pthread_self(), got, sizeof got); }); }).join();
    EXPECT_STREQ(got, c.name);
  }
}

}  // namespace
}  // namespace quenlor::telemetry
