// Fixtures of the workspaces tests: a files root with real repositories and
// chat worktrees made by the git service, and a workspaces service over it
// whose clock the test sets.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/strings.h"

namespace quenlor::workspaces::testing {

/// The chat worktrees of a store as the daemon's listing gives them: every
/// folder in the store or one level deeper that has a ".git" entry, mapped
/// to its repository folder.
inline std::map<std::string, std::string> ListStore(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  const fs::path store = fs::path(root) / ".quenlor/worktrees";
  auto add = [&](const fs::path& d) {
    std::string common = std::string(base::TrimSpace(
        git::testing::Git(d.string(), {"rev-parse", "--path-format=absolute", "--git-common-dir"})));
    out[d.string()] = fs::path(common).parent_path().string();
  };
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(store, ec)) {
    if (!e.is_directory()) continue;
    if (fs::exists(e.path() / ".git")) {
      add(e.path());
      continue;
    }
    for (const auto& c : fs::directory_iterator(e.path(), ec))
      if (c.is_directory() && fs::exists(c.path() / ".git")) add(c.path());
  }
  return out;
}

class WorkspacesTest : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    statePath_ = tmp_.Join("config/workspaces.json");
    deps_.Root = root_;
    deps_.StatePath = statePath_;
    deps_.Worktrees = [](const std::string& root) { return ListStore(root); };
    deps_.Now = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs_.load())); };
    ws_ = MakeService();
  }

  /// A service made from deps_ as they are now.
  std::shared_ptr<Service> MakeService() { return std::make_shared<Service>(deps_); }
  /// ws_ made again from deps_ after a test changed them; what it stored
  /// comes back from its state file.
  void Remake() { ws_ = MakeService(); }

  /// A chat worktree of the project made by the git service; its absolute folder.
  std::string Chat(const std::string& project, const std::string& chat) {
    auto r = svc_->WorktreeAdd(project, ".quenlor/worktrees/" + project + "/" + chat, chat, "", true);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return root_ + "/.quenlor/worktrees/" + project + "/" + chat;
  }

  std::atomic<int64_t> nowMs_{1'766'800'000'000};
  std::string statePath_;
  Deps deps_;
  std::shared_ptr<Service> ws_;
};

}  // namespace quenlor::workspaces::testing
