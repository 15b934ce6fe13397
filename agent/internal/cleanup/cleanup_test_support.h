// Fixtures of the clean-up engine's tests: files aged by setting their
// times back, and an engine environment over a home folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "agent/internal/cleanup/cleanup.h"
#include "pkg/base/stop.h"
#include "testsupport/tempdir.h"

namespace quenlor::cleanup::testing {

/// Sets the access and modification times of the entry (not of what a
/// link points at) back by the hours.
inline void Age(const std::string& path, std::chrono::hours back) {
  const auto t = Clock::now() - back;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timeval tv[2] = {{static_cast<time_t>(s), 0}, {static_cast<time_t>(s), 0}};
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

/// Ages a whole tree.
inline void AgeTree(const std::string& path, std::chrono::hours back) {
  namespace fs = std::filesystem;
  if (fs::is_directory(path))
    for (const auto& e : fs::recursive_directory_iterator(path)) Age(e.path().string(), back);
  Age(path, back);
}

/// An engine environment on Linux whose home folder is a new folder of the
/// test's, protected itself; variables are read from vars_.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::canonical(tmp_.path()).string() + "/home";
    std::filesystem::create_directories(home_);
    env_.Home = home_;
    env_.OS = "linux";
    env_.Protected = {home_};
    env_.Getenv = [this](const std::string& n) { return vars_.count(n) ? vars_[n] : std::string(); };
  }

  testsupport::TempDir tmp_;
  std::string home_;
  std::map<std::string, std::string> vars_;
  Env env_;
  base::Stop ctx_;
};

}  // namespace quenlor::cleanup::testing
