#include "desktop/store/store.h"

#include <sys/stat.h>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"

namespace quenlor::desktop::store {

std::string ToolchainDir() {
  auto base = base::UserConfigDir();
  const std::string root = base && !base->empty() ? *base : std::string(".");
  return base::JoinPath(base::JoinPath(root, "quenlor"), "toolchain");
}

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

}  // namespace quenlor::desktop::store
