// Fixtures of the git package's tests: a resolver over a temporary folder,
// a private git configuration, and a helper that runs the real git to set
// repositories up.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/git/git.h"
#include "agent/internal/git/state.h"
#include "testsupport/tempdir.h"

namespace quenlor::git::testing {

/// The files root over a folder: request paths are relative to it.
class TestResolver : public PathResolver {
 public:
  explicit TestResolver(std::string root) : root_(std::move(root)) {}
  base::Result<std::string> Abs(std::string_view path) const override;
  std::optional<std::string> Rel(std::string_view abs) const override;

 private:
  std::string root_;
};

/// Runs the real git in dir; the test fails when it does. Returns stdout.
std::string Git(const std::string& dir, const std::vector<std::string>& args, std::string_view input = {});
/// Writes a file (parents made) with exact bytes.
void WriteFile(const std::string& path, std::string_view content);
/// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
/// s without leading and trailing white space.
std::string Trim(const std::string& s);
/// Writes the file in dir with the content and commits everything there.
void Commit(const std::string& dir, const std::string& file, const std::string& content, const std::string& msg);
/// The commit id of HEAD in dir.
std::string Head(const std::string& dir);

/// Each test gets a files root ("root" in a temp folder), a service over it,
/// and a git configuration of its own (no system file, a global file in the
/// test's home folder with an identity and "main" as the first branch).
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override;
  /// root/rel, made as a folder; with init, a repository with one commit.
  std::string Folder(const std::string& rel, bool init = false);
  testsupport::TempDir tmp_;
  std::string root_;
  std::shared_ptr<TestResolver> resolver_;
  std::unique_ptr<Service> svc_;
};

/// While it lives, the service's free-space reading reports a roomy disk, so
/// that tests of transfers and freshens, which the service refuses on a
/// nearly full disk, do not depend on how full this machine's disk is.
/// Exchanges two names (a folder and a link beside it) as fast as it can, on
/// a thread of its own, until Stop, so that each name is now the one, now the
/// other, at any moment of what runs meanwhile.
class NameSwapper {
 public:
  NameSwapper(std::string a, std::string b);
  ~NameSwapper() { (void)Stop(); }
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;
  /// Stops the thread; the number of exchanges made. The names are then left
  /// as they were at the start.
  uint64_t Stop();

 private:
  std::string a_, b_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> swaps_{0};
  std::thread thread_;
};

class RoomyDisk {
 public:
  RoomyDisk() {
    diskFree = [](const std::string&) -> base::Result<std::pair<uint64_t, uint64_t>> {
      return std::pair<uint64_t, uint64_t>{400ull << 30, 500ull << 30};
    };
  }
  ~RoomyDisk() { diskFree = saved_; }
  RoomyDisk(const RoomyDisk&) = delete;
  RoomyDisk& operator=(const RoomyDisk&) = delete;

 private:
  DiskFreeFn saved_ = diskFree;
};

}  // namespace quenlor::git::testing

/// Skips a test of running agents, which read the real disk, when the disk
/// under dir is so full that they rightly refuse transfers and freshens: the
/// behaviour under test cannot be shown there.
#define QUENLOR_SKIP_WHEN_DISK_LOW(dir)                                                                      \
  do {                                                                                                       \
    if (::quenlor::git::LowDisk(dir))                                                                        \
      GTEST_SKIP() << "the disk under " << (dir) << " is nearly full, and the agents refuse transfers there"; \
  } while (0)
