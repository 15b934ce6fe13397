// What the herdr tests share: a configuration folder of herdr's own under
// the test's home, the stand-in programs first on PATH, and waits.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"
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

/// A socket that passes the check that someone listens, then stops
/// listening with its file left behind, as a server that crashes just then:
/// it waits for the first connection (the check) and closes. With room for
/// that one waiting connection only, a dial that comes before the close
/// waits for room, so it is refused, never taken.
class ListensOnce {
 public:
  explicit ListensOnce(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 0) == 0;
    task_ = std::thread([this] {
      base::Waiter w(stop_);
      if (w.Wait(fd_, POLLIN) == base::Wake::kReady) probed_ = true;
      ::close(fd_);
    });
  }
  ~ListensOnce() {
    stop_.Raise();
    task_.join();
  }
  bool ok() const { return ok_; }
  bool probed() const { return probed_.load(); }

 private:
  int fd_;
  bool ok_ = false;
  std::atomic<bool> probed_{false};
  base::Stop stop_;
  std::thread task_;
};

}  // namespace quenlor::herdr
