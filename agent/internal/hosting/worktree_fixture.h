// Test fixture: a real git repository with one commit and a linked worktree
// of it, as chats use them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {

/// Runs git in dir and fails the test when it does not succeed.
inline void RunGit(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {"-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
  all.insert(all.end(), args.begin(), args.end());
  base::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(all);
  cmd.dir = dir;
  auto out = base::RunCapture(cmd, std::chrono::seconds(60));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->status.code, 0) << "git " << base::Join(args, ' ') << ": " << out->err;
}

/// <tmp>/main: the main checkout with the given files committed, <tmp>/wt
/// a linked worktree of it on its own branch.
class WorktreeFixture {
 public:
  using Files = std::vector<std::pair<std::string, std::string>>;
  explicit WorktreeFixture(const Files& committed) {
    tmp_.Write("main/.keep", "");
    for (const auto& [name, content] : committed) tmp_.Write("main/" + name, content);
    RunGit(main(), {"init", "-q", "-b", "trunk"});
    RunGit(main(), {"add", "-A"});
    RunGit(main(), {"commit", "-q", "-m", "first"});
    RunGit(main(), {"worktree", "add", "-q", "-b", "chat", wt()});
  }
  std::string main() const { return tmp_.Join("main"); }
  std::string wt() const { return tmp_.Join("wt"); }
  const testsupport::TempDir& tmp() const { return tmp_; }

 private:
  testsupport::TempDir tmp_;
};

}  // namespace quenlor::hosting
