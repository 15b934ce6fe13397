// The dependency installer: one fixed recipe per tool, run under the
// process's one install lock, reporting every step as "deps://progress" and
// ending every tool with exactly one final event. Node.js, the JDK and the
// GitHub CLI are pinned release archives, the Pi coding agent is an npm
// package installed with the toolchain's Node.js, the Android SDK is the
// command-line tools archive with SDK manager runs and the agent's warm-up,
// Git is the system's (through the package manager), and CocoaPods,
// XcodeGen and idb come from the package manager.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/toolchain/download.h"
#include "desktop/toolchain/releases.h"
#include "desktop/toolchain/tools.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::toolchain {

/// Thread-safe. Every install of the process goes through the one Installer
/// the application makes.
class Installer {
 public:
  struct Deps {
    EmitFn emit;
    ReleaseHosts hosts;
    /// The desktop setting downloadProxy, read for every download.
    std::function<std::string()> download_proxy;
    /// Ends downloads and waits early (the application's exit); optional.
    const base::Stop* stop = nullptr;
    /// The agent program (quenlor-agent beside the application) for the
    /// Android SDK's warm-up; an error skips the warm-up.
    std::function<base::Result<std::string>()> agent_program;
    /// Counts one running desktop job while the handle lives; optional.
    std::function<std::shared_ptr<void>()> start_job;
    /// The search path of the system-package recipes: the folders they look
    /// for programs in after the toolchain's, and the PATH they run them
    /// with. BasePath() when unset.
    std::function<std::string()> search_path;
    /// The Python that fb-idb is installed with; FindPython3 when unset.
    std::function<std::optional<std::string>()> find_python3;
  };

  explicit Installer(Deps deps);

  /// The page's deps_install: the names parsed (unknown ones dropped), then
  /// EnsureTools. The caller counts the request as a desktop job from the
  /// moment it queues it. Blocking.
  void DepsInstall(const std::vector<std::string>& names);
  /// Installs each listed tool that detection finds missing, else sends its
  /// success final event at once; once the stop is raised, the tools left
  /// are not looked at. Blocking.
  void EnsureTools(const std::vector<ToolId>& tools);
  /// The whole install of one tool under the install lock: its recipe, then
  /// its one final event. When the stop is raised by the time the lock is
  /// taken, nothing runs and nothing is sent. Blocking.
  void InstallTool(ToolId tool);
  /// The Node.js recipe alone (its events carry the tool node); no final event.
  base::Status InstallNode();
  /// DownloadAndExtract of the tool's archive (zip, else tar.gz) into dest,
  /// checked as given; its events carry the tool. Blocking.
  base::Status FetchToolArchive(ToolId tool, const std::string& url, const std::string& dest, bool zip,
                                const std::optional<ArchiveCheck>& check);

  /// The install lock, held by every install and by the Android emulator
  /// set-up, so that toolchain installs never overlap.
  std::unique_lock<std::mutex> LockInstalls();
  /// The lock when it is free now; an unowned lock when another holds it.
  std::unique_lock<std::mutex> TryLockInstalls();

  /// What downloads of the toolchain's set-ups use (the same proxy, hosts,
  /// trust and stop).
  DownloadDeps Downloads() const;
  const ReleaseHosts& hosts() const { return deps_.hosts; }
  const EmitFn& emit() const { return deps_.emit; }
  /// The application's exit, which every toolchain task watches; may be null.
  const base::Stop* stop() const { return deps_.stop; }
  /// True once the stop is raised.
  bool Stopping() const { return deps_.stop && deps_.stop->Raised(); }
  /// One desktop job while the handle lives (nothing when unset).
  std::shared_ptr<void> StartJob() const;

  /// The system package of the tool through the computer's package manager
  /// (apt-get, else dnf, on Linux), its step event sent. Blocking.
  base::Status InstallViaPackageManager(ToolId tool, std::string_view name);

 private:
  base::Status Recipe(ToolId tool);
  base::Status InstallPi();
  base::Status InstallJdk();
  base::Status InstallGh();
  base::Status InstallAndroidSdk();
  void WarmAndroid();
  base::Status InstallGit();
  base::Status InstallXcode();
  base::Status InstallIdb();
  std::string SearchPath() const;
  /// The program in the toolchain's program folders, then on SearchPath().
  std::optional<std::string> FindSystemProgram(const std::string& name) const;

  Deps deps_;
  std::mutex install_lock_;
};

/// The outcome of a short check command.
struct CheckResult {
  bool ok = false;                 ///< it ran and exited with status 0
  std::optional<std::string> out;  ///< its standard output; none when it didn't start or ran out of time
};
/// Runs the program with PATH set to BasePath(), no input and at most limit
/// (killed after), and gives whether it exited 0 with its standard output.
/// Never fails. Blocking.
CheckResult RunCheck(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quenlor::desktop::toolchain
