// Which installed packages of a project carry native code, and which of
// those offer a web implementation.
#include <re2/re2.h>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/appdetect/patterns.h"
#include "agent/internal/appdetect/smallfiles.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::appdetect {

namespace {

// A plain name or a scoped one ("@scope/name"): nothing that could leave
// node_modules or name a hidden folder.
bool validPackageName(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.front() == '.') return false;
  const auto parts = base::Split(name, '/');
  if (parts.size() > 2) return false;
  for (const auto& p : parts) {
    if (p.empty() || p == "." || p == "..") return false;
  }
  return true;
}

// An object that holds "browser" or "web" as a key at any depth of nested
// objects.
bool hasWebCondition(const nlohmann::json& j) {
  if (!j.is_object()) return false;
  for (const auto& [k, v] : j.items()) {
    if (k == "browser" || k == "web" || hasWebCondition(v)) return true;
  }
  return false;
}

}  // namespace

bool HasNativeCode(const std::string& package_dir, std::string_view within) {
  const nlohmann::json pkg = readSmallObject(joinRel(package_dir, "package.json"), within);
  if (auto it = pkg.find("codegenConfig"); it != pkg.end() && !it->is_null()) return true;
  for (const auto& n : listNames(package_dir)) {
    if ((n == "android" || n == "ios") && base::IsDir(joinRel(package_dir, n))) return true;
    if (n == "react-native.config.js" || base::HasSuffix(n, ".podspec")) return true;
  }
  return false;
}

bool HasWebImpl(const std::string& package_dir, std::string_view within) {
  const nlohmann::json pkg = readSmallObject(joinRel(package_dir, "package.json"), within);
  if (pkg.contains("browser")) return true;
  if (auto it = pkg.find("exports"); it != pkg.end() && hasWebCondition(*it)) return true;
  for (const char* sub : {"", "src", "lib", "dist"}) {
    const std::string dir = *sub ? joinRel(package_dir, sub) : package_dir;
    for (const auto& n : listNames(dir)) {
      if (RE2::PartialMatch(n, webFileRe())) return true;
    }
  }
  return false;
}

ScanResult ScanModules(const std::string& folder, const std::vector<std::string>& names, const ScanOptions& opt) {
  ScanResult r;
  const std::string modules = joinRel(folder, "node_modules");
  for (const auto& name : names) {
    Module m{name, false, false};
    if (validPackageName(name)) {
      const std::string dir = joinRel(modules, name);
      m.Native = HasNativeCode(dir, opt.Within);
      m.WebImpl = opt.Web && m.Native && HasWebImpl(dir, opt.Within);
    }
    r.Modules.push_back(std::move(m));
  }
  if (opt.Imports) {
    if (auto imported = ImportedModules(folder, names, opt.Budget)) {
      r.Imported = std::move(*imported);
      r.ImportsScanned = true;
    }
  }
  return r;
}

}  // namespace quenlor::appdetect
