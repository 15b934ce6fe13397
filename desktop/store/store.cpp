#include "desktop/store/store.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::store {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program folders relative to the toolchain folder, in the order they go
// on the search path.
constexpr std::array<std::string_view, 17> kBinDirs = {
    "node/bin",
    "node",
    "jdk-17/bin",
    "jdk-17/Contents/Home/bin",
    "android-sdk/platform-tools",
    "android-sdk/emulator",
    "android-sdk/cmdline-tools/latest/bin",
    "gh/bin",
    "git/cmd",
    "git/mingw64/bin",
    "git/usr/bin",
    "git/bin",
    "ollama/bin",
    "ollama",
    "pi/bin",
    "pi",
    "aider/bin",
};

// Where some of the environment's conditions sit in kBinDirs, so that one
// look at the folder answers both.
constexpr size_t kNodeDir = 1, kJdkBin = 2, kJdkMacBin = 3, kOllamaDir = 13;
static_assert(kBinDirs[kNodeDir] == "node" && kBinDirs[kJdkBin] == "jdk-17/bin" &&
              kBinDirs[kJdkMacBin] == "jdk-17/Contents/Home/bin" && kBinDirs[kOllamaDir] == "ollama");

}  // namespace

HostOs ThisHostOs() { return HostOs::kLinux; }

bool ThisHostArm64() {
#if defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

std::string ToolchainDir() {
  auto base = base::UserConfigDir();
  std::string root = base && !base->empty() ? *base : std::string(".");
  if (root.front() != '/') {
    // A relative folder would mean another place after every change of
    // folder (and on a child's PATH, whatever folder it runs in): anchor it
    // to the current folder now. Should that fail, the path stays relative
    // and ToolchainEnvFor leaves it off PATH.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) root = root == "." ? std::string(cwd) : base::JoinPath(cwd, root);
  }
  return base::JoinPath(base::JoinPath(root, "quenlor"), "toolchain");
}

std::string AndroidSdkDir() { return base::JoinPath(ToolchainDir(), "android-sdk"); }
std::string GitDir() { return base::JoinPath(ToolchainDir(), "git"); }
std::string PiDir() { return base::JoinPath(ToolchainDir(), "pi"); }
std::string OllamaDir() { return base::JoinPath(ToolchainDir(), "ollama"); }
std::string OllamaModelsDir() { return base::JoinPath(ToolchainDir(), "ollama-models"); }

std::optional<std::string> OllamaExeIn(const std::string& folder) {
  // The first candidate whose metadata can be read, following links.
  for (const char* rel : {"bin/ollama", "ollama"}) {
    std::string p = base::JoinPath(folder, rel);
    if (base::FileExists(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> ToolchainOllamaExe() { return OllamaExeIn(OllamaDir()); }

std::string JavaExe() {
  const std::string root = ToolchainDir();
  for (const char* rel : {"jdk-17/bin/java", "jdk-17/Contents/Home/bin/java"}) {
    std::string p = base::JoinPath(root, rel);
    if (base::IsRegularFile(p)) return p;
  }
  return "java";
}

std::string NodeExeIn(const std::string& node_dir, HostOs os) {
  return base::JoinPath(node_dir, os == HostOs::kWindows ? "node.exe" : "bin/node");
}

std::string NpmCliScript(const std::string& node_dir, HostOs os) {
  return base::JoinPath(
      node_dir, os == HostOs::kWindows ? "node_modules/npm/bin/npm-cli.js" : "lib/node_modules/npm/bin/npm-cli.js");
}

std::string PiPackageDir(const std::string& prefix, HostOs os) {
  return base::JoinPath(prefix, os == HostOs::kWindows ? "node_modules/@earendil-works/pi-coding-agent"
                                                       : "lib/node_modules/@earendil-works/pi-coding-agent");
}

std::string PiEntryScript(const std::string& prefix, HostOs os) {
  return base::JoinPath(PiPackageDir(prefix, os), "dist/bundle/cli.js");
}

std::vector<std::string> ToolchainBinDirs(const std::string& root) {
  std::vector<std::string> out;
  for (std::string_view rel : kBinDirs) {
    std::string p = base::JoinPath(root, rel);
    if (base::FileExists(p)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> DefaultToolchainBinDirs() { return ToolchainBinDirs(ToolchainDir()); }

std::string CleanSearchPath(std::string_view path) {
  if (!base::ValidUTF8(path)) return {};
  std::vector<std::string> kept;
  for (auto& entry : base::Split(path, ':')) {
    // Relative entries (".", "bin") would name whatever folder we happen
    // to be in when a program is looked up or started.
    if (entry.empty() || entry.front() != '/') continue;
    bool seen = false;
    for (const auto& k : kept) {
      if (k == entry) {
        seen = true;
        break;
      }
    }
    if (!seen) kept.push_back(std::move(entry));
  }
  return base::Join(kept, ':');
}

std::string BasePath() {
  static const std::string path = [] {
    const char* v = ::getenv("PATH");
    return v ? CleanSearchPath(v) : std::string();
  }();
  return path;
}

EnvList ToolchainEnvFor(const std::string& root) {
  EnvList env;
  const HostOs os = ThisHostOs();

  // One look per candidate folder; the conditions below that name the same
  // folders reuse the answer.
  std::array<bool, kBinDirs.size()> present{};
  std::vector<std::string> dirs;
  for (size_t i = 0; i < kBinDirs.size(); ++i) {
    std::string p = base::JoinPath(root, kBinDirs[i]);
    present[i] = base::FileExists(p);
    if (present[i]) dirs.push_back(std::move(p));
  }
  // The program folders of a relative root would be looked up from
  // whatever folder a child runs in: they go on PATH only when absolute.
  if (!dirs.empty() && !root.empty() && root.front() == '/') {
    std::string value = base::Join(dirs, ':');
    const std::string& base_path = BasePath();
    if (!base_path.empty()) {
      value += ':';
      value += base_path;
    }
    env.emplace_back("PATH", std::move(value));
  }

  const std::string node_dir = base::JoinPath(root, "node");
  if (present[kNodeDir]) env.emplace_back("NPM_CONFIG_CACHE", base::JoinPath(root, "npm-cache"));

  const std::string pi_dir = base::JoinPath(root, "pi");
  std::string pi_entry = PiEntryScript(pi_dir, os);
  if (base::FileExists(pi_entry)) {
    env.emplace_back("QUENLOR_PI_BIN", std::move(pi_entry));
    env.emplace_back("QUENLOR_PI_PACKAGE_DIR", PiPackageDir(pi_dir, os));
    std::string node = NodeExeIn(node_dir, os);
    if (base::FileExists(node)) env.emplace_back("QUENLOR_PI_NODE", std::move(node));
  }

  if (present[kJdkBin] || present[kJdkMacBin]) {
    env.emplace_back("JAVA_HOME", base::JoinPath(root, present[kJdkBin] ? "jdk-17" : "jdk-17/Contents/Home"));
    env.emplace_back("GRADLE_USER_HOME", base::JoinPath(root, "gradle"));
  }

  const std::string sdk = base::JoinPath(root, "android-sdk");
  if (base::FileExists(sdk)) {
    const std::string user = base::JoinPath(root, "android-user");
    env.emplace_back("ANDROID_HOME", sdk);
    env.emplace_back("ANDROID_SDK_ROOT", sdk);
    env.emplace_back("ANDROID_USER_HOME", user);
    env.emplace_back("ANDROID_AVD_HOME", base::JoinPath(user, "avd"));
  }

  if (present[kOllamaDir]) {
    env.emplace_back("OLLAMA_MODELS", base::JoinPath(root, "ollama-models"));
    env.emplace_back("OLLAMA_HOST", "127.0.0.1:11434");
    env.emplace_back("OLLAMA_API_BASE", "http://127.0.0.1:11434");
  }
  return env;
}

EnvList ToolchainEnv() { return ToolchainEnvFor(ToolchainDir()); }

std::optional<std::string> FindInDirs(const std::vector<std::string>& dirs, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    std::string candidate = base::JoinPath(dir, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> FindProgram(const std::string& name, const std::vector<std::string>& dirs,
                                       std::string_view search_path) {
  if (auto found = FindInDirs(dirs, name)) return found;
  return base::LookPath(name, search_path);
}

std::optional<std::string> FindProgram(const std::string& name, const std::vector<std::string>& dirs) {
  return FindProgram(name, dirs, BasePath());
}

std::optional<std::string> FindExeIn(const std::string& folder, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  for (const std::string& candidate :
       {base::JoinPath(base::JoinPath(folder, "bin"), name), base::JoinPath(folder, name)}) {
    if (base::FileExists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> FindNode() { return FindExeIn(base::JoinPath(ToolchainDir(), "node"), "node"); }

std::optional<std::string> FindGit() {
  // The toolchain's own Git first; on Linux that folder is normally absent
  // and the system's git is the one used.
  if (auto own = FindExeIn(base::JoinPath(GitDir(), "cmd"), "git")) return own;
  return base::LookPath("git", BasePath());
}

std::optional<std::string> FindGh() { return FindExeIn(base::JoinPath(ToolchainDir(), "gh"), "gh"); }

std::optional<std::string> FindJava() {
  const std::string jdk = base::JoinPath(ToolchainDir(), "jdk-17");
  if (auto found = FindExeIn(jdk, "java")) return found;
  return FindExeIn(base::JoinPath(jdk, "Contents/Home"), "java");
}

std::string WithoutVerbatimPrefix(const std::string& path) {
  if (base::HasPrefix(path, "\\\\?\\UNC\\")) return "\\\\" + path.substr(8);
  if (base::HasPrefix(path, "\\\\?\\") && path.size() >= 6 && path[5] == ':') return path.substr(4);
  return path;
}

}  // namespace quenlor::desktop::store
