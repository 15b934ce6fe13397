// What the herdr tests share: a configuration folder of herdr's own under
// the test's home, the stand-in programs first on PATH, and waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/herdr_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::herdr {

/// HERDR_CONFIG_DIR set to a fresh folder; PATH led by the stand-in
/// programs (withPrograms) or by an empty folder (no herdr installed).
class HerdrEnv {
 public:
  explicit HerdrEnv(bool withPrograms = true)
      : dir_(base::JoinPath(base::Getenv("HOME"), "herdr-" + std::to_string(++count()))),
        config_("HERDR_CONFIG_DIR", dir_),
        path_("PATH", (withPrograms ? testsupport::StandinBin() : emptyBin()) + ":/usr/bin:/bin") {
    std::filesystem::create_directories(dir_);
  }
  const std::string& dir() const { return dir_; }
  std::string socket(const std::string& name = "") const { return socketPath(dir_, name); }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  static std::string emptyBin() {
    std::string d = base::JoinPath(base::Getenv("HOME"), "empty-bin");
    std::filesystem::create_directories(d);
    return d;
  }
  std::string dir_;
  testsupport::ScopedEnv config_;
  testsupport::ScopedEnv path_;
};

using testsupport::WaitUntil;

}  // namespace quenlor::herdr
