#include "desktop/toolchain/tools.h"

#include <limits>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::toolchain {
namespace {

const Detection kInstalled{true, "installed"};
const Detection kNotInstalled{false, "not installed"};

Detection DetectNode() {
  auto node = store::FindNode();
  if (!node) return kNotInstalled;
  auto out = RunCaptureOutput(*node, "--version");
  if (!out) return kInstalled;
  auto v = ParseVersion(*out);
  if (!v) return kInstalled;
  return {true, "Node " + std::to_string(v->major)};
}

Detection DetectJdk() {
  auto java = store::FindJava();
  if (!java) return kNotInstalled;
  auto out = RunCaptureOutput(*java, "-version");
  if (!out) return kInstalled;
  auto v = ParseVersion(*out);
  if (!v) return kInstalled;
  // The old "1.8.0_402" style names the release in its second number.
  return {true, "JDK " + std::to_string(v->major == 1 ? v->minor : v->major)};
}

Detection DetectIdb(const std::vector<std::string>& bin_dirs) {
  if (store::FindProgram("idb", bin_dirs)) return kInstalled;
  std::vector<std::string> candidates = {"/opt/homebrew/bin/idb", "/usr/local/bin/idb"};
  if (auto home = base::HomeDir(); home && !home->empty()) {
    for (const char* rel : {".local/bin/idb", "Library/Python/3.11/bin/idb", "Library/Python/3.12/bin/idb",
                            "Library/Python/3.13/bin/idb"}) {
      candidates.push_back(base::JoinPath(*home, rel));
    }
  }
  for (const auto& c : candidates) {
    if (base::IsRegularFile(c)) return kInstalled;
  }
  return kNotInstalled;
}

Detection Found(bool found) { return found ? kInstalled : kNotInstalled; }

}  // namespace

Detection DetectTool(ToolId id, const std::vector<std::string>& bin_dirs) {
  switch (id) {
    case ToolId::kNode:
      return DetectNode();
    case ToolId::kPi: {
      // The toolchain installs Pi with npm's layout of this system.
      auto v = PiPackageVersion(store::PiDir(), store::ThisHostOs());
      if (!v) return kNotInstalled;
      return {true, "Pi " + *v};
    }
    case ToolId::kJdk:
      return DetectJdk();
    case ToolId::kAndroidSdk:
      return Found(AndroidSdkInstalled());
    case ToolId::kGit:
      return Found(store::FindGit().has_value());
    case ToolId::kGh:
      return Found(store::FindGh().has_value());
    case ToolId::kXcode:
      return Found(XcodeInstalled());
    case ToolId::kCocoapods:
      return Found(store::FindProgram("pod", bin_dirs).has_value());
    case ToolId::kXcodegen:
      return Found(store::FindProgram("xcodegen", bin_dirs).has_value());
    case ToolId::kIdb:
      return DetectIdb(bin_dirs);
  }
  return kNotInstalled;
}

bool ToolInstalled(ToolId id) { return DetectTool(id, store::DefaultToolchainBinDirs()).installed; }

std::vector<ToolStatus> CollectToolStatuses(const std::vector<ToolId>& tools, bool apple,
                                            const std::vector<std::string>& bin_dirs) {
  return textutil::CollectToolStatuses(tools, apple, [&bin_dirs](ToolId id) { return DetectTool(id, bin_dirs); });
}

std::vector<ToolStatus> ToolStatuses() {
  return CollectToolStatuses(std::vector<ToolId>(kAllTools.begin(), kAllTools.end()),
                             store::ThisHostOs() == store::HostOs::kMacOS, store::DefaultToolchainBinDirs());
}

std::vector<std::string> MissingToolNames(const std::vector<ToolId>& tools, const std::vector<std::string>& bin_dirs) {
  return textutil::MissingToolNames(tools, [&bin_dirs](ToolId id) { return DetectTool(id, bin_dirs); });
}

std::optional<std::string> RunCaptureOutput(const std::string& program, const std::string& arg,
                                            std::chrono::nanoseconds limit, const base::Stop* stop) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = {arg};
  cmd.in = base::Stdio::Null();
  // A probe that leaves something running must not hold us past its own end.
  base::CaptureOptions opts;
  opts.timeout = limit;
  opts.stop = stop;
  opts.until_exit = true;
  opts.max_output = 1u << 20;
  auto out = base::RunCapture(std::move(cmd), opts);
  if (!out) return std::nullopt;
  return base::RepairUTF8(out->out) + base::RepairUTF8(out->err);
}

std::optional<std::string> RunCaptureOutput(const std::string& program, const std::string& arg,
                                            const base::Stop* stop) {
  return RunCaptureOutput(program, arg, kProbeLimit, stop);
}

std::optional<std::string> PiPackageVersion(const std::string& prefix, store::HostOs os) {
  auto text = base::ReadFile(base::JoinPath(store::PiPackageDir(prefix, os), "package.json"), 4u << 20);
  if (!text) return std::nullopt;
  auto j = base::ParseJSON(*text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("version");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool AndroidSdkInstalled() {
  const std::string sdk = store::AndroidSdkDir();
  return base::FileExists(base::JoinPath(sdk, "platform-tools")) &&
         base::FileExists(base::JoinPath(sdk, "cmdline-tools/latest/lib/sdkmanager-classpath.jar"));
}

bool XcodeInstalled() {
  base::Command cmd;
  cmd.program = "xcode-select";
  cmd.args = {"-p"};
  base::CaptureOptions opts;
  opts.timeout = kProbeLimit;
  opts.until_exit = true;
  auto out = base::RunCapture(std::move(cmd), opts);
  if (!out || !out->status.ok()) return false;
  return base::RepairUTF8(out->out).find(".app/Contents/Developer") != std::string::npos;
}

std::optional<std::string> FindPython3() {
  for (const char* name : {"python3.12", "python3.11", "python3.10"}) {
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
      std::string p = std::string(dir) + "/" + name;
      if (base::IsRegularFile(p)) return p;
    }
  }
  return std::nullopt;
}

void EmitDepsProgress(const EmitFn& emit, ToolId tool, std::string_view phase, std::optional<double> pct,
                      std::string_view message) {
  if (!emit) return;
  DepsProgress p{std::string(ToolName(tool)), std::string(phase), pct, std::string(message), false, std::nullopt};
  emit("deps://progress", records::ToJSON(p));
}

void EmitDepsDone(const EmitFn& emit, ToolId tool, const base::Status& outcome) {
  if (!emit) return;
  DepsProgress p;
  p.tool = std::string(ToolName(tool));
  p.pct = 1.0;
  p.done = true;
  if (outcome) {
    p.phase = "done";
  } else {
    p.phase = "error";
    p.error = outcome.error().message();
  }
  emit("deps://progress", records::ToJSON(p));
}

std::optional<VersionTriple> ParseVersion(std::string_view text) {
  size_t i = 0;
  auto is_digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  while (i < text.size() && !is_digit(i)) ++i;
  if (i == text.size()) return std::nullopt;
  auto read_number = [&]() {
    uint64_t n = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    while (is_digit(i)) {
      n = n * 10 + static_cast<uint64_t>(text[i] - '0');
      if (n > kMax) n = kMax;
      ++i;
    }
    return static_cast<uint32_t>(n);
  };
  VersionTriple v;
  v.major = read_number();
  if (i < text.size() && text[i] == '.' && is_digit(i + 1)) {
    ++i;
    v.minor = read_number();
    if (i < text.size() && text[i] == '.' && is_digit(i + 1)) {
      ++i;
      v.patch = read_number();
    }
  }
  return v;
}

std::string ExitText(const base::ExitStatus& status) {
  if (status.signal != 0) return "signal: " + base::SignalName(status.signal);
  return "exit code: " + std::to_string(status.code);
}

std::string_view PackageProgram(PackageManager m) {
  switch (m) {
    case PackageManager::kHomebrew:
      return "brew";
    case PackageManager::kWinget:
      return "winget";
    case PackageManager::kApt:
      return "apt-get";
    case PackageManager::kDnf:
      return "dnf";
  }
  return "";
}

PackageCommand PackageInstallCommand(PackageManager m, std::string_view id) {
  PackageCommand c{std::string(PackageProgram(m)), {}};
  const std::string pkg(id);
  switch (m) {
    case PackageManager::kHomebrew:
      c.args = {"install", pkg};
      break;
    case PackageManager::kWinget:
      c.args = {"install", "-e", "--id", pkg, "--accept-package-agreements", "--accept-source-agreements"};
      break;
    case PackageManager::kApt:
    case PackageManager::kDnf:
      c.args = {"install", "-y", pkg};
      break;
  }
  return c;
}

std::string PackageId(bool winget, std::string_view tool) {
  if (tool == "git") return winget ? "Git.Git" : "git";
  if (tool == "gh") return winget ? "GitHub.cli" : "gh";
  if (tool == "idb") return "idb-companion";
  if (tool == "xcodegen") return "xcodegen";
  if (tool == "cocoapods") return "cocoapods";
  return "";
}

}  // namespace quenlor::desktop::toolchain
