#include "agent/internal/exec/toolchain.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "agent/internal/exec/env.h"
#include "agent/internal/gradleinit/gradleinit.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::exec {
namespace {

/// True when dir holds a Claude program (a "claude" that is not a folder).
bool HasClaude(const std::string& dir) {
  struct stat st;
  const std::string p = base::JoinPath(dir, "claude");
  return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::once_flag process_gradle_once;

}  // namespace

std::string ToolchainBase() {
  auto config = base::UserConfigDir();
  if (!config || config->empty()) return "";
  std::string base = base::JoinPath(base::JoinPath(*config, "quenlor"), "toolchain");
  return base::IsDir(base) ? base : "";
}

std::vector<std::string> ToolchainEnvForBase(const std::string& base) {
  auto at = [&](std::string_view rel) { return base::JoinPath(base, rel); };
  std::vector<std::string> out;

  std::vector<std::string> dirs;
  for (const char* rel : {"node/bin", "node", "jdk-17/bin", "jdk-17/Contents/Home/bin", "android-sdk/platform-tools",
                          "android-sdk/emulator", "android-sdk/cmdline-tools/latest/bin", "gh/bin", "git/cmd",
                          "git/mingw64/bin", "git/usr/bin", "git/bin", "ollama/bin", "ollama", "aider/bin"}) {
    if (base::IsDir(at(rel))) dirs.push_back(at(rel));
  }
  if (!dirs.empty()) {
    std::string path = "PATH=" + Join(dirs, ':');
    if (auto own = base::Getenv("PATH"); !own.empty()) path += ":" + own;
    out.push_back(std::move(path));
  }
  if (base::IsDir(at("ollama"))) {
    out.push_back("OLLAMA_MODELS=" + at("ollama-models"));
    out.push_back("OLLAMA_HOST=127.0.0.1:11434");
    out.push_back("OLLAMA_API_BASE=http://127.0.0.1:11434");
  }
  for (const char* rel : {"jdk-17/Contents/Home", "jdk-17"}) {
    if (base::IsDir(base::JoinPath(at(rel), "bin"))) {
      out.push_back("JAVA_HOME=" + at(rel));
      break;
    }
  }
  if (base::IsDir(at("android-sdk"))) {
    out.push_back("ANDROID_HOME=" + at("android-sdk"));
    out.push_back("ANDROID_SDK_ROOT=" + at("android-sdk"));
  }
  if (out.empty()) return out;
  std::string lang = base::Getenv("LANG");
  std::transform(lang.begin(), lang.end(), lang.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (lang.find("UTF-8") == std::string::npos && lang.find("UTF8") == std::string::npos) {
    out.push_back("LANG=en_US.UTF-8");
    out.push_back("LC_ALL=en_US.UTF-8");
  }
  out.push_back(std::string("QUENLOR_ANDROID_CMAKE=") + kAndroidCMake);
  return out;
}

std::string BridgeClaudeDir() {
  std::string bridge;
  if (auto script = base::Getenv("QUENLOR_CLAUDE_BRIDGE"); !script.empty()) {
    bridge = base::DirName(safepath::Clean(script));
  } else if (auto res = base::Getenv("QUENLOR_RESOURCES"); !res.empty()) {
    bridge = base::JoinPath(res, "claude-bridge");
  } else {
    return "";
  }
  const std::string scope = base::JoinPath(bridge, "node_modules/@anthropic-ai");
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(scope, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (base::HasPrefix(name, "claude-agent-sdk-") && base::IsDir(it->path().string())) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string dir = base::JoinPath(scope, name);
    if (HasClaude(dir)) return dir;
  }
  return "";
}

std::vector<std::string> AddClaudeDir(std::vector<std::string> entries, const std::string& dir) {
  if (dir.empty()) return entries;
  const std::string path = base::EnvPath(entries).value_or(base::Getenv("PATH"));
  for (const auto& el : base::Split(path, ':')) {
    if (!el.empty() && HasClaude(el)) return entries;
  }
  return MergeEnv(std::move(entries), {"PATH=" + (path.empty() ? dir : path + ":" + dir)});
}

std::vector<std::string> AgentEnv(std::vector<std::string> entries) {
  if (auto exe = base::ExecutablePath(); exe && !exe->empty()) entries.push_back("QUENLOR_AGENT=" + *exe);
  return entries;
}

std::vector<std::string> ToolchainEnvWith(std::once_flag& gradle_once) {
  const std::string base = ToolchainBase();
  if (base.empty()) return AgentEnv({});
  std::vector<std::string> entries = AddClaudeDir(ToolchainEnvForBase(base), BridgeClaudeDir());
  std::call_once(gradle_once, [&] {
    // Without the script Android builds use the plugin's default CMake.
    (void)gradleinit::Ensure(gradleinit::Home(entries));
  });
  return AgentEnv(std::move(entries));
}

std::vector<std::string> ToolchainEnv() { return ToolchainEnvWith(process_gradle_once); }

}  // namespace quenlor::exec
