// The folders of one run of the application in the program's tests: its
// configuration, data and XDG configuration folders under a temporary folder
// of the test's own, so that no test reads or writes the user's.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string>

#include "pkg/base/file.h"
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

}  // namespace quenlor::desktop::app
