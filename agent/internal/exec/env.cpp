#include "agent/internal/exec/env.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"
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

  auto entry = std::find_if(env.begin(), env.end(), [](const std::string& e) { return base::HasPrefix(e, "PATH="); });
  std::string value = entry != env.end() ? entry->substr(5) : "";
  std::vector<std::string> have = base::Split(value, ':');
  for (auto& dir : wanted) {
    if (std::find(have.begin(), have.end(), dir) != have.end() || !base::IsDir(dir)) continue;
    if (!value.empty()) value += ':';
    value += dir;
    have.push_back(std::move(dir));
  }
  if (entry != env.end()) {
    *entry = "PATH=" + value;
  } else if (!value.empty()) {
    env.push_back("PATH=" + value);
  }
  return env;
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  std::unordered_set<std::string_view> keys;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (keys.insert(kv.substr(0, kv.find('='))).second) env.emplace_back(kv);
  }
  return env;
}

std::vector<std::string> CommandEnv(const std::vector<std::string>& extra) {
  return AugmentPath(MergeEnv(Environ(), extra));
}

}  // namespace quenlor::exec
