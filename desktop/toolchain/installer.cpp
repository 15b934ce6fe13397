#include "desktop/toolchain/installer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "desktop/store/store.h"
#include "desktop/toolchain/components.h"
#include "pkg/base/file.h"
#include "pkg/base/lines.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::toolchain {

namespace {

constexpr std::string_view kJavaMissing =
    "Java (JDK 17) is required to install the Android SDK — install “Java (JDK 17)” from Dependencies first, then "
    "retry.";
constexpr std::string_view kWarmFallback = "The first Android build will download the rest.";
// The longest step the warm-up's output makes; a longer line is cut.
constexpr size_t kMaxWarmLine = 64 * 1024;
constexpr std::string_view kXcodeMissing =
    "Install Xcode from Computers → Computer setup in the Quenlor window (it downloads Xcode with your Apple ID), "
    "then check again.";
constexpr std::string_view kFbIdbFailed =
    "installed idb-companion but could not install a working fb-idb CLI — install Python ≤3.12 (e.g. `brew install "
    "python@3.12`) + pipx, then retry";

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The last line of the text that is not blank, as it is (without its line
// ending); none when every line is blank.
std::optional<std::string> LastNonBlankLine(std::string_view text) {
  std::optional<std::string> last;
  for (auto& line : base::Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!base::TrimSpace(line).empty()) last = std::move(line);
  }
  return last;
}

// Starts the command and waits for its end; a raised stop kills its group.
base::Result<base::ExitStatus> RunToEnd(const base::Command& cmd, const base::Stop* stop) {
  auto proc = base::Process::Start(cmd);
  if (!proc) return base::Fail(proc.error());
  base::Stop::Subscription sub;
  if (stop) sub = stop->OnRaise([p = &*proc] { (void)p->Signal(SIGKILL); });
  return proc->Wait();
}

}  // namespace

Installer::Installer(Deps deps) : deps_(std::move(deps)) {}

void Installer::DepsInstall(const std::vector<std::string>& names) { EnsureTools(ParseToolNames(names)); }

void Installer::EnsureTools(const std::vector<ToolId>& tools) {
  for (ToolId t : tools) {
    if (Stopping()) return;
    // Detection looks at the toolchain as it is now: an earlier tool of the
    // same request may have installed this one.
    if (DetectTool(t, store::ToolchainBinDirs(store::ToolchainDir())).installed) {
      EmitDepsDone(deps_.emit, t, base::Ok());
    } else {
      InstallTool(t);
    }
  }
}

void Installer::InstallTool(ToolId tool) {
  auto lock = LockInstalls();
  // The application closed while this install waited for its turn.
  if (Stopping()) return;
  EmitDepsDone(deps_.emit, tool, Recipe(tool));
}

std::unique_lock<std::mutex> Installer::LockInstalls() { return std::unique_lock(install_lock_); }
std::unique_lock<std::mutex> Installer::TryLockInstalls() { return std::unique_lock(install_lock_, std::try_to_lock); }

DownloadDeps Installer::Downloads() const {
  return DownloadDeps{deps_.emit, deps_.download_proxy, deps_.hosts.ca_file, deps_.stop};
}

std::shared_ptr<void> Installer::StartJob() const { return deps_.start_job ? deps_.start_job() : nullptr; }

std::string Installer::SearchPath() const { return deps_.search_path ? deps_.search_path() : store::BasePath(); }

std::optional<std::string> Installer::FindSystemProgram(const std::string& name) const {
  // Relative folders of the search path are never looked in: they would
  // name whatever folder we happen to be in.
  return store::FindProgram(name, store::DefaultToolchainBinDirs(), SearchPath());
}

base::Status Installer::Recipe(ToolId tool) {
  switch (tool) {
    case ToolId::kNode:
      return InstallNode();
    case ToolId::kPi:
      return InstallPi();
    case ToolId::kJdk:
      return InstallJdk();
    case ToolId::kAndroidSdk:
      return InstallAndroidSdk();
    case ToolId::kGit:
      return InstallGit();
    case ToolId::kGh:
      return InstallGh();
    case ToolId::kXcode:
      return InstallXcode();
    case ToolId::kCocoapods:
      return InstallViaPackageManager(tool, "cocoapods");
    case ToolId::kXcodegen:
      return InstallViaPackageManager(tool, "xcodegen");
    case ToolId::kIdb:
      return InstallIdb();
  }
  return base::Fail("unknown tool");
}

base::Status Installer::FetchToolArchive(ToolId tool, const std::string& url, const std::string& dest, bool zip,
                                         const std::optional<ArchiveCheck>& check) {
  return DownloadAndExtract(Downloads(), tool, url, dest, zip ? ArchiveKind::kZip : ArchiveKind::kTarGz, check);
}

// Node's Linux archive (tar.gz), checked against the SHASUMS256.txt of its
// release folder.
base::Status Installer::InstallNode() {
  const auto os = store::ThisHostOs();
  const bool arm64 = store::ThisHostArm64();
  return FetchToolArchive(ToolId::kNode, NodeDownloadUrl(deps_.hosts.node, kPinnedNodeVersion, os, arm64),
                          store::ToolchainDir() + "/node", os == store::HostOs::kWindows,
                          NodeArchiveCheck(deps_.hosts.node, kPinnedNodeVersion, os, arm64));
}

base::Status Installer::InstallPi() {
  const auto os = store::ThisHostOs();
  const std::string node_dir = store::ToolchainDir() + "/node";
  const std::string npm_cli = store::NpmCliScript(node_dir, os);
  if (!Exists(npm_cli)) {
    if (auto st = InstallNode(); !st) return base::Fail(st.error().Wrap("install Node.js for Pi"));
  }
  EmitDepsProgress(deps_.emit, ToolId::kPi, "install", std::nullopt, "Installing Pi…");
  const std::string prefix = store::PiDir();
  if (auto st = base::MkdirAll(prefix, 0755); !st) return st;

  base::Command cmd;
  cmd.program = store::NodeExeIn(node_dir, os);
  cmd.args.push_back(npm_cli);
  for (auto& a : PiInstallArgs(prefix)) cmd.args.push_back(std::move(a));
  cmd.env = base::EnvironWith(store::ToolchainEnv());
  auto out = base::RunCapture(std::move(cmd), std::chrono::nanoseconds(0), deps_.stop);
  if (!out) return base::Fail(out.error().Wrap("run npm"));
  if (out->status.ok() && PiPackageVersion(prefix, os)) return base::Ok();
  auto line = LastNonBlankLine(base::RepairUTF8(out->err));
  return base::Fail("npm couldn't install Pi (" + ExitText(out->status) + "): " + line.value_or("no output"));
}

// The JDK API's newest 17 for this system (tar.gz on Linux); its SHA-256
// comes from the same API's asset list, read before the archive.
base::Status Installer::InstallJdk() {
  const auto os = store::ThisHostOs();
  const bool arm64 = store::ThisHostArm64();
  auto check = JdkArchiveCheck(Downloads(), deps_.hosts.jdk_api, kJdkFeatureVersion, os, arm64);
  if (!check) return base::Fail(check.error());
  return FetchToolArchive(ToolId::kJdk, JdkDownloadUrl(deps_.hosts.jdk_api, kJdkFeatureVersion, os, arm64),
                          store::ToolchainDir() + "/jdk-17", os == store::HostOs::kWindows, *check);
}

// GitHub CLI's Linux archive (tar.gz), checked against the release's
// gh_<version>_checksums.txt.
base::Status Installer::InstallGh() {
  const auto os = store::ThisHostOs();
  const bool arm64 = store::ThisHostArm64();
  return FetchToolArchive(ToolId::kGh, GhDownloadUrl(deps_.hosts.source, kPinnedGhVersion, os, arm64),
                          store::ToolchainDir() + "/gh", os != store::HostOs::kLinux,
                          GhArchiveCheck(deps_.hosts.source, kPinnedGhVersion, os, arm64));
}

base::Status Installer::InstallAndroidSdk() {
  if (!store::FindJava()) return base::Fail(std::string(kJavaMissing));
  const auto os = store::ThisHostOs();
  const std::string sdk = store::AndroidSdkDir();
  const std::string tools = sdk + "/cmdline-tools/latest";
  if (!Exists(tools + "/lib/sdkmanager-classpath.jar")) {
    // The repository's index names the archive's SHA-1; it is read before
    // anything is downloaded.
    auto check = CmdlineToolsArchiveCheck(Downloads(), deps_.hosts.android_repo, kCmdlineToolsBuild, os);
    if (!check) return base::Fail(check.error());
    std::string url = CmdlineToolsUrl(deps_.hosts.android_repo, kCmdlineToolsBuild, os);
    if (auto st = FetchToolArchive(ToolId::kAndroidSdk, url, tools, true, *check); !st) return st;
  }
  const std::string java = store::JavaExe();
  const std::string root = "--sdk_root=" + base::RepairUTF8(sdk);

  EmitDepsProgress(deps_.emit, ToolId::kAndroidSdk, "licenses", std::nullopt, "Accepting licenses…");
  if (auto st = RunSdkmanager(java, SdkmanagerCommand(sdk, SdkTool::kSdkManager, {root, "--licenses"}), deps_.stop);
      !st) {
    return base::Fail(st.error().Wrap("sdkmanager --licenses"));
  }
  EmitDepsProgress(deps_.emit, ToolId::kAndroidSdk, "packages", std::nullopt, "Installing packages…");
  std::vector<std::string> extra{root};
  for (auto& p : AndroidSdkPackages(store::ThisHostArm64())) extra.push_back(std::move(p));
  if (auto st = RunSdkmanager(java, SdkmanagerCommand(sdk, SdkTool::kSdkManager, extra), deps_.stop); !st) {
    return base::Fail(st.error().Wrap("sdkmanager install"));
  }
  if (Stopping()) return base::Fail("the application is closing");
  WarmAndroid();
  return base::Ok();
}

// The agent's android-warm: every line it prints on standard output is a
// step of the page's progress; it never fails the install.
void Installer::WarmAndroid() {
  if (!deps_.agent_program) return;
  auto program = deps_.agent_program();
  if (!program) return;
  base::Command cmd;
  cmd.program = *program;
  cmd.args = {"android-warm"};
  cmd.env = base::EnvironWith(store::ToolchainEnv());
  cmd.out = base::Stdio::Pipe();
  auto proc = base::Process::Start(cmd);
  if (!proc) return;
  base::Stop::Subscription sub;
  if (deps_.stop) sub = deps_.stop->OnRaise([p = &*proc] { (void)p->Signal(SIGKILL); });

  auto send_one = [this](std::string_view line) {
    std::string text = base::RepairUTF8(line);
    std::string_view t = base::TrimSpace(text);
    if (!t.empty()) EmitDepsProgress(deps_.emit, ToolId::kAndroidSdk, "warm", std::nullopt, t);
  };
  // A line longer than kMaxWarmLine goes as several, cut between characters;
  // output without a line feed is held only up to one line's length.
  base::LineSplitter lines(kMaxWarmLine, base::LongLine::kCut);
  auto send = [&send_one](std::string_view line) {
    send_one(line);
    return true;
  };
  // The output is read until the agent itself has ended, not until every
  // program it left running (a build daemon) lets go of it.
  const int fd = proc->fd(base::Process::Stream::kOut);
  const int pidfd = proc->pidfd();
  char buf[8192];
  auto read_some = [&]() -> bool {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    lines.Add(std::string_view(buf, static_cast<size_t>(n)), send);
    return true;
  };
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int r = ::poll(fds, pidfd >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      if (!read_some()) break;
      continue;
    }
    if (fds[1].revents != 0) {
      // Ended: what it wrote is in the pipe already.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      while (read_some()) {
      }
      break;
    }
  }
  lines.Finish(send);
  auto status = proc->Wait();
  if (!status || !status->ok()) {
    EmitDepsProgress(deps_.emit, ToolId::kAndroidSdk, "warm", std::nullopt, kWarmFallback);
  }
}

// On Linux the system's Git serves: when FindGit finds none, the package
// manager installs the package "git". The toolchain's own Git folder (with
// its staged update) is applied at every start and is not downloaded here.
base::Status Installer::InstallGit() {
  if (store::FindExeIn(store::GitDir() + "/cmd", "git") || FindSystemProgram("git")) return base::Ok();
  return InstallViaPackageManager(ToolId::kGit, "git");
}

// There is no Command Line Tools installer outside macOS: xcode-select is
// tried, and the check that follows fails.
base::Status Installer::InstallXcode() {
  EmitDepsProgress(deps_.emit, ToolId::kXcode, "install", std::nullopt, "Opening the Command Line Tools installer…");
  if (auto prog = FindSystemProgram("xcode-select")) {
    base::Command cmd;
    cmd.program = *prog;
    cmd.args = {"--install"};
    cmd.env = base::EnvironWith({{"PATH", SearchPath()}});
    (void)RunToEnd(cmd, deps_.stop);
  }
  if (XcodeInstalled()) return base::Ok();
  return base::Fail(std::string(kXcodeMissing));
}

// On Linux apt-get is used when it is found, else dnf. The command runs as
// it is (no sudo): the user's own rights decide.
base::Status Installer::InstallViaPackageManager(ToolId tool, std::string_view name) {
  std::optional<PackageManager> manager;
  std::optional<std::string> program;
  switch (store::ThisHostOs()) {
    case store::HostOs::kWindows:
      if ((program = FindSystemProgram("winget"))) manager = PackageManager::kWinget;
      if (!manager) {
        return base::Fail("Installing " + std::string(name) +
                          " needs winget. Install App Installer from the Microsoft Store, then try again.");
      }
      break;
    case store::HostOs::kMacOS:
      if ((program = FindSystemProgram("brew"))) manager = PackageManager::kHomebrew;
      if (!manager) {
        return base::Fail("Installing " + std::string(name) +
                          " needs Homebrew. Install it from https://brew.sh, then try again.");
      }
      break;
    case store::HostOs::kLinux:
      if ((program = FindSystemProgram("apt-get"))) {
        manager = PackageManager::kApt;
      } else if ((program = FindSystemProgram("dnf"))) {
        manager = PackageManager::kDnf;
      }
      if (!manager) {
        return base::Fail("Installing " + std::string(name) + " needs a package manager (apt or dnf). Install " +
                          std::string(name) + " yourself, then try again.");
      }
      break;
  }
  const std::string prog_name(PackageProgram(*manager));
  auto command = PackageInstallCommand(*manager, PackageId(*manager == PackageManager::kWinget, name));
  EmitDepsProgress(deps_.emit, tool, "install", std::nullopt,
                   "Installing " + std::string(name) + " via " + prog_name + "…");
  base::Command cmd;
  cmd.program = *program;
  cmd.args = command.args;
  cmd.env = base::EnvironWith({{"PATH", SearchPath()}});
  // Its output goes where ours does; it gets no input (a prompt would wait
  // for an answer nobody can give).
  cmd.out = base::Stdio::Inherit();
  cmd.err = base::Stdio::Inherit();
  auto status = RunToEnd(cmd, deps_.stop);
  if (!status) return base::Fail(status.error().Wrap("run " + prog_name));
  if (!status->ok()) return base::Fail(prog_name + " exited with " + ExitText(*status));
  return base::Ok();
}

base::Status Installer::InstallIdb() {
  if (auto st = InstallViaPackageManager(ToolId::kIdb, "idb"); !st) return st;
  EmitDepsProgress(deps_.emit, ToolId::kIdb, "install", std::nullopt, "Installing the idb CLI (fb-idb)…");
  const std::string path = SearchPath();
  auto run = [&](const std::string& program, std::vector<std::string> args) {
    base::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.env = base::EnvironWith({{"PATH", path}});
    cmd.out = base::Stdio::Inherit();
    cmd.err = base::Stdio::Inherit();
    auto st = RunToEnd(cmd, deps_.stop);
    return st && st->ok();
  };
  auto pipx = FindSystemProgram("pipx");
  if (!pipx) {
    if (auto brew = FindSystemProgram("brew")) (void)run(*brew, {"install", "pipx"});
    pipx = FindSystemProgram("pipx");
  }
  const auto python = deps_.find_python3 ? deps_.find_python3() : FindPython3();

  std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> attempts;
  std::vector<std::string> pipx_args{"install", "fb-idb"};
  if (python) {
    pipx_args.push_back("--python");
    pipx_args.push_back(*python);
  }
  attempts.emplace_back(pipx, pipx_args);
  if (!python) {
    attempts.emplace_back(FindSystemProgram("pip3"),
                          std::vector<std::string>{"install", "--user", "--upgrade", "fb-idb"});
  } else {
    attempts.emplace_back(python, std::vector<std::string>{"-m", "pip", "install", "--user", "--upgrade", "fb-idb"});
    attempts.emplace_back(python, std::vector<std::string>{"-m", "pip", "install", "--user", "--upgrade",
                                                           "--break-system-packages", "fb-idb"});
  }
  for (auto& [program, args] : attempts) {
    if (program && run(*program, std::move(args))) return base::Ok();
  }
  return base::Fail(std::string(kFbIdbFailed));
}

CheckResult RunCheck(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = base::EnvironWith({{"PATH", store::BasePath()}});
  auto out = base::RunCapture(std::move(cmd), limit);
  if (!out) return {};
  return CheckResult{out->status.ok(), base::RepairUTF8(out->out)};
}

}  // namespace quenlor::desktop::toolchain
