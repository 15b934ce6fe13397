// The sharer against a share daemon of the test's own on a real Unix socket
// (it records the mounts it was asked for instead of making overlays): a
// project's finished install is promoted into the store and shared with a
// new chat worktree, a chat's own copy is replaced by the share, a refused
// mount is reported, and unmounting covers what lies inside a folder.
#include "agent/internal/pkgshare/pkgshare.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "testsupport/tempdir.h"

namespace quenlor::pkgshare {
namespace {

namespace fs = std::filesystem;

class FakeShareDaemon {
 public:
  explicit FakeShareDaemon(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeShareDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::vector<Mount> Mounts() {
    std::lock_guard l(mu_);
    return mounts_;
  }
  std::string refuse;  ///< set before a call: the next mount fails with it
  std::string raw;     ///< set before a call: the answer's line, as it is

 private:
  void serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
      auto req = nlohmann::json::parse(line);
      nlohmann::json ans = {{"ok", true}};
      std::lock_guard l(mu_);
      const std::string target = req.value("target", "");
      if (req["op"] == "mount" && !refuse.empty()) {
        ans = {{"ok", false}, {"error", refuse}};
      } else if (req["op"] == "mount") {
        fs::create_directories(target);
        mounts_.push_back({target, req.value("lower", ""), target + ".upper"});
      } else {
        std::erase_if(mounts_, [&](const Mount& m) { return m.Target == target; });
      }
      const std::string out = (raw.empty() ? ans.dump() : raw) + "\n";
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Mount> mounts_;
};

class SharerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::canonical(tmp_.path()).string();
    daemon_ = std::make_unique<FakeShareDaemon>(dir_ + "/share.sock");
    deps_.Socket = dir_ + "/share.sock";
    deps_.State = dir_ + "/state";
    deps_.Mounts = [this] { return daemon_->Mounts(); };
    deps_.OpenUnder = [](const std::vector<std::string>&) { return std::make_pair(std::set<std::string>{}, true); };
    deps_.Dirs = [this] { return dirs_; };
    Remake();
  }
  /// Makes the sharer again from deps_, after a case changed them.
  void Remake() { s_ = std::make_unique<Sharer>(deps_); }
  /// A folder with the lock file (its own name in it) and, when installed, a finished install.
  std::string Project(const std::string& name, bool installed) {
    const std::string d = dir_ + "/" + name;
    fs::create_directories(d);
    std::ofstream(d + "/package-lock.json")
        << R"({"name":")" << name << R"(","version":"1.0.0","lockfileVersion":3,"packages":{"":{"name":")" << name
        << R"("},"node_modules/pkg-a":{"version":"1.0.0"}}})";
    if (installed) {
      fs::create_directories(d + "/node_modules/pkg-a");
      std::ofstream(d + "/node_modules/pkg-a/index.js") << std::string(5000, 'a');
      std::ofstream(d + "/node_modules/.package-lock.json") << "{}";
    }
    dirs_.push_back(d);
    return d;
  }

  testsupport::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<FakeShareDaemon> daemon_;
  std::vector<std::string> dirs_;
  Deps deps_;
  std::unique_ptr<Sharer> s_;
  base::Stop ctx_;
};

TEST(LockKey, IgnoresTheProjectsOwnNameAndVersion) {
  const std::string a = R"({"name":"a","version":"1","packages":{"":{"name":"a","version":"1"},"x":{"v":1}}})";
  const std::string b = R"({"packages":{"x":{"v":1},"":{"version":"2","name":"b"}},"version":"2","name":"b"})";
  const std::string c = R"({"name":"a","version":"1","packages":{"":{"name":"a"},"x":{"v":2}}})";
  EXPECT_EQ(LockKey(a), LockKey(b));
  EXPECT_NE(LockKey(a), LockKey(c));
  EXPECT_EQ(LockKey("not json"), RawHash("not json"));
  EXPECT_EQ(RawHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(SharerTest, APromotedInstallIsSharedAndOwnCopiesAreReplaced) {
  const std::string proj = Project("proj", true);
  const std::string c1 = Project("c1", false);
  ASSERT_TRUE(s_->Available());

  Report r = s_->Pass(ctx_);
  EXPECT_EQ(r.Promoted, 1);
  EXPECT_EQ(r.Mounted, 1);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors[0];
  auto ms = daemon_->Mounts();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].Target, proj + "/node_modules");
  EXPECT_EQ(ms[1].Target, c1 + "/node_modules");
  EXPECT_EQ(ms[0].Lower, ms[1].Lower);
  EXPECT_TRUE(ms[0].Lower.starts_with(deps_.State + "/store/")) << ms[0].Lower;
  EXPECT_TRUE(fs::exists(ms[0].Lower + "/pkg-a/index.js"));
  EXPECT_TRUE(fs::exists(fs::path(ms[0].Lower).parent_path() / ".complete"));

  Report again = s_->Pass(ctx_);
  EXPECT_EQ(again.Promoted + again.Mounted + again.Replaced, 0);

  // A chat that ran its own install of the same lock file.
  const std::string c2 = Project("c2", true);
  r = s_->Pass(ctx_);
  EXPECT_EQ(r.Replaced, 1);
  EXPECT_EQ(r.Freed, 5002u);
  EXPECT_FALSE(fs::exists(c2 + "/node_modules.quenlor-old"));
  EXPECT_EQ(daemon_->Mounts().back().Target, c2 + "/node_modules");

  ASSERT_TRUE(s_->UnmountUnder(c2));
  EXPECT_EQ(daemon_->Mounts().size(), 2u);
  ASSERT_TRUE(s_->UnmountUnder(dir_));
  EXPECT_TRUE(daemon_->Mounts().empty());
}

TEST_F(SharerTest, NothingHappensAloneUnsettledOrUncertain) {
  const std::string proj = Project("proj", true);
  EXPECT_EQ(s_->Pass(ctx_).Promoted, 0);  // no other member of its group
  const std::string c1 = Project("c1", false);
  // An install whose record is older than the lock file is not finished.
  struct timeval tv[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimes((proj + "/node_modules/.package-lock.json").c_str(), tv), 0);
  EXPECT_EQ(s_->Pass(ctx_).Promoted, 0);
  ASSERT_EQ(::utimes((proj + "/node_modules/.package-lock.json").c_str(), nullptr), 0);
  // A half-finished rename of npm's.
  fs::create_directories(proj + "/node_modules/.lodash-X1y2Z3w4");
  EXPECT_EQ(s_->Pass(ctx_).Promoted, 0);
  fs::remove(proj + "/node_modules/.lodash-X1y2Z3w4");
  // When the in-use check cannot tell.
  deps_.OpenUnder = [](const std::vector<std::string>&) { return std::make_pair(std::set<std::string>{}, false); };
  Remake();
  EXPECT_EQ(s_->Pass(ctx_).Promoted, 0);
  EXPECT_TRUE(daemon_->Mounts().empty());
  EXPECT_TRUE(fs::exists(proj + "/node_modules/pkg-a/index.js"));
}

TEST_F(SharerTest, ARefusedMountPutsTheInstallBack) {
  const std::string proj = Project("proj", true);
  Project("c1", false);
  daemon_->refuse = "busy";
  Report r = s_->Pass(ctx_);
  EXPECT_EQ(r.Promoted, 0);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0], "share mount " + proj + "/node_modules: busy");
  EXPECT_TRUE(fs::exists(proj + "/node_modules/pkg-a/index.js"));
}

TEST_F(SharerTest, AnAnswerThatIsNotTheExpectedJSONIsAnErrorInOurWords) {
  struct Case {
    std::string answer, error;  ///< error: its start, "*" standing for the project
  };
  const Case cases[] = {
      {"{oops", "share daemon: invalid JSON: "},
      {"[1]", "share mount */node_modules: "},
      {R"({"ok":"yes","error":7})", "share mount */node_modules: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // A project and a state of its own each time: a refused one is not tried again at once.
    dirs_.clear();
    const std::string proj = Project("proj" + std::to_string(n), true);
    Project("copy" + std::to_string(n), false);
    deps_.State = dir_ + "/state" + std::to_string(n++);
    Remake();
    std::string want = c.error;
    if (auto star = want.find('*'); star != std::string::npos) want.replace(star, 1, proj);
    daemon_->raw = c.answer;
    Report r = s_->Pass(ctx_);
    EXPECT_EQ(r.Promoted, 0);
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_TRUE(r.Errors[0].starts_with(want)) << r.Errors[0];
    EXPECT_EQ(r.Errors[0].find("json.exception"), std::string::npos) << r.Errors[0];
    EXPECT_TRUE(fs::exists(proj + "/node_modules/pkg-a/index.js"));
  }
}

TEST_F(SharerTest, TheSocketMustBeTheComputersOwn) {
  deps_.Socket = dir_ + "/none.sock";
  Remake();
  EXPECT_FALSE(s_->Available());
  EXPECT_EQ(s_->Pass(ctx_).Promoted, 0);
  std::ofstream(dir_ + "/plain") << "x";
  deps_.Socket = dir_ + "/plain";
  Remake();
  EXPECT_FALSE(s_->Available());
  if (::geteuid() == 0) {
    deps_.Socket = dir_ + "/share.sock";
    Remake();
    ASSERT_EQ(::lchown(deps_.Socket.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(s_->Available());
  }
}

TEST(SelfTest, WithoutTheShareDaemon) {
  testsupport::TempDir tmp;
  Deps s;
  s.Socket = tmp.Join("missing.sock");
  s.State = tmp.Join("state");
  const std::string dir = tmp.Join("selftest");
  std::filesystem::create_directories(dir + "/proj/node_modules");
  std::vector<std::string> lines;
  auto logf = [&](const std::string& l) { lines.push_back(l); };
  base::Stop ctx;
  const std::string noDaemon = "FAIL: the share daemon isn't running (" + s.Socket + ")";
  struct {
    std::string phase, want;
  } cases[] = {{"prepare", noDaemon}, {"after-restart", noDaemon}, {"All", "unknown phase \"All\" (prepare, after-restart, cleanup, all)"}};
  for (const auto& c : cases) {
    auto st = SelfTest(ctx, s, dir, c.phase, logf);
    ASSERT_FALSE(st) << c.phase;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(std::filesystem::exists(dir + "/proj/node_modules")) << c.phase;
  }
  // "all" answers the preparation's error, and its clean-up still ran.
  auto st = SelfTest(ctx, s, dir, "all", logf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), noDaemon);
  EXPECT_FALSE(std::filesystem::exists(dir));
  std::filesystem::create_directories(dir + "/x");
  EXPECT_TRUE(SelfTest(ctx, s, dir, "cleanup", logf));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace quenlor::pkgshare
