// The workspaces call against a real workspaces service over a files root
// with real chat worktrees made by the git service: the routing order, the
// chat workspace operations and their refusals, the files paths conversion,
// the Home style and the automatic sync switches, each answered inside
// `workspaces_result` with the request's id.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/internal/autosync/autosync.h"
#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/ctl_fixture_test.h"
#include "agent/internal/git/git.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git::testing::Git;
using git::testing::WriteFile;
using testsupport::WaitUntil;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

/// The outcome of one call: the answer's JSON or its error text.
struct Outcome {
  std::string json;
  std::string error;
};

/// The control fixture with a workspaces service over the files root whose
/// state lives in its own configuration folder.
class CtlWorkspaces : public testing::CtlFixture {
 protected:
  void SetUp() override {
    CtlFixture::SetUp();
    cfgDir_ = tmp_.Join("cfg");
    fs::create_directories(cfgDir_);
    wsDeps_.Root = root_;
    wsDeps_.StatePath = cfgDir_ + "/workspaces.json";
    // The chat worktrees of the store, as git sees them.
    wsDeps_.Worktrees = [](const std::string& root) {
      std::map<std::string, std::string> out;
      std::error_code ec;
      for (auto& group : fs::directory_iterator(root + "/.quenlor/worktrees", ec))
        for (auto& wt : fs::directory_iterator(group.path(), ec)) {
          if (!fs::exists(wt.path() / ".git")) continue;
          std::string common(base::TrimSpace(Git(wt.path().string(), {"rev-parse", "--path-format=absolute", "--git-common-dir"})));
          out[wt.path().string()] = fs::path(common).parent_path().string();
        }
      return out;
    };
    RemakeWorkspaces();
  }
  /// ws_ made again from wsDeps_ after a test changed them, and bound.
  void RemakeWorkspaces() {
    ws_ = std::make_shared<workspaces::Service>(wsDeps_);
    Bind({});
  }

  struct Opts {
    bool noWorkspaces = false;
    bool noConfig = false;
    bool filesOff = false;
  };
  void Bind(Opts o) {
    Deps deps;
    deps.Features.Files = !o.filesOff;
    deps.Files = files_;
    deps.Git = git_;
    if (!o.noWorkspaces) deps.Workspaces = ws_;
    if (!o.noConfig) {
      deps.NotifySocket = cfgDir_ + "/notify.sock";
      deps.ConfigPath = cfgDir_ + "/config.toml";
    }
    BindCtl(deps);
  }

  uint64_t Send(const std::string& op, const std::string& body) {
    R r;
    r.mutable_workspaces_call()->set_op(op);
    r.mutable_workspaces_call()->set_json(body);
    return CtlFixture::Send(std::move(r));
  }
  Outcome Call(const std::string& op, const std::string& body = "") {
    A a = AnswerTo(Send(op, body));
    EXPECT_EQ(a.body_case(), A::kWorkspacesResult) << a.ShortDebugString();
    const auto& w = a.workspaces_result();
    // A success sets only the answer, a failure only the error.
    EXPECT_TRUE(w.json().empty() != w.error().empty()) << a.ShortDebugString();
    return {w.json(), w.error()};
  }
  nlohmann::ordered_json Answer(const std::string& op, const std::string& body = "") {
    Outcome o = Call(op, body);
    EXPECT_EQ(o.error, "") << op;
    auto j = base::ParseOrderedJSON(o.json);
    EXPECT_TRUE(j) << o.json;
    return j ? *j : nlohmann::ordered_json();
  }
  static std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
  }

  /// A project with one commit and a chat worktree in the store; the
  /// worktree's absolute folder.
  std::string ChatWorktree(const std::string& project, const std::string& chat) {
    Folder(project, true);
    auto r = git_->WorktreeAdd("/" + project, ".quenlor/worktrees/" + project + "/" + chat, chat, "", true);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return root_ + "/.quenlor/worktrees/" + project + "/" + chat;
  }

  workspaces::Deps wsDeps_;
  std::shared_ptr<workspaces::Service> ws_;
  std::string cfgDir_;
};

constexpr const char* kNoWorkspaces = "chat workspaces aren't available on this computer \u2014 update the desktop app";

TEST_F(CtlWorkspaces, TheRouterPicksTheFirstMatchingRuleInItsOrder) {
  struct Case {
    std::string op, body, error;
  };
  const std::vector<Case> cases = {
      {"gc_", "", "automatic cleanup isn't available on this computer \u2014 update the desktop app"},
      {"gc_status", "", "automatic cleanup isn't available on this computer \u2014 update the desktop app"},
      // The emulator set-up ignores its body, even one that is not JSON.
      {"android_setup_cancel", "{not json", "unknown setup op android_setup_cancel"},
      {"ios_setup_start", "{not json", "The iOS Simulator needs a Mac."},
      {"setup_run", "{not json", "bad request"},
      {"remote_scan", "[1]", "bad request"},
      {"remote_x", "", "unknown remote op remote_x"},
      {"desk_chat_start", "", "that isn't a chat id"},
      {"desk_chat_x", R"({"chatId":"c1"})", "unknown op desk_chat_x"},
      {"herdr_mirror_set", "", "this computer can't show terminals in herdr"},
      {"herdr_info", "", "this computer can't use herdr"},
      {"herdr_core_info", "", "this computer can't use herdr"},
      {"keep_awake_", "", "unknown keep-awake op keep_awake_"},
      {"local_context_x", "", "unknown op local_context_x"},
      {"project_move", R"({"path":"/app","to":"app"})", "need a full folder path"},
      {"project_trash", R"({"path":"/"})", "only a project folder in your projects folder can be deleted"},
      {"project_trashed_x", "", "unknown workspaces op project_trashed_x"},
      {"project_delete", R"({"path":"/"})", "only a project folder in your projects folder can be deleted"},
      {"projects_folder_x", "", "unknown projects folder op projects_folder_x"},
      // Only the whole name or a whole prefix counts.
      {"remote", "", "unknown workspaces op remote"},
      {"setup_lists", "", "unknown workspaces op setup_lists"},
      {"files_os_paths_x", "", "unknown workspaces op files_os_paths_x"},
      {"project_trashed", "", "unknown workspaces op project_trashed"},
      {"", "", "unknown workspaces op "},
      {"Scan", "", "unknown workspaces op Scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(Call(c.op, c.body).error, c.error);
  }

  // Without a workspaces service every op of the last rule gets the same text.
  Bind({.noWorkspaces = true});
  for (const char* op : {"scan", "remove", "remote", "", "nonsense"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(Call(op, "{not json").error, kNoWorkspaces);
  }
  EXPECT_EQ(Call("gc_status").error, "automatic cleanup isn't available on this computer \u2014 update the desktop app");
}

TEST_F(CtlWorkspaces, AnAbsentCallReadsAsAnEmptyOp) {
  R r;
  r.set_req_id(77);
  r.mutable_workspaces_call();
  ch_->Deliver(r.SerializeAsString());
  A a = AnswerTo(77);
  ASSERT_EQ(a.body_case(), A::kWorkspacesResult) << a.ShortDebugString();
  EXPECT_EQ(a.workspaces_result().error(), "unknown workspaces op ");
}

TEST_F(CtlWorkspaces, ScanListsTheChatWorktreesWithTheirRecordsAndTheDiskFigures) {
  // No chat yet: items is an empty list, never null.
  auto j = Answer("scan");
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"items", "auto", "idleDays", "diskTotalBytes", "diskFreeBytes"}));
  EXPECT_TRUE(j["items"].is_array() && j["items"].empty()) << j.dump();
  EXPECT_EQ(j["auto"], true);
  EXPECT_EQ(j["idleDays"], 7);
  EXPECT_TRUE(j["diskTotalBytes"].is_number_unsigned());
  EXPECT_GT(j["diskTotalBytes"].get<uint64_t>(), 0u);

  const std::string wt = ChatWorktree("app", "chat-1");
  WriteFile(wt + "/draft.txt", "unsaved\n");
  for (const char* op : {"scan", "measure"}) {
    SCOPED_TRACE(op);
    j = Answer(op, "");
    ASSERT_EQ(j["items"].size(), 1u) << j.dump();
    const auto& w = j["items"][0];
    EXPECT_EQ(w["path"], "/.quenlor/worktrees/app/chat-1");
    EXPECT_EQ(w["project"], "app");
    EXPECT_EQ(w["branch"], "chat-1");
    EXPECT_EQ(w["uncommitted"], 1);
    EXPECT_EQ(w["measured"], std::string(op) == "measure") << w.dump();
  }
}

TEST_F(CtlWorkspaces, ClaimAndSetAutoAnswerAnEmptyObjectAndReachTheState) {
  ChatWorktree("app", "chat-1");
  EXPECT_EQ(Call("claim").json, "{}");
  EXPECT_EQ(Call("claim", R"({"paths":["/.quenlor/worktrees/app/chat-1","/elsewhere"]})").json, "{}");
  EXPECT_EQ(Call("set_auto", R"({"on":false})").json, "{}");
  EXPECT_EQ(Answer("scan")["auto"], false);
  auto saved = base::ParseJSON(*base::ReadFile(cfgDir_ + "/workspaces.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["auto"], false);
  EXPECT_TRUE((*saved)["claims"].contains(root_ + "/.quenlor/worktrees/app/chat-1")) << saved->dump();
  EXPECT_EQ((*saved)["claims"].size(), 1u) << saved->dump();
  // An empty body reads as every key false: automatic clean-up goes off.
  EXPECT_EQ(Call("set_auto", "").json, "{}");
  EXPECT_EQ(Answer("scan")["auto"], false);
  EXPECT_EQ(Call("set_auto", R"({"on":true})").json, "{}");
  EXPECT_EQ(Answer("scan")["auto"], true);
}

TEST_F(CtlWorkspaces, BadArgumentsFailWithTheReadersTextAndChangeNothing) {
  ChatWorktree("app", "chat-1");
  ASSERT_EQ(Call("set_auto", R"({"on":false})").json, "{}");
  const std::string before = *base::ReadFile(cfgDir_ + "/workspaces.json");
  struct Case {
    std::string op, body;
  };
  const std::vector<Case> cases = {
      {"set_auto", "{\"on\":tru"},       {"set_auto", "[true]"},          {"set_auto", R"({"on":"yes"})"},
      {"claim", R"({"paths":"/x"})"},    {"claim", R"({"paths":[1]})"},   {"scan", "not json"},
      {"remove", R"({"path":5})"},       {"clear_build", "\"x\""},        {"project_sizes", R"({"measure":1})"},
      {"set_auto", R"({"on":true} x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    Outcome o = Call(c.op, c.body);
    EXPECT_EQ(o.error.rfind("invalid JSON", 0), 0u) << o.error;
  }
  EXPECT_EQ(*base::ReadFile(cfgDir_ + "/workspaces.json"), before);
  EXPECT_EQ(Answer("scan")["auto"], false);
  // A null member counts as absent.
  EXPECT_EQ(Call("claim", R"({"paths":null})").json, "{}");
}

TEST_F(CtlWorkspaces, RemoveAndClearBuildAnswerTheBytesFreedOrTheServicesRefusal) {
  // The in-use test: a folder the test marks as held, nothing else.
  std::set<std::string> held;
  wsDeps_.OpenUnder = [&held](const std::vector<std::string>&) {
    workspaces::OpenAnswer a;
    a.paths = held;
    a.ok = true;
    return a;
  };
  RemakeWorkspaces();
  const std::string wt = ChatWorktree("app", "chat-1");
  WriteFile(wt + "/.gitignore", "dist/\n");
  Git(wt, {"add", ".gitignore"});
  Git(wt, {"commit", "-q", "-m", "Ignore the build"});
  WriteFile(wt + "/dist/bundle.js", std::string(4096, 'x'));
  WriteFile(wt + "/draft.txt", "unsaved\n");

  struct Case {
    std::string op, body, error;
  };
  const std::vector<Case> refusals = {
      {"remove", R"({"path":"/../../etc","force":true})", "not a chat workspace"},
      {"remove", R"({"path":"/app","force":true})", "not a chat workspace"},
      {"remove", "", "not a chat workspace"},
      {"remove", R"({"path":"/.quenlor/worktrees/app/gone","force":true})", "that workspace no longer exists"},
      {"remove", R"({"path":"/.quenlor/worktrees/app/chat-1"})", "not removed: it has work that isn't merged"},
      {"clear_build", R"({"path":"/app/dist"})", "not a chat workspace"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.op + " " + c.body);
    EXPECT_EQ(Call(c.op, c.body).error, c.error);
  }
  held = {wt};
  EXPECT_EQ(Call("remove", R"({"path":"/.quenlor/worktrees/app/chat-1","force":true})").error,
            "not removed: a program is using it");
  held.clear();
  EXPECT_TRUE(fs::exists(wt + "/draft.txt"));
  EXPECT_TRUE(fs::exists(root_ + "/app/.git"));

  auto j = Answer("clear_build", R"({"path":"/.quenlor/worktrees/app/chat-1"})");
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"freed", "diskTotalBytes", "diskFreeBytes"}));
  EXPECT_GE(j["freed"].get<uint64_t>(), 4096u) << j.dump();
  EXPECT_FALSE(fs::exists(wt + "/dist"));
  EXPECT_TRUE(fs::exists(wt + "/draft.txt"));

  j = Answer("remove", R"({"path":"/.quenlor/worktrees/app/chat-1","force":true})");
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"freed", "diskTotalBytes", "diskFreeBytes"}));
  EXPECT_GT(j["freed"].get<uint64_t>(), 0u) << j.dump();
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_TRUE(fs::exists(root_ + "/app/.git"));
  EXPECT_TRUE(Answer("scan")["items"].empty());
}

TEST_F(CtlWorkspaces, ProjectSizesAnswersItsItemsAndTheDiskFigures) {
  Folder("app", true);
  auto j = Answer("project_sizes", R"({"measure":false})");
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"items", "diskTotalBytes", "diskFreeBytes"}));
  EXPECT_TRUE(j["items"].is_array()) << j.dump();
}

TEST_F(CtlWorkspaces, FilesOSPathsTurnsViewPathsIntoThisComputersPaths) {
  fs::create_directories(root_ + "/app/src");
  auto j = Answer("files_os_paths", R"({"paths":["/app/src","","/app"]})");
  ASSERT_EQ(j["paths"].size(), 3u) << j.dump();
  EXPECT_EQ(j["paths"][0], root_ + "/app/src");
  EXPECT_EQ(j["paths"][1], "");
  EXPECT_EQ(j["paths"][2], root_ + "/app");
  EXPECT_EQ(Call("files_os_paths", R"({"paths":[]})").json, R"({"paths":[]})");
  EXPECT_EQ(Call("files_os_paths", "{}").json, R"({"paths":[]})");
  // Climbing above the root stays at the root.
  EXPECT_EQ(Call("files_os_paths", R"({"paths":["/../../etc"]})").json, R"({"paths":[")" + root_ + R"(/etc"]})");
  // An empty body does not parse; a path the files service refuses ends the op.
  EXPECT_EQ(Call("files_os_paths").error.rfind("invalid JSON", 0), 0u);
  Outcome bad = Call("files_os_paths", R"({"paths":["/app","/a\nb"]})");
  EXPECT_EQ(bad.json, "");
  EXPECT_NE(bad.error.find("newline"), std::string::npos) << bad.error;
  // With the files feature off the paths stay as given.
  Bind({.filesOff = true});
  EXPECT_EQ(Call("files_os_paths", R"({"paths":["/app","x"]})").json, R"({"paths":["/app","x"]})");
}

TEST_F(CtlWorkspaces, HomeStyleKeepsTheNewerChoice) {
  EXPECT_EQ(Call("home_style_get").json, "{}");
  EXPECT_EQ(Call("home_style_set", R"({"style":"advanced","at":100})").json, R"({"style":"advanced","at":100})");
  // An older choice is dropped without an error; an equal one wins.
  EXPECT_EQ(Call("home_style_set", R"({"style":"simple","at":99})").json, R"({"style":"advanced","at":100})");
  EXPECT_EQ(Call("home_style_set", R"({"style":"simple","at":100})").json, R"({"style":"simple","at":100})");
  EXPECT_EQ(Call("home_style_get", "ignored").json, R"({"style":"simple","at":100})");
  EXPECT_TRUE(fs::exists(cfgDir_ + "/home-style.json"));

  EXPECT_EQ(Call("home_style_set", R"({"style":"Simple","at":500})").error, "style must be simple or advanced");
  EXPECT_EQ(Call("home_style_set", R"({"at":500})").error, "style must be simple or advanced");
  EXPECT_EQ(Call("home_style_set").error.rfind("invalid JSON", 0), 0u);
  EXPECT_EQ(Call("home_style_set", R"({"style":"simple","at":"soon"})").error.rfind("invalid JSON", 0), 0u);
  EXPECT_EQ(Call("home_style_reset").error, "unknown home style op home_style_reset");
  EXPECT_EQ(Call("home_style_get").json, R"({"style":"simple","at":100})");

  Bind({.noConfig = true});
  EXPECT_EQ(Call("home_style_get").error, "this computer can't store the Home style");
  EXPECT_EQ(Call("home_style_reset").error, "this computer can't store the Home style");
}

TEST_F(CtlWorkspaces, AutoSyncReadsAndSetsTheProjectsSwitch) {
  EXPECT_EQ(Call("auto_sync_get", R"({"path":"/app"})").json, R"({"on":false,"path":"/app"})");
  EXPECT_EQ(Call("auto_sync_set", R"({"path":"/app","on":true})").json, R"({"on":true,"path":"/app"})");
  EXPECT_TRUE(autosync::Enabled(cfgDir_, "/app"));
  EXPECT_EQ(Call("auto_sync_get", R"({"path":"app"})").json, R"({"on":true,"path":"app"})");
  EXPECT_EQ(Call("auto_sync_set", R"({"path":"/app","on":false})").json, R"({"on":false,"path":"/app"})");
  EXPECT_FALSE(autosync::Enabled(cfgDir_, "/app"));

  struct Case {
    std::string op, body, error;
  };
  const std::vector<Case> cases = {
      {"auto_sync_get", R"({"path":""})", "path is required"},
      {"auto_sync_get", "", "path is required"},
      {"auto_sync_set", "{bad", "path is required"},
      {"auto_sync_set", R"({"path":"/app","on":"yes"})", "path is required"},
      // The path is checked before the op.
      {"auto_sync_nope", "{}", "path is required"},
      {"auto_sync_set", R"({"path":"/app"})", "on is required"},
      {"auto_sync_set", R"({"path":"/app","on":null})", "on is required"},
      {"auto_sync_nope", R"({"path":"/app"})", "unknown auto sync op auto_sync_nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    EXPECT_EQ(Call(c.op, c.body).error, c.error);
  }
  EXPECT_FALSE(autosync::Enabled(cfgDir_, "/app"));

  Bind({.noConfig = true});
  EXPECT_EQ(Call("auto_sync_get", R"({"path":"/app"})").error, "this computer can't store sync settings");
}

TEST_F(CtlWorkspaces, CallsRunAtOnceAndEachIsAnsweredOnceWithItsId) {
  ChatWorktree("app", "chat-1");
  std::vector<uint64_t> ids;
  for (int i = 0; i < 12; i++) ids.push_back(Send(i % 2 ? "measure" : "home_style_get", ""));
  for (uint64_t id : ids) EXPECT_EQ(AnswerTo(id).body_case(), A::kWorkspacesResult);
  // Every id exactly once.
  ASSERT_TRUE(WaitUntil([&] { return ch_->SentCount() >= ids.size(); }, 30s));
  std::multiset<uint64_t> seen;
  for (const auto& m : ch_->Sent()) {
    A r;
    ASSERT_TRUE(r.ParseFromString(m));
    seen.insert(r.req_id());
  }
  for (uint64_t id : ids) EXPECT_EQ(seen.count(id), 1u) << id;
}

}  // namespace
}  // namespace quenlor::ctl
