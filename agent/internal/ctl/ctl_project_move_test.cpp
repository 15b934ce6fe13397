// Moving apps through the workspaces call of a bound control object, over a
// real files root with real git chat copies: the refusals (nothing moved),
// out of the projects folder and back with the stored list following, chat
// copies carried to a new list name with their git links repaired, opened
// and earlier apps, a second file system (/dev/shm) with links kept and
// devices skipped, and the failures that must leave one whole copy.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/ctl/projects.h"
#include "agent/internal/ctl/projects_fixture_test.h"
#include "agent/internal/exec/exec_channel_test.h"
#include "agent/internal/exec/serve.h"
#include "agent/internal/exec/sessions.h"
#include "pkg/base/strings.h"

namespace quenlor::ctl {
namespace {

namespace fs = std::filesystem;
using git::testing::Git;
using git::testing::ReadFile;
using git::testing::Trim;
using git::testing::WriteFile;
using nlohmann::ordered_json;
using testing::ProjectsTest;

class ProjectMove : public ProjectsTest {
 protected:
  void TearDown() override {
    ProjectsTest::TearDown();
    std::error_code ec;
    if (!shm_.empty()) fs::remove_all(shm_, ec);
  }
  /// A git repository at dir with a chat copy (a real worktree) at wt.
  void RepoWithChatCopy(const std::string& dir, const std::string& wt) {
    fs::create_directories(dir);
    Git(dir, {"init", "-q"});
    git::testing::Commit(dir, "README.md", "hello\n", "first");
    Git(dir, {"worktree", "add", "-q", "-b", "chat1", wt});
  }
  /// The chat copy works as a worktree of the repository at repo.
  void ExpectLinked(const std::string& wt, const std::string& repo) {
    EXPECT_EQ(Trim(Git(wt, {"rev-parse", "--path-format=absolute", "--git-common-dir"})), repo + "/.git");
    EXPECT_NE(Git(repo, {"worktree", "list", "--porcelain"}).find("worktree " + wt + "\n"), std::string::npos);
  }
  std::vector<files::OpenedApp> Linked() {
    std::vector<files::OpenedApp> out;
    auto t = toml::parse(Config());
    if (auto* a = t["files"]["linked"].as_array())
      for (auto& n : *a) {
        auto& e = *n.as_table();
        out.push_back({e["path"].value_or(std::string()), e["name"].value_or(std::string()),
                       e["moved"].value_or(false)});
        EXPECT_FALSE(e.contains("moved") && !e["moved"].value_or(false)) << "moved is written only when true";
      }
    return out;
  }
  /// A folder on another file system than the test's folder, or empty.
  std::string OtherDevice() {
    struct stat a{}, b{};
    if (::stat("/dev/shm", &a) != 0 || ::stat(tmp_.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) return "";
    std::string t = "/dev/shm/quenlor-move-XXXXXX";
    if (!::mkdtemp(t.data())) return "";
    shm_ = t;
    return t;
  }
  std::string shm_;
};

TEST_F(ProjectMove, RefusalsMoveNothing) {
  const std::string app = Folder("app", true);
  Folder("app/sub");
  const std::string to = tmp_.Join("to");
  fs::create_directories(to);
  WriteFile(to + "/app", "a file of the same name");
  fs::create_directories(root_ + "/.quenlor/worktrees");
  const std::string free = tmp_.Join("free");
  fs::create_directories(free);
  struct Case {
    std::string path, to, error;
  } cases[] = {
      {"/app", "", "need a full folder path"},
      {"/app", "to", "need a full folder path"},
      {"/app", tmp_.Join("none"), "folder not found: " + tmp_.Join("none")},
      {"/", free, "pick an app to move"},
      {"/app/sub", free, "pick an app to move"},
      {"/.quenlor", free, "pick an app to move"},
      {"/..", free, "pick an app to move"},
      {"/ghost\"s", free,
       "this app's folder isn't where Quenlor last saw it: it may have been moved or deleted on the computer"},
      {"/app", app, "an app can't go inside its own folder; pick another one"},
      {"/app", app + "/sub", "an app can't go inside its own folder; pick another one"},
      {"/app", root_, "it's already in that folder"},
      {"/app", root_ + "/.quenlor", "that folder is Quenlor's own; pick another one"},
      {"/app", root_ + "/.quenlor/worktrees", "that folder is Quenlor's own; pick another one"},
      {"/app", to, "a folder named app is already there; pick another folder or rename that one first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.to);
    EXPECT_EQ(Error("project_move", Body({{"path", c.path}, {"to", c.to}})), c.error);
  }
  EXPECT_NE(Error("project_move", ""), "");
  EXPECT_NE(Error("project_move", "[]"), "");
  EXPECT_TRUE(fs::exists(app + "/README.md"));
  EXPECT_EQ(ReadFile(to + "/app"), "a file of the same name");
  EXPECT_TRUE(fs::is_empty(free));
  EXPECT_FALSE(fs::exists(cfg_));
  Rebind(false);
  EXPECT_EQ(Error("project_move", Body({{"path", "/app"}, {"to", free}})), "files aren't available on this computer");
}

TEST_F(ProjectMove, OutOfTheProjectsFolderAndBack) {
  const std::string app = root_ + "/app", wt = root_ + "/.quenlor/worktrees/app/chat1";
  RepoWithChatCopy(app, wt);
  const std::string out = tmp_.Join("out");
  fs::create_directories(out);

  ordered_json j = Answer("project_move", Body({{"path", "/app"}, {"to", out + "/"}}));
  EXPECT_EQ(j, (ordered_json{{"path", "/app"}, {"dir", out + "/app"}}));
  EXPECT_FALSE(fs::exists(app));
  EXPECT_TRUE(fs::exists(out + "/app/README.md"));
  auto linked = Linked();
  ASSERT_EQ(linked.size(), 1u) << Config();
  EXPECT_EQ(linked[0].Path, out + "/app");
  EXPECT_EQ(linked[0].Name, "app");
  EXPECT_TRUE(linked[0].Moved);
  ASSERT_EQ(files_->Mounts().size(), 1u);
  EXPECT_EQ(files_->Mounts()[0].Kind, "moved");
  EXPECT_EQ(*files_->Abs("/app"), out + "/app");
  // The chat copy stays under the list name, linked to the moved repository.
  EXPECT_TRUE(fs::exists(wt + "/README.md"));
  ExpectLinked(wt, out + "/app");

  j = Answer("project_move", Body({{"path", "/app"}, {"to", root_}}));
  EXPECT_EQ(j, (ordered_json{{"path", "/app"}, {"dir", app}}));
  EXPECT_TRUE(fs::exists(app + "/README.md"));
  EXPECT_FALSE(fs::exists(out + "/app"));
  EXPECT_TRUE(Linked().empty());
  EXPECT_EQ(Config().find("linked"), std::string::npos) << Config();
  EXPECT_TRUE(files_->Mounts().empty());
  ExpectLinked(wt, app);
  EXPECT_TRUE(log_->With("project move: chat copies stayed behind").empty());
}

TEST_F(ProjectMove, BackIntoTheProjectsFolderTheChatCopiesFollowTheFolderName) {
  const std::string away = tmp_.Join("away/proj");
  const std::string oldCopies = root_ + "/.quenlor/worktrees/Proj Old";
  RepoWithChatCopy(away, oldCopies + "/chat1");
  files_->SetOpened({{away, "Proj Old", true}});
  WriteFile(cfg_, "[files]\nroot = \"" + root_ + "\"\n");

  ordered_json j = Answer("project_move", Body({{"path", "/Proj Old"}, {"to", root_}}));
  EXPECT_EQ(j, (ordered_json{{"path", "/proj"}, {"dir", root_ + "/proj"}}));
  EXPECT_FALSE(fs::exists(oldCopies));
  ExpectLinked(root_ + "/.quenlor/worktrees/proj/chat1", root_ + "/proj");
  EXPECT_TRUE(Linked().empty());
  EXPECT_TRUE(files_->Opened().empty());
}

TEST_F(ProjectMove, AChatCopiesFolderAlreadyThereStaysAndNothingIsLogged) {
  const std::string away = tmp_.Join("away/proj");
  const std::string oldCopies = root_ + "/.quenlor/worktrees/Proj Old";
  RepoWithChatCopy(away, oldCopies + "/chat1");
  fs::create_directories(root_ + "/.quenlor/worktrees/proj/someone");
  files_->SetOpened({{away, "Proj Old", true}});
  Answer("project_move", Body({{"path", "/Proj Old"}, {"to", root_}}));
  EXPECT_TRUE(fs::exists(oldCopies + "/chat1/README.md"));
  EXPECT_TRUE(fs::exists(root_ + "/.quenlor/worktrees/proj/someone"));
  EXPECT_TRUE(log_->With("project move: chat copies stayed behind").empty());
}

TEST_F(ProjectMove, AnOpenedAppStaysOpenedAndAnEarlierAppBringsItsChatCopies) {
  const std::string opened = tmp_.Join("a/tool");
  fs::create_directories(opened);
  WriteFile(opened + "/quenlor.json", "{}");
  files_->SetOpened({{opened, "tool", false}});
  const std::string b = tmp_.Join("b");
  fs::create_directories(b);
  EXPECT_EQ(Answer("project_move", Body({{"path", "/tool"}, {"to", b}}))["dir"], b + "/tool");
  auto linked = Linked();
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].Path, b + "/tool");
  EXPECT_FALSE(linked[0].Moved);
  EXPECT_EQ(Config().find("moved"), std::string::npos) << Config();

  const std::string prev = tmp_.Join("prev");
  RepoWithChatCopy(prev + "/old", prev + "/.quenlor/worktrees/old/chat1");
  WriteFile(prev + "/old/quenlor.json", "{}");
  files_->SetPrevious({prev});
  ASSERT_EQ(appKind(*files_, "old"), "earlier");
  EXPECT_EQ(Answer("project_move", Body({{"path", "/old"}, {"to", root_}}))["path"], "/old");
  EXPECT_FALSE(fs::exists(prev + "/.quenlor/worktrees/old"));
  ExpectLinked(root_ + "/.quenlor/worktrees/old/chat1", root_ + "/old");
}

TEST_F(ProjectMove, ToAnotherFileSystemByCopying) {
  const std::string other = OtherDevice();
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string app = root_ + "/app";
  fs::create_directories(app + "/src/deep");
  WriteFile(app + "/quenlor.json", "{}");
  WriteFile(app + "/src/deep/main.c", "int main(){}\n");
  WriteFile(app + "/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((app + "/run.sh").c_str(), 0751), 0);
  fs::create_symlink("src/deep/main.c", app + "/link");
  fs::create_symlink("/nowhere/at/all", app + "/dangling");
  ASSERT_EQ(::mkfifo((app + "/pipe").c_str(), 0600), 0);

  ordered_json j = Answer("project_move", Body({{"path", "/app"}, {"to", other}}));
  const std::string dest = other + "/app";
  EXPECT_EQ(j["dir"], dest);
  EXPECT_FALSE(fs::exists(app));
  EXPECT_EQ(ReadFile(dest + "/src/deep/main.c"), "int main(){}\n");
  EXPECT_EQ(fs::status(dest + "/run.sh").permissions() & fs::perms::mask, fs::perms(0751));
  EXPECT_TRUE(fs::is_symlink(dest + "/link"));
  EXPECT_EQ(fs::read_symlink(dest + "/link"), "src/deep/main.c");
  EXPECT_EQ(fs::read_symlink(dest + "/dangling"), "/nowhere/at/all");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/pipe"))) << "a named pipe was copied";
  for (auto& e : fs::directory_iterator(other)) EXPECT_EQ(e.path(), dest) << "a temporary copy stayed";
  auto linked = Linked();
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].Path, dest);
}

TEST_F(ProjectMove, AFailedCopyLeavesTheSourceWholeAndNothingAtTheTarget) {
  const std::string other = OtherDevice();
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  // The target's paths are longer than the source's: deep enough, the copy
  // meets a name the system refuses as too long, part way through.
  const std::string app = root_ + "/app";
  WriteFile(app + "/quenlor.json", "{}");
  WriteFile(app + "/a-first.txt", "first");
  std::string deep = app;
  const std::string part(200, 'd');
  while (deep.size() + 201 < 4000) deep += "/" + part;
  WriteFile(deep + "/last.txt", "last");
  const std::string to = other + "/" + std::string(240, 't');
  fs::create_directories(to);

  const std::string err = Error("project_move", Body({{"path", "/app"}, {"to", to}}));
  EXPECT_EQ(err.rfind("couldn't copy it to the other drive: ", 0), 0u) << err;
  EXPECT_EQ(ReadFile(app + "/a-first.txt"), "first");
  EXPECT_EQ(ReadFile(deep + "/last.txt"), "last");
  EXPECT_TRUE(fs::is_empty(to)) << "a partial copy stayed at the target";
  EXPECT_FALSE(fs::exists(cfg_));
  EXPECT_TRUE(files_->Stat("/app/a-first.txt")) << "the app is no longer served where it is";
}

TEST_F(ProjectMove, AFailedSettingsRewritePutsTheAppBack) {
  const std::string app = root_ + "/app", wt = root_ + "/.quenlor/worktrees/app/chat1";
  RepoWithChatCopy(app, wt);
  const std::string away = tmp_.Join("away/tool");
  fs::create_directories(away);
  files_->SetOpened({{away, "tool", false}});
  WriteFile(cfg_, "not = = toml\n");
  const std::string out = tmp_.Join("out");
  fs::create_directories(out);
  EXPECT_NE(Error("project_move", Body({{"path", "/app"}, {"to", out}})), "");
  EXPECT_TRUE(fs::exists(app + "/README.md"));
  EXPECT_TRUE(fs::is_empty(out));
  ExpectLinked(wt, app);
  ASSERT_EQ(files_->Opened().size(), 1u);
  EXPECT_EQ(files_->Opened()[0].Path, away);
  EXPECT_EQ(Config(), "not = = toml\n");
}

TEST_F(ProjectMove, AChatAtWorkInTheAppHoldsTheMoveBack) {
  const std::string app = root_ + "/app", wt = root_ + "/.quenlor/worktrees/app/chat1";
  RepoWithChatCopy(app, wt);
  exec::Config cfg;
  cfg.Enabled = true;
  cfg.sessions = sessions_.get();
  cfg.ResolveCwd = [](const std::string& c) -> base::Result<std::string> { return c; };
  cfg.BridgePath = tmp_.Write("bridge.mjs", "process.stdin.resume()");
  const std::string id = "chat-moving-" + base::PathBase(tmp_.path());
  auto ch = std::make_shared<exec::testing::TestChannel>();
  exec::Serve(ch, cfg, base::Logger());
  ch->Deliver(exec::testing::StartMsg({"@claude-bridge"}, id, 0, false, wt));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sessions_->SessionRunning(id); }, std::chrono::seconds(30)));
  const std::string out = tmp_.Join("out");
  fs::create_directories(out);
  EXPECT_EQ(Error("project_move", Body({{"path", "/app"}, {"to", out}})),
            "a chat is still working in this app; move it once the chat is done");
  EXPECT_TRUE(fs::exists(app + "/README.md"));
  sessions_->StopChatsIn({wt});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !sessions_->SessionRunning(id); }, std::chrono::seconds(30)));
}

TEST(ProjectMoveSteps, CrossDeviceFailuresAreRecognised) {
  EXPECT_TRUE(isCrossDevice(base::PathError("rename", "/a", EXDEV)));
  EXPECT_TRUE(isCrossDevice(base::Error("The system cannot move the file to a different disk drive.")));
  EXPECT_FALSE(isCrossDevice(base::PathError("rename", "/a", EACCES)));
  EXPECT_FALSE(isCrossDevice(base::PathError("rename", "/a", EBUSY)));
}

}  // namespace
}  // namespace quenlor::ctl
