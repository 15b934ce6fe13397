// The running agent program serves the project operations of a local
// client over its socket: the projects folder read, a folder made and an
// app folder opened from elsewhere, an app moved out of the projects folder
// (stored in config.toml and served at its new place) and back, put in the trash
// with its chat copies, listed, restored and deleted for good, and a new
// projects folder stored for the next start, which the restarted agent serves.
// A project's warm dev server goes with the project: deleting, trashing or
// moving its folder stops it, and only it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/warmmetro/warmmetro.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git::testing::Git;
using git::testing::WriteFile;
using nlohmann::ordered_json;

class ProjectsE2E : public git::testing::GitTest {
 protected:
  void Start() {
    cfgDir_ = tmp_.Join("cfg");
    fs::create_directories(cfgDir_);
    fs::create_directories(tmp_.Join("data"));
    cfg_ = cfgDir_ + "/config.toml";
    if (!fs::exists(cfg_)) WriteFile(cfg_, AgentConfig("dev-pj", api_.URL(), root_));
    ASSERT_NO_FATAL_FAILURE(
        StartWithClient(cfgDir_, {"XDG_DATA_HOME=" + tmp_.Join("data")}, "projects test", false, agent_, client_));
  }
  /// The call's answer as JSON, or its error in "error".
  ordered_json Call(const std::string& op, const ordered_json& body) {
    auto a = WorkspacesCall(*client_, *agent_, op, body.dump());
    if (!a.error.empty()) return {{"error", a.error}};
    auto j = base::ParseOrderedJSON(a.json);
    EXPECT_TRUE(j) << a.json;
    return j ? *j : ordered_json();
  }
  std::string Config() { return base::ReadFile(cfg_).value_or(""); }

  testsupport::ClosedPort api_;
  std::string cfgDir_, cfg_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

TEST_F(ProjectsE2E, MoveTrashRestoreDeleteAndANewProjectsFolder) {
  const std::string app = Folder("app", true);
  const std::string wt = root_ + "/.quenlor/worktrees/app/chat1";
  Git(app, {"worktree", "add", "-q", "-b", "chat1", wt});
  const std::string away = tmp_.Join("away");
  fs::create_directories(away);
  Start();

  ordered_json got = Call("projects_folder_get", ordered_json::object());
  EXPECT_EQ(got["root"], root_) << got.dump();
  EXPECT_EQ(got["apps"], ordered_json::array());
  EXPECT_EQ(Call("projects_folder_mkdir", {{"path", away}, {"name", " tool "}})["path"], away + "/tool");
  WriteFile(away + "/tool/quenlor.json", "{}");
  EXPECT_EQ(Call("projects_folder_open", {{"path", away + "/tool"}})["path"], "/tool");

  // Out of the projects folder: stored, served at its new place.
  ordered_json moved = Call("project_move", {{"path", "/app"}, {"to", away}});
  EXPECT_EQ(moved, (ordered_json{{"path", "/app"}, {"dir", away + "/app"}}));
  EXPECT_TRUE(fs::exists(away + "/app/README.md"));
  EXPECT_NE(Config().find("moved = true"), std::string::npos) << Config();
  EXPECT_NE(Config().find("tok"), std::string::npos) << "the rewrite lost a key: " << Config();
  ordered_json apps = Call("projects_folder_get", ordered_json::object())["apps"];
  ASSERT_EQ(apps.size(), 2u) << apps.dump();
  EXPECT_EQ(apps[1], (ordered_json{{"path", "/app"}, {"dir", away + "/app"}, {"kind", "moved"}}));
  EXPECT_EQ(Git(wt, {"rev-parse", "--path-format=absolute", "--git-common-dir"}), away + "/app/.git\n");

  // Back into the projects folder: off the stored list.
  EXPECT_EQ(Call("project_move", {{"path", "/app"}, {"to", root_}})["dir"], app);
  EXPECT_EQ(Config().find("moved = true"), std::string::npos) << Config();

  // Into the trash with its chat copies, listed, back again.
  ordered_json trashed = Call("project_trash", {{"path", "/app"}});
  EXPECT_EQ(trashed["trashed"], tmp_.Join("data/Trash/files/app")) << trashed.dump();
  EXPECT_NE(trashed["chatCopies"], "");
  EXPECT_FALSE(fs::exists(app));
  EXPECT_FALSE(fs::exists(wt));
  ordered_json items = Call("project_trashed_list", ordered_json::object())["items"];
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["name"], "app");
  EXPECT_EQ(Call("project_trashed_restore", {{"ids", {items[0]["id"]}}})["restored"], "/app");
  EXPECT_TRUE(fs::exists(app + "/README.md"));
  EXPECT_EQ(Git(wt, {"rev-parse", "--path-format=absolute", "--git-common-dir"}), app + "/.git\n");

  // Deleting it for good: the opened folder is refused, the project goes.
  EXPECT_EQ(Call("project_delete", {{"path", "/tool"}})["error"],
            "this app was opened from another folder, so Quenlor only takes it off your list and never deletes it");
  // A terminal working in the app is stopped before its folder goes.
  Folder("doomed/sub", false);
  Git(root_ + "/doomed", {"init", "-q"});
  v1::CtlRequest create;
  create.mutable_terminal_create()->set_command("sh");
  create.mutable_terminal_create()->add_args("-c");
  create.mutable_terminal_create()->add_args("exec sleep 600");
  create.mutable_terminal_create()->set_cwd("/doomed/sub");
  auto created = client_->Call(create);
  ASSERT_TRUE(created) << agent_->err();
  ASSERT_EQ(created->body_case(), v1::CtlResponse::kTerminalCreated) << created->ShortDebugString();
  const std::string term = created->terminal_created().session_id();
  auto terminals = [&] {
    v1::CtlRequest list;
    list.mutable_terminal_list();
    auto l = client_->Call(list);
    std::vector<std::string> ids;
    if (l)
      for (const auto& s : l->terminal_list_result().sessions()) ids.push_back(s.session_id());
    return ids;
  };
  ASSERT_EQ(terminals(), std::vector<std::string>{term});
  ordered_json freed = Call("project_delete", {{"path", "/doomed"}});
  EXPECT_TRUE(freed.contains("freed")) << freed.dump();
  EXPECT_FALSE(fs::exists(root_ + "/doomed"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return terminals().empty(); }, 30s)) << "the terminal outlived its folder";

  // A new projects folder is stored and served after the next start.
  const std::string next = tmp_.Join("next");
  fs::create_directories(next + "/fresh");
  WriteFile(next + "/fresh/quenlor.json", "{}");
  ordered_json set = Call("projects_folder_set", {{"path", next}});
  EXPECT_EQ(set["root"], next);
  EXPECT_EQ(set["restarting"], false);
  Start();
  got = Call("projects_folder_get", ordered_json::object());
  EXPECT_EQ(got["root"], next);
  bool tool = false;
  for (auto& a : got["apps"]) tool = tool || a["path"] == "/tool";
  EXPECT_TRUE(tool) << got.dump();
  EXPECT_NE(Config().find(root_), std::string::npos) << "the old projects folder was not kept: " << Config();
}

TEST_F(ProjectsE2E, DeletingTrashingOrMovingAProjectStopsItsWarmDevServer) {
  if (warmmetro::Check(19001, "/") == warmmetro::Status::kBusy) GTEST_SKIP() << "port 19001 is in use here";
  const std::string away = tmp_.Join("away");
  fs::create_directories(away);
  // The kept server of a folder, recorded as the dev-server task records it.
  // This test is its parent, so it sees the end by waiting for it.
  std::vector<base::Process> servers;
  auto serve = [&](const std::string& folder) -> base::Process* {
    auto started = warmmetro::Start(19001, folder, "", {"sleep", "600"});
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return nullptr;
    servers.push_back(std::move(started->process));
    return &servers.back();
  };
  struct Case {
    const char* op;
    const char* project;
    const char* serves;  // the server's folder, in the project
    ordered_json body;
  } cases[] = {
      {"project_delete", "gone", "gone", {{"path", "/gone"}}},
      {"project_trash", "binned", "binned/web", {{"path", "/binned"}}},
      {"project_move", "moving", "moving", {{"path", "/moving"}, {"to", away}}},
  };
  servers.reserve(std::size(cases) + 1);
  for (const Case& c : cases) Folder(c.project, true);
  Folder("binned/web");
  Folder("bystander", true);
  Folder("bystanders", true);
  Start();

  // Deleting another project, even one whose name begins the same, leaves the server alone.
  base::Process* other = serve(root_ + "/bystanders");
  ASSERT_TRUE(other);
  ordered_json got = Call("project_delete", {{"path", "/bystander"}});
  EXPECT_TRUE(got.contains("freed")) << got.dump();
  EXPECT_FALSE(other->TryWait());
  EXPECT_TRUE(warmmetro::Running(19001)) << "the server of another project was stopped";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    base::Process* server = serve(root_ + "/" + c.serves);
    ASSERT_TRUE(server);
    got = Call(c.op, c.body);
    EXPECT_FALSE(got.contains("error")) << got.dump();
    EXPECT_TRUE(server->WaitFor(30s)) << "the warm server outlived its project\n" << agent_->err();
    EXPECT_FALSE(warmmetro::ReadState(19001));
  }
  EXPECT_FALSE(fs::exists(root_ + "/gone"));
  EXPECT_TRUE(fs::exists(away + "/moving/README.md"));
  for (base::Process& p : servers) p.Terminate(2s);
}

}  // namespace
}  // namespace quenlor::cmd
