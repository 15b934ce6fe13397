// The projects folder operations through the workspaces call of a bound
// control object, over a real files root and a real config.toml: reading
// and setting the folder (with the earlier ones kept), browsing, creating a
// folder, opening and closing an app folder from elsewhere, the refusals,
// and the configuration rewrite against a concurrent writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/core/config.h"
#include "agent/internal/ctl/projects.h"
#include "agent/internal/ctl/projects_fixture_test.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"

namespace quenlor::ctl {
namespace {

namespace fs = std::filesystem;
using git::testing::WriteFile;
using nlohmann::ordered_json;
using testing::ProjectsTest;

constexpr const char* kNameMessage = "pick a folder name without / \\ : * ? \" < > |";

class ProjectsFolder : public ProjectsTest {};

TEST_F(ProjectsFolder, GetAnswersTheServedRootHomeAndPlaces) {
  const std::string home = base::HomeDir().value_or("");
  ordered_json j = Answer("projects_folder_get");
  EXPECT_EQ(j["root"], root_);
  EXPECT_EQ(j["home"], home);
  EXPECT_EQ(j["sep"], "/");
  ordered_json places = ordered_json::array();
  places.push_back({{"name", "Home"}, {"path", home}});
  places.push_back({{"name", "/"}, {"path", "/"}});
  EXPECT_EQ(j["places"], places);
  EXPECT_EQ(j["canApply"], false);
  EXPECT_EQ(j["apps"], ordered_json::array());

  testsupport::ScopedEnv ipc("QUENLOR_DESKTOP_IPC", "1");
  EXPECT_EQ(Answer("projects_folder_get")["canApply"], true);

  Rebind(false);
  j = Answer("projects_folder_get");
  EXPECT_EQ(j["root"], "");
  EXPECT_EQ(j["apps"], ordered_json::array());
}

TEST_F(ProjectsFolder, SetStoresTheRootAndKeepsTheEarlierOnes) {
  const std::string home = base::HomeDir().value_or("");
  WriteFile(cfg_, "device_id = \"dev-1\"\nmystery = 7\n[features]\ngit = false\n");
  const std::string a = tmp_.Join("a"), b = tmp_.Join("b");
  fs::create_directories(a);
  fs::create_directories(b);

  ordered_json j = Answer("projects_folder_set", Body({{"path", a + "/./"}}));
  EXPECT_EQ(j["root"], a);
  EXPECT_EQ(j["restarting"], false);
  auto t = toml::parse(Config());
  EXPECT_EQ(t["files"]["root"].value_or(std::string()), a);
  ASSERT_TRUE(t["files"]["previous_roots"].as_array());
  EXPECT_EQ(t["files"]["previous_roots"][0].value_or(std::string()), home);
  // The rest of the file is written back.
  EXPECT_EQ(t["device_id"].value_or(std::string()), "dev-1");
  EXPECT_EQ(t["mystery"].value_or(0), 7);
  EXPECT_EQ(t["features"]["git"].value_or(true), false);

  // The same folder again: it stays out of the earlier ones.
  Answer("projects_folder_set", Body({{"path", a}}));
  t = toml::parse(Config());
  EXPECT_EQ(t["files"]["previous_roots"].as_array()->size(), 1u);

  // Eight earlier folders: the old root goes first, the oldest drops out.
  std::string prev;
  for (int i = 1; i <= 8; i++) prev += std::string(i > 1 ? ", " : "") + "\"/p" + std::to_string(i) + "\"";
  WriteFile(cfg_, "[files]\nroot = \"" + a + "\"\nprevious_roots = [" + prev + "]\n");
  Answer("projects_folder_set", Body({{"path", b}}));
  t = toml::parse(Config());
  std::vector<std::string> got;
  for (auto& n : *t["files"]["previous_roots"].as_array()) got.push_back(n.value_or(std::string()));
  EXPECT_EQ(got, (std::vector<std::string>{a, "/p1", "/p2", "/p3", "/p4", "/p5", "/p6", "/p7"}));
  EXPECT_TRUE(log_->With("agent_restart_requested").empty());
}

// Passes every record on and notes how many messages the channel had sent
// when the restart line was logged.
class SentAtRestart : public base::Handler {
 public:
  SentAtRestart(std::shared_ptr<base::Handler> next, std::function<size_t()> sent)
      : next_(std::move(next)), sent_(std::move(sent)) {}
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    if (r.msg == "agent_restart_requested") {
      std::lock_guard l(mu_);
      then_ = sent_();
    }
    next_->Handle(r);
  }
  std::optional<size_t> then() const {
    std::lock_guard l(mu_);
    return then_;
  }

 private:
  std::shared_ptr<base::Handler> next_;
  std::function<size_t()> sent_;
  mutable std::mutex mu_;
  std::optional<size_t> then_;
};

TEST_F(ProjectsFolder, SetUnderTheDesktopApplicationAsksForARestartAfterTheAnswer) {
  testsupport::ScopedEnv ipc("QUENLOR_DESKTOP_IPC", "pipe");
  auto at = std::make_shared<SentAtRestart>(log_, [this] { return ch_->SentCount(); });
  Deps deps;
  deps.Files = files_;
  deps.Git = git_;
  deps.ConfigPath = cfg_;
  BindCtl(deps, [&](Ctl& c) { c.Log = base::Logger(at); });
  EXPECT_EQ(Answer("projects_folder_set", Body({{"path", tmp_.path()}}))["restarting"], true);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return at->then().has_value(); }, std::chrono::seconds(30)));
  // The desktop application restarts the agent on the line: the answer has gone by then.
  EXPECT_EQ(at->then(), std::optional<size_t>(1));
  auto e = log_->With("agent_restart_requested");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].level, base::Level::Warn);
}

TEST_F(ProjectsFolder, PreviousRootsSkipsBadAndRepeatedCandidates) {
  toml::array stored{"/x/", "rel", "", 5, "/y", "/x", "/new"};
  std::vector<std::string> got = previousRoots("/old", "/new/", &stored);
  EXPECT_EQ(got, (std::vector<std::string>{"/old", "/x", "/y"}));
  toml::value<int64_t> notList(3);
  EXPECT_EQ(previousRoots("", "/new", &notList), std::vector<std::string>{});
}

TEST_F(ProjectsFolder, FolderChecksRefuseWhatIsNoFullFolder) {
  const std::string file = tmp_.Write("plain.txt", "x");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "need a full folder path"},
      {"relative/dir", "need a full folder path"},
      {file, "not a folder: " + file},
      {tmp_.Join("missing") + "/../missing/", "folder not found: " + tmp_.Join("missing")},
  };
  for (const Case& c : cases) {
    for (const char* op : {"projects_folder_set", "projects_folder_list", "projects_folder_open", "projects_folder_mkdir"}) {
      SCOPED_TRACE(std::string(op) + " " + c.path);
      EXPECT_EQ(Error(op, Body({{"path", c.path}, {"name", "n"}})), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(cfg_)) << "a refused change wrote the settings file";
  // An empty body reads as empty fields.
  EXPECT_EQ(Error("projects_folder_list"), "need a full folder path");
  EXPECT_EQ(Error("projects_folder_close"), "that app wasn't opened from another folder");
  EXPECT_EQ(Answer("projects_folder_busy")["chats"], 0);
  EXPECT_NE(Error("projects_folder_get", "{nope"), "");
  EXPECT_EQ(Error("projects_folder_nope"), "unknown projects folder op projects_folder_nope");

  // Without a settings file the change is refused.
  Rebind(true, false);
  EXPECT_EQ(Error("projects_folder_set", Body({{"path", tmp_.path()}})), "this computer's settings file isn't available");
}

TEST_F(ProjectsFolder, ListLeavesOutHiddenAndSystemFoldersAndFollowsLinks) {
  const std::string d = tmp_.Join("browse");
  for (const char* sub : {"beta", "Alpha", ".git", "$Recycle", "System Volume Information", "gamma/inner"})
    fs::create_directories(d + "/" + sub);
  WriteFile(d + "/file.txt", "x");
  fs::create_directory_symlink(d + "/gamma", d + "/link");
  fs::create_symlink(d + "/file.txt", d + "/filelink");
  ordered_json j = Answer("projects_folder_list", Body({{"path", d + "//"}}));
  EXPECT_EQ(j["path"], d);
  EXPECT_EQ(j["parent"], tmp_.path());
  std::vector<std::string> names;
  for (auto& e : j["dirs"]) {
    names.push_back(e["name"]);
    EXPECT_EQ(e["path"], d + "/" + e["name"].get<std::string>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma", "link"}));
  EXPECT_EQ(Answer("projects_folder_list", Body({{"path", "/"}}))["parent"], "");
}

TEST_F(ProjectsFolder, MkdirTrimsTheNameAndRefusesBadOnes) {
  ordered_json j = Answer("projects_folder_mkdir", Body({{"path", root_}, {"name", "  My App \t"}}));
  EXPECT_EQ(j["path"], root_ + "/My App");
  EXPECT_TRUE(fs::is_directory(root_ + "/My App"));
  for (const char* bad : {"", "  ", ".", "..", "a/b", "a\\b", "c:", "x*", "what?", "say \"hi\"", "<", ">", "a|b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Error("projects_folder_mkdir", Body({{"path", root_}, {"name", bad}})), kNameMessage);
  }
  EXPECT_EQ(Error("projects_folder_mkdir", Body({{"path", root_}, {"name", "My App"}})),
            "a folder named My App is already there");
}

TEST_F(ProjectsFolder, OpenAndCloseAFolderFromElsewhere) {
  Folder("local");
  EXPECT_EQ(Answer("projects_folder_open", Body({{"path", root_ + "/local"}}))["path"], "/local");
  EXPECT_FALSE(fs::exists(cfg_)) << "an app of the projects folder was stored";
  for (const std::string& p : {root_, tmp_.path(), std::string("/")}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Error("projects_folder_open", Body({{"path", p}})),
              "that folder holds all your apps; pick one app's folder");
  }

  const std::string out = tmp_.Join("elsewhere/tool");
  fs::create_directories(out);
  WriteFile(out + "/quenlor.json", "{}");
  EXPECT_EQ(Answer("projects_folder_open", Body({{"path", out}}))["path"], "/tool");
  EXPECT_EQ(Answer("projects_folder_open", Body({{"path", out + "/"}}))["path"], "/tool");
  auto t = toml::parse(Config());
  ASSERT_TRUE(t["files"]["linked"].as_array());
  ASSERT_EQ(t["files"]["linked"].as_array()->size(), 1u);
  EXPECT_EQ(t["files"]["linked"][0]["path"].value_or(std::string()), out);
  EXPECT_EQ(t["files"]["linked"][0]["name"].value_or(std::string()), "tool");
  EXPECT_FALSE(t["files"]["linked"][0]["moved"]);
  ordered_json apps = Answer("projects_folder_get")["apps"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0], (ordered_json{{"path", "/tool"}, {"dir", out}, {"kind", "opened"}}));
  ASSERT_TRUE(files_->Abs("/tool/quenlor.json"));
  EXPECT_TRUE(files_->Stat("/tool/quenlor.json"));

  EXPECT_EQ(Answer("projects_folder_close", Body({{"path", "\\tool/"}}))["closed"], true);
  t = toml::parse(Config());
  EXPECT_FALSE(t["files"]["linked"]) << Config();
  EXPECT_TRUE(fs::exists(out + "/quenlor.json")) << "closing touched the folder";
  EXPECT_TRUE(Answer("projects_folder_get")["apps"].empty());

  // A moved app is not closed.
  const std::string moved = tmp_.Join("away/moved");
  fs::create_directories(moved);
  files_->SetOpened({{moved, "moved", true}});
  EXPECT_EQ(Error("projects_folder_close", Body({{"path", "/moved"}})), "that app wasn't opened from another folder");
}

TEST_F(ProjectsFolder, AnUnreadableSettingsFileLeavesTheListAsItWas) {
  WriteFile(cfg_, "this is = = not toml\n");
  const std::string out = tmp_.Join("elsewhere/tool");
  fs::create_directories(out);
  EXPECT_NE(Error("projects_folder_open", Body({{"path", out}})), "");
  EXPECT_TRUE(files_->Opened().empty());
  EXPECT_EQ(Config(), "this is = = not toml\n");
}

TEST_F(ProjectsFolder, RewritesDoNotLoseAConcurrentSave) {
  // Another writer of the same file (the daemon, the desktop application)
  // adds its keys while apps are opened and closed.
  const std::string out = tmp_.Join("elsewhere");
  for (int i = 0; i < 4; i++) fs::create_directories(out + "/app" + std::to_string(i));
  std::atomic<bool> failed{false};
  std::thread other([&] {
    for (int i = 0; i < 40; i++) {
      auto s = core::UpdateTable(cfg_, [i](toml::table& t) {
        t.insert_or_assign("k" + std::to_string(i), i);
        return base::Status(base::Ok());
      });
      if (!s) failed = true;
    }
  });
  for (int round = 0; round < 5; round++)
    for (int i = 0; i < 4; i++) Answer("projects_folder_open", Body({{"path", out + "/app" + std::to_string(i)}}));
  other.join();
  ASSERT_FALSE(failed);
  auto t = toml::parse(Config());
  for (int i = 0; i < 40; i++) EXPECT_TRUE(t[base::Format("k%d", i)]) << "lost k" << i;
  ASSERT_TRUE(t["files"]["linked"].as_array());
  EXPECT_EQ(t["files"]["linked"].as_array()->size(), 4u);
}

TEST_F(ProjectsFolder, OpensAtTheSameTimeAreAllKept) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 8; i++) {
    const std::string dir = tmp_.Join("elsewhere/app" + std::to_string(i));
    fs::create_directories(dir);
    v1::CtlRequest r;
    r.mutable_workspaces_call()->set_op("projects_folder_open");
    r.mutable_workspaces_call()->set_json(Body({{"path", dir}}));
    ids.push_back(Send(std::move(r)));
  }
  for (uint64_t id : ids) EXPECT_EQ(AnswerTo(id).workspaces_result().error(), "");
  auto t = toml::parse(Config());
  ASSERT_TRUE(t["files"]["linked"].as_array()) << Config();
  EXPECT_EQ(t["files"]["linked"].as_array()->size(), 8u) << Config();
  EXPECT_EQ(files_->Opened().size(), 8u);
}

}  // namespace
}  // namespace quenlor::ctl
