#include "agent/cmd/quenlor/notifycmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/cmd/quenlor/app.h"
#include "agent/internal/notify/notify.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

TEST(ParseBytes, UnitsArePowersOfTwo) {
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {
      {"2GB", 2147483648ull},   {"500mb", 524288000ull}, {"1.5 g", 1610612736ull}, {"10 kb", 10240ull},
      {"100", 100ull},          {"", 0ull},              {"  ", 0ull},             {"3k", 3072ull},
      {"1M", 1048576ull},       {"7b", 7ull},            {"0.5B", 0ull},           {"1e3", 1000ull},
      {"+2G", 2147483648ull},   {".5KB", 512ull},        {"-0", 0ull},             {"1.25GB", 1342177280ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseBytes(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseBytes, RefusesWhatIsNotASize) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"-1GB", R"(--need: "-1" isn't a size like 2GB)"},
      {"ab", R"(--need: "A" isn't a size like 2GB)"},
      {"xyz", R"(--need: "XYZ" isn't a size like 2GB)"},
      {"GB", R"(--need: "" isn't a size like 2GB)"},
      {"nan", R"(--need: "NAN" isn't a size like 2GB)"},
      {"inf", R"(--need: "INF" isn't a size like 2GB)"},
      {"infinity", R"(--need: "INFINITY" isn't a size like 2GB)"},
      {"-inf GB", R"(--need: "-INF" isn't a size like 2GB)"},
      {"0x10", R"(--need: "0X10" isn't a size like 2GB)"},
      {"1e", R"(--need: "1E" isn't a size like 2GB)"},
      {"1 2", R"(--need: "1 2" isn't a size like 2GB)"},
      {"16GGB", R"(--need: "16G" isn't a size like 2GB)"},
      {"18446744073709551616", R"(--need: "18446744073709551616" is too large)"},
      {"17179869184GB", R"(--need: "17179869184GB" is too large)"},
      {"1e400", R"(--need: "1E400" is too large)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseBytes(c.text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(ClientSocketPath, EnvironmentUnlessConfigIsGiven) {
  TempDir dir;
  std::string saved = G().configPath;
  ::setenv("QUENLOR_NOTIFY_SOCKET", "/run/elsewhere.sock", 1);
  G().configPath.clear();
  EXPECT_EQ(clientSocketPath(), "/run/elsewhere.sock");
  G().configPath = dir.Join("cfg/config.toml");
  EXPECT_EQ(clientSocketPath(), dir.Join("cfg/agent.sock"));
  ::unsetenv("QUENLOR_NOTIFY_SOCKET");
  G().configPath = dir.Write("bad/config.toml", "this is = = not toml");
  EXPECT_EQ(clientSocketPath(), "") << "an unreadable configuration gives no path";
  G().configPath = saved;
}

/// Notes when the listener is up; drops everything else.
struct ListeningFlag : base::Handler {
  std::atomic<bool> listening{false};
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    if (r.msg == "notify pipe listening") listening = true;
  }
};

/// A daemon stand-in: the real pipe at the configuration's socket path, with
/// a sender that records what arrives.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve(nullptr); }
  void TearDown() override { EndServing(); }

  /// Starts the pipe with the recording sender and the make-room handler
  /// (empty: cleanup is not available), and waits until it listens.
  void Serve(notify::StorageHandler storage) {
    notify::Handlers handlers;
    handlers.sender = [this](const notify::Notification& n) -> base::Status {
      std::lock_guard lock(mu_);
      got_.push_back(n);
      return base::Ok();
    };
    handlers.storage = std::move(storage);
    stop_ = base::Stop();
    log_->listening = false;
    listener_ = std::thread([this, handlers = std::move(handlers)]() mutable {
      listen_result_ = notify::Listen(stop_, socket, std::move(handlers), base::Logger(log_));
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return log_->listening.load(); }));
  }
  void EndServing() {
    stop_.Raise();
    listener_.join();
    EXPECT_TRUE(listen_result_.has_value());
  }

  std::vector<notify::Notification> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

  /// Runs the agent with a clean QUENLOR_ environment and a private config home.
  base::Output Agent(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("QUENLOR_", 0) == 0 || kv.rfind("XDG_CONFIG_HOME=", 0) == 0) continue;
      all.push_back(kv);
    }
    all.push_back("XDG_CONFIG_HOME=" + dir.Join("xdg"));
    all.insert(all.end(), env.begin(), env.end());
    base::Command cmd;
    cmd.program = QUENLOR_AGENT_BIN;
    cmd.args = std::move(args);
    cmd.env = std::move(all);
    auto out = base::RunCapture(cmd, 60s);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : base::Output{};
  }

  TempDir dir;
  std::string config = dir.Join("cfg/config.toml");
  std::string socket = dir.Join("cfg/agent.sock");

 private:
  std::shared_ptr<ListeningFlag> log_ = std::make_shared<ListeningFlag>();
  base::Stop stop_;
  std::thread listener_;
  base::Status listen_result_;
  std::mutex mu_;
  std::vector<notify::Notification> got_;
};

TEST_F(CommandTest, NotifySendsThroughTheConfigurationsSocket) {
  // QUENLOR_NOTIFY_SOCKET is not what notify follows.
  auto r = Agent({"--config", config, "notify", "--title", "Build", "all green"},
                 {"QUENLOR_NOTIFY_SOCKET=" + dir.Join("nobody.sock")});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto got = Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "Build");
  EXPECT_EQ(got[0].Body, "all green");
  EXPECT_EQ(got[0].Kind, "");

  auto empty = Agent({"--config", config, "notify", ""});
  EXPECT_EQ(empty.status.code, 1);
  EXPECT_EQ(empty.err, "quenlor: daemon refused notification: empty notification\n");
}

TEST_F(CommandTest, WrongArgumentsFailBeforeAnyConnection) {
  const std::vector<std::vector<std::string>> cases = {
      {"notify"},
      {"notify", "one", "two"},
      {"alert"},
      {"alert", "a", "b"},
      {"alert", "t", "--level", "warning"},
      {"storage", "make-room", "extra"},
      {"storage", "make-room", "--need", "xyz"},
      {"storage", "make-room", "--need", "nan"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> full = {"--config", config};
    full.insert(full.end(), args.begin(), args.end());
    auto r = Agent(full);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err.rfind("quenlor: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(Agent({"--config", config, "alert", "t", "--level", "warning"}).err,
            "quenlor: --level must be info, high or critical\n");
  EXPECT_EQ(Agent({"--config", config, "storage", "make-room", "--need", "xyz"}).err,
            "quenlor: --need: \"XYZ\" isn't a size like 2GB\n");
  EXPECT_TRUE(Got().empty());
}

TEST_F(CommandTest, AlertCarriesItsFlagsAndFollowsTheEnvironment) {
  // Without --config the environment's socket is used.
  auto r = Agent({"alert", "Deploy failed", "--body", "see log", "--level", "critical", "--key", "dep-1", "--link",
                  "https://x.test/l", "--source", "ci"},
                 {"QUENLOR_NOTIFY_SOCKET=" + socket});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // With --config the configuration wins over the environment.
  auto cfgWins = Agent({"--config", config, "alert", "Plain"}, {"QUENLOR_NOTIFY_SOCKET=" + dir.Join("nobody.sock")});
  EXPECT_EQ(cfgWins.status.code, 0) << cfgWins.err;
  auto noLevel = Agent({"--config", config, "alert", "Quiet", "--level", ""});
  EXPECT_EQ(noLevel.status.code, 0) << noLevel.err;

  auto got = Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Title, "Deploy failed");
  EXPECT_EQ(got[0].Body, "see log");
  EXPECT_EQ(got[0].Kind, "alert");
  EXPECT_EQ(got[0].Level, "critical");
  EXPECT_EQ(got[0].DedupeKey, "dep-1");
  EXPECT_EQ(got[0].Link, "https://x.test/l");
  EXPECT_EQ(got[0].Source, "ci");
  EXPECT_EQ(got[1].Level, "info") << "the flag's default";
  EXPECT_EQ(got[2].Level, "");
}

TEST_F(CommandTest, MakeRoomPrintsTheDaemonsDetail) {
  auto refused = Agent({"--config", config, "storage", "make-room"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.err, "quenlor: storage cleanup is not available on this agent\n");

  auto needs = std::make_shared<std::vector<uint64_t>>();
  auto mu = std::make_shared<std::mutex>();
  EndServing();
  Serve([needs, mu](base::Stop, uint64_t need) {
    std::lock_guard lock(*mu);
    needs->push_back(need);
    return need == 0 ? std::string() : std::string("Enough space: 41.2 GB free.");
  });
  auto r = Agent({"--config", config, "storage", "make-room", "--need", "2GB"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "Enough space: 41.2 GB free.\n");
  auto quiet = Agent({"storage", "make-room"}, {"QUENLOR_NOTIFY_SOCKET=" + socket});
  EXPECT_EQ(quiet.status.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "") << "an empty detail prints nothing";
  std::lock_guard lock(*mu);
  EXPECT_EQ(*needs, (std::vector<uint64_t>{2147483648ull, 0}));
}

TEST_F(CommandTest, StorageAloneShowsItsHelp) {
  auto r = Agent({"--config", config, "storage"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.out.find("make-room"), std::string::npos) << r.out;
}

// Every command that needs the daemon says the same when it isn't there,
// whichever way it reaches it.
TEST(Commands, NoDaemonIsSaidTheSameWayByEveryCommand) {
  TempDir dir;
  const std::string cfg = dir.Write("config.toml", "");
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);  // private already: nothing but the error is printed
  const std::string notRunning = "quenlor: Quenlor isn't running on this computer";
  const std::string at = " (nothing answers at " + dir.Join("agent.sock") + ")\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--config", cfg, "notify", "hello"}, notRunning + at},
      {{"--config", cfg, "alert", "hello"}, notRunning + at},
      {{"--config", cfg, "storage", "make-room"}, notRunning + at},
      {{"--config", cfg, "terminals"}, notRunning + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::ListText(c.args));
    base::Command cmd;
    cmd.program = QUENLOR_AGENT_BIN;
    cmd.args = c.args;
    auto r = base::RunCapture(cmd, 60s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status.code, 1);
    EXPECT_EQ(r->err, c.err);
  }
}

}  // namespace
}  // namespace quenlor::cmd
