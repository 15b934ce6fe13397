// Deleting and trashing apps through the workspaces call of a bound control
// object, over a real files root with real git chat copies and the
// freedesktop trash in the test's own data folder: the refusals (nothing
// removed), delete with its chat copies, a moved app whose folder is gone,
// trash, listing with the pairing of chat copies, restore and final delete,
// and the chats working in an app stopped before it goes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/ctl/projects_fixture_test.h"
#include "agent/internal/exec/exec_channel_test.h"
#include "agent/internal/exec/serve.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/trash/trash.h"
#include "pkg/base/strings.h"

namespace quenlor::ctl {
namespace {

namespace fs = std::filesystem;
using git::testing::Git;
using git::testing::WriteFile;
using nlohmann::ordered_json;
using testing::ProjectsTest;

constexpr const char* kOnly = "only a project folder in your projects folder can be deleted";

class ProjectDelete : public ProjectsTest {
 protected:
  /// A git app in the projects folder with one chat copy (a real worktree).
  std::string AppWithChatCopy(const std::string& name) {
    const std::string app = Folder(name, true);
    WriteFile(app + "/big.bin", std::string(5000, 'x'));
    Git(root_ + "/" + name, {"worktree", "add", "-q", "-b", "chat1", root_ + "/.quenlor/worktrees/" + name + "/chat1"});
    WriteFile(root_ + "/.quenlor/worktrees/" + name + "/chat1/work.txt", std::string(700, 'w'));
    return app;
  }
  std::string Trash() { return tmp_.Join("data/Trash"); }
  /// Puts an item into the trash by hand, deleted at the local time t.
  void Trashed(const std::string& name, const std::string& orig, std::time_t t, size_t bytes) {
    WriteFile(Trash() + "/files/" + name + "/f.bin", std::string(bytes, 'z'));
    char when[32];
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    WriteFile(Trash() + "/info/" + name + ".trashinfo",
              "[Trash Info]\nPath=" + orig + "\nDeletionDate=" + std::string(when) + "\n");
  }
};

TEST_F(ProjectDelete, RefusalsRemoveNothing) {
  const std::string plain = Folder("plain");
  WriteFile(plain + "/notes.txt", "keep me");
  Folder("real", true);
  const std::string opened = tmp_.Join("outside/opened");
  fs::create_directories(opened);
  WriteFile(opened + "/quenlor.json", "{}");
  files_->SetOpened({{opened, "opened", false}});
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/", kOnly},
      {"", kOnly},
      {"/real/sub", kOnly},
      {"/.quenlor", kOnly},
      {"/..", kOnly},
      {"/../..", kOnly},
      {"..\\real", kOnly},  // the backslash turns into a separator once cleaned: two elements
      {"/plain", "that folder isn't a Quenlor project"},
      {"/opened", "this app was opened from another folder, so Quenlor only takes it off your list and never deletes it"},
  };
  for (const Case& c : cases) {
    for (const char* op : {"project_delete", "project_trash"}) {
      SCOPED_TRACE(std::string(op) + " " + c.path);
      EXPECT_EQ(Error(op, Body({{"path", c.path}})), c.error);
    }
  }
  EXPECT_EQ(git::testing::ReadFile(plain + "/notes.txt"), "keep me");
  EXPECT_TRUE(fs::exists(root_ + "/real/.git"));
  EXPECT_TRUE(fs::exists(opened + "/quenlor.json"));
  EXPECT_FALSE(fs::exists(Trash() + "/files"));

  EXPECT_NE(Error("project_trash", ""), "") << "an empty body is no JSON object";
  EXPECT_EQ(Error("project_trashed_nope"), "unknown workspaces op project_trashed_nope");
  Rebind(false);
  for (const char* op : {"project_delete", "project_trash", "project_trashed_list"})
    EXPECT_EQ(Error(op, "{}"), "files aren't available on this computer") << op;
}

TEST_F(ProjectDelete, DeleteRemovesTheAppAndItsChatCopies) {
  const std::string app = AppWithChatCopy("app");
  ordered_json j = Answer("project_delete", Body({{"path", "/app/"}}));
  EXPECT_FALSE(fs::exists(app));
  EXPECT_FALSE(fs::exists(root_ + "/.quenlor/worktrees/app"));
  EXPECT_TRUE(fs::exists(root_ + "/.quenlor/worktrees"));
  EXPECT_TRUE(j.contains("freed") && j.contains("diskTotalBytes") && j.contains("diskFreeBytes")) << j.dump();
  EXPECT_GT(j["diskTotalBytes"].get<uint64_t>(), 0u);
}

TEST_F(ProjectDelete, AMovedAppWhoseFolderIsGoneLeavesTheList) {
  const std::string away = tmp_.Join("away/gone");
  fs::create_directories(away);
  const std::string kept = tmp_.Join("away/kept");
  fs::create_directories(kept);
  files_->SetOpened({{away, "gone", true}, {kept, "kept", false}});
  WriteFile(cfg_, "[files]\nroot = \"" + root_ + "\"\n");
  fs::create_directories(root_ + "/.quenlor/worktrees/gone/chat1");
  fs::remove_all(away);
  files_->ResetMoveCheck();
  // Gone from the mounts, the name resolves into the root, where nothing is.
  ordered_json j = Answer("project_delete", Body({{"path", "/gone"}}));
  EXPECT_TRUE(j.contains("freed"));
  EXPECT_FALSE(fs::exists(root_ + "/.quenlor/worktrees/gone"));
  auto t = toml::parse(Config());
  ASSERT_TRUE(t["files"]["linked"].as_array()) << Config();
  ASSERT_EQ(t["files"]["linked"].as_array()->size(), 1u);
  EXPECT_EQ(t["files"]["linked"][0]["path"].value_or(std::string()), kept);
  ASSERT_EQ(files_->Opened().size(), 1u);
  EXPECT_EQ(files_->Opened()[0].Path, kept);
}

TEST_F(ProjectDelete, TrashListRestoreAndDeleteForGood) {
  const std::string app = AppWithChatCopy("app");
  ordered_json t = Answer("project_trash", Body({{"path", "/app"}}));
  EXPECT_EQ(t["gone"], false);
  EXPECT_EQ(t["trashed"], Trash() + "/files/app");
  EXPECT_NE(t["chatCopies"], "");
  EXPECT_TRUE(fs::exists(t["chatCopies"].get<std::string>() + "/chat1/work.txt"));
  EXPECT_FALSE(fs::exists(app));
  EXPECT_TRUE(fs::exists(Trash() + "/files/app/big.bin"));

  ordered_json list = Answer("project_trashed_list");
  ASSERT_EQ(list["items"].size(), 1u) << list.dump();
  const ordered_json& item = list["items"][0];
  EXPECT_EQ(item["id"], "app");
  EXPECT_EQ(item["name"], "app");
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(std::abs(item["deletedAt"].get<int64_t>() - now), 120'000);
  EXPECT_GE(item["bytes"].get<uint64_t>(), 5700u);
  EXPECT_GT(list["diskTotalBytes"].get<uint64_t>(), 0u);

  // Something new in its place blocks the restore; nothing is lost.
  fs::create_directories(app);
  EXPECT_EQ(Error("project_trashed_restore", Body({{"ids", {"app"}}})),
            "a project called app is already there; rename or delete it first");
  fs::remove(app);
  EXPECT_EQ(Error("project_trashed_restore", Body({{"ids", ordered_json::array()}})), "pick one project to put back");
  EXPECT_EQ(Error("project_trashed_restore", Body({{"ids", {"app", "app"}}})), "pick one project to put back");
  EXPECT_EQ(Error("project_trashed_restore", Body({{"ids", {"nope"}}})), "that project isn't in the trash anymore");

  EXPECT_EQ(Answer("project_trashed_restore", Body({{"ids", {"app"}}}))["restored"], "/app");
  EXPECT_TRUE(fs::exists(app + "/big.bin"));
  EXPECT_TRUE(fs::exists(root_ + "/.quenlor/worktrees/app/chat1/work.txt"));
  EXPECT_EQ(git::testing::Trim(Git(root_ + "/.quenlor/worktrees/app/chat1", {"branch", "--show-current"})), "chat1");
  EXPECT_TRUE(Answer("project_trashed_list")["items"].empty());

  Answer("project_trash", Body({{"path", "/app"}}));
  EXPECT_TRUE(Answer("project_trashed_delete", Body({{"ids", {"nope"}}})).contains("freed"));
  EXPECT_TRUE(fs::exists(Trash() + "/files/app"));
  EXPECT_TRUE(Answer("project_trashed_delete", Body({{"ids", {"app"}}})).contains("freed"));
  EXPECT_FALSE(fs::exists(Trash() + "/files/app"));
  EXPECT_TRUE(fs::is_empty(Trash() + "/files")) << "the paired chat copies stayed in the trash";
  EXPECT_TRUE(Answer("project_trashed_list")["items"].empty());
}

TEST_F(ProjectDelete, ChatCopiesPairWithinAMinuteOfTheirApp) {
  const std::time_t base = std::time(nullptr) - 3600;
  const std::string copies = root_ + "/.quenlor/worktrees/app";
  struct Case {
    int apart;
    uint64_t bytes;
  } cases[] = {{59, 300 + 40}, {61, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apart);
    fs::remove_all(Trash());
    Trashed("app", root_ + "/app", base, 300);
    Trashed("app.2", copies, base + c.apart, 40);
    Trashed("other", "/somewhere/else", base, 10);
    ordered_json items = Answer("project_trashed_list")["items"];
    ASSERT_EQ(items.size(), 1u) << items.dump();
    EXPECT_EQ(items[0]["bytes"], c.bytes);
    EXPECT_EQ(items[0]["deletedAt"], static_cast<int64_t>(base) * 1000);
  }

  // Two apps of one name, each with the chat copies trashed seconds after it.
  fs::remove_all(Trash());
  Trashed("app", root_ + "/app", base, 100);
  Trashed("app.2", copies, base + 5, 1);
  Trashed("app.3", root_ + "/app", base + 600, 200);
  Trashed("app.4", copies, base + 603, 2);
  ordered_json items = Answer("project_trashed_list")["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], "app.3");
  EXPECT_EQ(items[0]["bytes"], 202);
  EXPECT_EQ(items[1]["id"], "app");
  EXPECT_EQ(items[1]["bytes"], 101);
  // Restoring the older one brings its own chat copies back.
  EXPECT_EQ(Answer("project_trashed_restore", Body({{"ids", {"app"}}}))["restored"], "/app");
  EXPECT_EQ(fs::file_size(copies + "/f.bin"), 1u);
}

TEST_F(ProjectDelete, ChatsWorkingInTheAppAreStoppedFirst) {
  const std::string app = AppWithChatCopy("app");
  const std::string wt = root_ + "/.quenlor/worktrees/app/chat1";
  exec::Config cfg;
  cfg.Enabled = true;
  cfg.sessions = sessions_.get();
  cfg.ResolveCwd = [](const std::string& c) -> base::Result<std::string> { return c; };
  cfg.BridgePath = tmp_.Write("bridge.mjs", "process.stdin.resume()");
  const std::string id = "chat-in-app-" + base::PathBase(tmp_.path());
  auto ch = std::make_shared<exec::testing::TestChannel>();
  exec::Serve(ch, cfg, base::Logger());
  ch->Deliver(exec::testing::StartMsg({"@claude-bridge"}, id, 0, false, wt));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sessions_->SessionRunning(id); }, std::chrono::seconds(30)));
  EXPECT_EQ(sessions_->ChatsWorkingIn({app, root_ + "/.quenlor/worktrees/app"}), 1);

  Answer("project_delete", Body({{"path", "/app"}}));
  EXPECT_FALSE(sessions_->SessionRunning(id)) << "the chat outlived its folder";
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(fs::exists(app));
}

}  // namespace
}  // namespace quenlor::ctl
