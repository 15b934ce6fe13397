// The fixture of the project, size and helper-copy tests: a files root with
// real repositories, a workspaces service over it with a clock that can be
// moved ahead, and sparse files for big folders.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/workspaces/workspaces.h"

namespace quenlor::workspaces::testing {

inline constexpr uint64_t kMiB = 1024 * 1024;

/// A sparse file of the size (parents made): its size counts, nothing is written.
inline void Big(const std::string& path, uint64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << path;
  ::close(fd);
}

class WorkspacesTest : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    deps_.Root = root_;
    deps_.StatePath = tmp_.Join("workspaces.json");
    Remake();
  }
  /// Makes the service again from deps_ after a test changed them; what it
  /// stored comes back from its state file.
  void Remake() { ws_ = std::make_shared<Service>(deps_); }
  /// The service again with this in-use check (absent: none).
  void OpenCheck(std::function<OpenAnswer(const std::vector<std::string>&)> check) {
    deps_.OpenUnder = std::move(check);
    Remake();
  }
  /// A repository in the files root with the .gitignore committed.
  std::string Project(const std::string& name, const std::string& gitignore) {
    std::string dir = Folder(name, true);
    git::testing::WriteFile(dir + "/.gitignore", gitignore);
    git::testing::Git(dir, {"add", ".gitignore"});
    git::testing::Git(dir, {"commit", "-q", "-m", "ignore"});
    return dir;
  }
  /// An in-use check that works and finds nothing open.
  void AllowAll() {
    OpenCheck([](const std::vector<std::string>&) { return OpenAnswer{{}, true}; });
  }
  /// The service's clock runs this far ahead of the system's.
  void LaterBy(std::chrono::milliseconds d) {
    deps_.Now = [d] { return std::chrono::system_clock::now() + d; };
    Remake();
  }
  base::Stop ctx_;
  Deps deps_;
  std::shared_ptr<Service> ws_;
};

}  // namespace quenlor::workspaces::testing
