#include "desktop/store/store.h"

#include <sys/stat.h>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"

namespace quenlor::desktop::store {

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
  const std::string root = base && !base->empty() ? *base : std::string(".");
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
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return std::nullopt;
}

std::optional<std::string> ToolchainOllamaExe() { return OllamaExeIn(OllamaDir()); }

// Stubs until the layout is built.
std::string JavaExe() { return "java"; }
std::string NodeExeIn(const std::string& node_dir, HostOs) { return base::JoinPath(node_dir, "bin/node"); }
std::string NpmCliScript(const std::string& node_dir, HostOs) {
  return base::JoinPath(node_dir, "lib/node_modules/npm/bin/npm-cli.js");
}
std::string PiPackageDir(const std::string& prefix, HostOs) {
  return base::JoinPath(prefix, "lib/node_modules/@earendil-works/pi-coding-agent");
}
std::string PiEntryScript(const std::string& prefix, HostOs os) {
  return base::JoinPath(PiPackageDir(prefix, os), "dist/bundle/cli.js");
}
std::vector<std::string> ToolchainBinDirs(const std::string&) { return {}; }
std::vector<std::string> DefaultToolchainBinDirs() { return ToolchainBinDirs(ToolchainDir()); }
std::string BasePath() { return {}; }
EnvList ToolchainEnvFor(const std::string&) { return {}; }
EnvList ToolchainEnv() { return ToolchainEnvFor(ToolchainDir()); }
std::optional<std::string> FindInDirs(const std::vector<std::string>&, const std::string&) { return std::nullopt; }
std::optional<std::string> FindProgram(const std::string&, const std::vector<std::string>&) { return std::nullopt; }
std::optional<std::string> FindExeIn(const std::string&, const std::string&) { return std::nullopt; }
std::optional<std::string> FindNode() { return std::nullopt; }
std::optional<std::string> FindGit() { return std::nullopt; }
std::optional<std::string> FindGh() { return std::nullopt; }
std::optional<std::string> FindJava() { return std::nullopt; }
std::string WithoutVerbatimPrefix(const std::string& path) { return path; }

}  // namespace quenlor::desktop::store
