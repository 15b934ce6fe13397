// The command that starts a project's dev server: the package manager's
// scripts, the web build of an Expo or React Native app, or the fixed
// command of a Python, PHP, Ruby, Go or static site.
#include <algorithm>

#include <re2/re2.h>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/appdetect/patterns.h"
#include "agent/internal/appdetect/smallfiles.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::appdetect {

namespace {

// What DetectDevCommand reads of package.json; nullopt when it is absent,
// too large, or does not parse as a package.
struct DevPackage {
  nlohmann::json scripts = nlohmann::json::object();
  std::vector<std::string> deps;  // development and runtime names, sorted, once each
  std::string manager = "npm";
};

std::optional<DevPackage> readDevPackage(const std::string& folder, std::string_view within) {
  const std::string text = readSmall(joinRel(folder, "package.json"), within);
  if (text.empty()) return std::nullopt;
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  DevPackage p;
  std::set<std::string> names;
  for (const char* key : {"dependencies", "devDependencies", "scripts"}) {
    const auto* m = base::GetMember(*j, key);
    if (!m || m->is_null()) continue;
    if (!m->is_object()) return std::nullopt;
    if (std::string_view(key) == "scripts") {
      p.scripts = *m;
    } else {
      for (const auto& [k, v] : m->items()) names.insert(k);
    }
  }
  p.deps.assign(names.begin(), names.end());
  if (auto pm = base::GetString(*j, "packageManager")) {
    std::string_view name = *pm;
    name = base::TrimSpace(name.substr(0, name.find('@')));
    if (!name.empty()) p.manager = std::string(name);
  }
  return p;
}

// The script's text when it is text (possibly empty).
std::optional<std::string> script(const DevPackage& p, const char* name) {
  return base::GetString(p.scripts, name);
}

std::optional<DevCommand> packageCommand(const std::string& folder, const DevPackage& p,
                                         const std::set<std::string>& host_provided, std::string_view within) {
  std::string pm = p.manager;
  if (pm == "npm") {
    for (auto [lock, manager] : {std::pair{"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"}, {"bun.lockb", "bun"}}) {
      if (exists(folder, lock)) {
        pm = manager;
        break;
      }
    }
  }
  const std::string prefix = exists(folder, "node_modules") ? "" : pm + " install && ";
  auto run = [&](const char* name) { return pm == "yarn" ? "yarn " + std::string(name) : pm + " run " + name; };
  auto has = [&](const char* dep) { return std::binary_search(p.deps.begin(), p.deps.end(), dep); };

  const auto start = script(p, "start");
  const bool expo = has("expo") || (start && RE2::PartialMatch(*start, expoStartRe()));
  if (expo || has("react-native")) {
    std::string web;
    if (auto w = script(p, "web"); w && !w->empty()) {
      web = prefix + run("web");
    } else if (expo) {
      web = prefix + "npx expo start --web";
    }
    if (!web.empty()) return DevCommand{web, true, WebUnavailable(folder, p.deps, host_provided, within)};
  }
  for (const char* name : {"dev", "start", "serve"}) {
    if (auto s = script(p, name); s && !s->empty()) return DevCommand{prefix + run(name), false, {}};
  }
  return std::nullopt;
}

std::string markerCommand(const std::string& folder, std::string_view within) {
  const bool requirements = exists(folder, "requirements.txt");
  if (exists(folder, "manage.py")) {
    return std::string(requirements ? "pip3 install -r requirements.txt && " : "") +
           "python3 manage.py runserver 0.0.0.0:8000";
  }
  if (requirements && RE2::PartialMatch(readSmall(joinRel(folder, "requirements.txt"), within), flaskRe())) {
    return "pip3 install -r requirements.txt && python3 -m flask run --host=0.0.0.0 --port=5000";
  }
  if (exists(folder, "artisan")) return "php artisan serve --host=0.0.0.0 --port=8000";
  if (anyExists(folder, {"composer.json", "index.php"})) return "php -S 0.0.0.0:8000";
  if (anyExists(folder, {"bin/rails", "config/application.rb"})) return "bundle exec rails server -b 0.0.0.0 -p 3000";
  if (exists(folder, "go.mod")) return "go run .";
  if (anyExists(folder, {"index.html", "public/index.html"})) return "python3 -m http.server 8000";
  return "";
}

}  // namespace

DevCommand DetectDevCommand(const std::string& folder, const std::set<std::string>& host_provided,
                            std::string_view within) {
  if (auto p = readDevPackage(folder, within)) {
    if (auto c = packageCommand(folder, *p, host_provided, within)) return std::move(*c);
  }
  return DevCommand{markerCommand(folder, within), false, {}};
}

std::vector<std::string> WebUnavailable(const std::string& folder, const std::vector<std::string>& deps,
                                        const std::set<std::string>& host_provided, std::string_view within) {
  std::vector<std::string> rest;
  for (const auto& d : deps) {
    if (!host_provided.contains(d)) rest.push_back(d);
  }
  std::vector<std::string> out;
  for (const auto& m :
       ScanModules(folder, rest, {.Imports = false, .Web = true, .Within = std::string(within)}).Modules) {
    if (m.Native && !m.WebImpl) out.push_back(m.Name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quenlor::appdetect
