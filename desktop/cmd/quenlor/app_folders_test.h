// The folders of one run of the application in the program's tests: its
// configuration, data and XDG configuration folders under a temporary folder
// of the test's own, so that no test reads or writes the user's.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "desktop/cmd/quenlor/app.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {

struct AppFolders {
  testsupport::TempDir dir;
  const std::string config_dir = dir.Join("config");
  testsupport::ScopedEnv config{"QUENLOR_CONFIG_DIR", config_dir};
  testsupport::ScopedEnv data{"XDG_DATA_HOME", dir.Join("data")};
  testsupport::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.Join("xdg")};
};

/// A computer paired with a service that never answers, so that the main
/// view shows, and an agent that says it starts and then waits for its input;
/// extra_config follows the pairing in config.toml.
class WaitingAgent {
 public:
  explicit WaitingAgent(const AppFolders& home, const std::string& extra_config = "")
      : agent_(home.dir.Join("fake-agent")), agent_path_("QUENLOR_AGENT_PATH", agent_) {
    ok_ = base::MkdirAll(home.config_dir) &&
          base::WriteFileAtomic(home.config_dir + "/config.toml",
                                "api_url = \"" + closed_.URL() + "\"\ndevice_token = \"t0k\"\n" + extra_config) &&
          base::WriteFileAtomic(
              agent_, "#!/bin/sh\necho 'level=INFO msg=\"quenlor agent starting\"'\nexec cat > /dev/null\n", 0755);
  }
  /// Whether the configuration and the agent could be written.
  bool ok() const { return ok_; }
  /// The service's address, where nothing answers.
  std::string ServiceURL() const { return closed_.URL(); }

 private:
  testsupport::ClosedPort closed_;
  std::string agent_;
  testsupport::ScopedEnv agent_path_;
  bool ok_ = false;
};

/// The system's shared data without its applications and no system
/// configuration folders, for as long as it lives: nothing opens a file that
/// the application hands to the opener, and no test starts an editor.
class NoOpener {
 public:
  explicit NoOpener(const testsupport::TempDir& dir)
      : share_(dir.Join("share")), xdg_dirs_("XDG_CONFIG_DIRS", dir.Join("xdg-dirs")), data_dirs_("XDG_DATA_DIRS", share_) {
    ok_ = static_cast<bool>(base::MkdirAll(share_));
    if (DIR* d = opendir("/usr/share")) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || n == "applications") continue;
        ok_ = ok_ && symlink(("/usr/share/" + n).c_str(), (share_ + "/" + n).c_str()) == 0;
      }
      closedir(d);
    }
  }
  /// Whether the shared data could be laid out.
  bool ok() const { return ok_; }

 private:
  std::string share_;
  testsupport::ScopedEnv xdg_dirs_, data_dirs_;
  bool ok_ = false;
};

/// The standard error of the real program that a test starts, kept in a file
/// of the test's folder, where the test also sees when the program's set-up
/// of a start has ended: its last stage, the model server's install, fails
/// here (no host off this machine answers). A program ended before then may
/// be ended mid-download, which leaves the download's folder behind.
class ProgramErr {
 public:
  explicit ProgramErr(const testsupport::TempDir& dir)
      : path_(dir.Join("program-err.log")),
        fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~ProgramErr() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProgramErr(const ProgramErr&) = delete;
  ProgramErr& operator=(const ProgramErr&) = delete;
  base::Stdio Stdio() const { return fd_ >= 0 ? base::Stdio::Fd(fd_) : base::Stdio::Inherit(); }
  std::string Text() const { return base::ReadFile(path_).value_or(""); }
  /// Waits for the end of the set-up's last stage.
  bool WaitSetUpEnded() const {
    return testsupport::WaitUntil(
        [&] { return Text().find("[llm] automatic Ollama install failed") != std::string::npos; },
        std::chrono::seconds(60));
  }

 private:
  std::string path_;
  int fd_;
};

/// Points every download host and the update feed that the test left unset
/// at loopback, where nothing answers: no run of the application inside a
/// test program reaches a public host.
inline void NoPublicHosts(Options& opts) {
  constexpr const char* kNowhere = "https://127.0.0.1:1";
  if (!opts.release_hosts) {
    toolchain::ReleaseHosts h;
    h.node = h.source = h.jdk_api = h.android_repo = kNowhere;
    h.ws_scrcpy_url = std::string(kNowhere) + "/ws-scrcpy.zip";
    opts.release_hosts = h;
  }
  if (!opts.model_server_hosts) {
    toolchain::OllamaHosts h;
    h.source = h.api = h.compat = h.library = kNowhere;
    opts.model_server_hosts = h;
  }
  if (!opts.update_feed) {
    updates::FeedConfig nowhere;
    nowhere.endpoints = {std::string(kNowhere) + "/desktop/latest.json"};
    opts.update_feed = nowhere;
  }
}

}  // namespace quenlor::desktop::app
