#include "agent/internal/exec/env.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

extern char** environ;

namespace quenlor::exec {

std::vector<std::string> MergeEnv(std::vector<std::string> env, const std::vector<std::string>& extra,
                                  bool fold_case) {
  // key_eq is the key with its '='.
  auto matches = [](std::string_view entry, std::string_view key_eq, bool fold) {
    if (entry.size() < key_eq.size()) return false;
    std::string_view head = entry.substr(0, key_eq.size());
    return head == key_eq || (fold && base::ToLower(head) == base::ToLower(key_eq));
  };
  for (const auto& kv : extra) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key_eq(kv.data(), eq + 1);
    bool replaced = false;
    for (int pass = 0; pass < (fold_case ? 2 : 1) && !replaced; ++pass) {
      for (std::string& e : env) {
        if (matches(e, key_eq, pass == 1)) {
          e = kv;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) env.push_back(kv);
  }
  return env;
}

std::vector<std::string> AugmentPath(std::vector<std::string> env) {
  std::vector<std::string> wanted;
  if (auto home = base::HomeDir(); home && !home->empty()) {
    for (const char* rel : {".local/bin", "go/bin", "bin"}) wanted.push_back(base::JoinPath(*home, rel));
  }
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin", "/opt/homebrew/bin", "/usr/sbin", "/sbin"}) {
    wanted.emplace_back(dir);
  }

  const std::optional<std::string> own = base::EnvPath(env);
  std::string value = own.value_or("");
  std::vector<std::string> have = base::Split(value, ':');
  for (auto& dir : wanted) {
    if (std::find(have.begin(), have.end(), dir) != have.end() || !base::IsDir(dir)) continue;
    if (!value.empty()) value += ':';
    value += dir;
    have.push_back(std::move(dir));
  }
  if (!own && value.empty()) return env;
  return MergeEnv(std::move(env), {"PATH=" + value});
}

std::vector<std::string> UniqueKeys(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> keys;
  for (const std::string& kv : env) {
    if (keys.insert(std::string_view(kv).substr(0, kv.find('='))).second) out.push_back(kv);
  }
  return out;
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return UniqueKeys(env);
}

std::vector<std::string> CommandEnv(const std::vector<std::string>& extra) {
  return AugmentPath(MergeEnv(Environ(), extra));
}

}  // namespace quenlor::exec
