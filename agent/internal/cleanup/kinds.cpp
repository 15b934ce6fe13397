// The cache kinds: their texts, systems, busy programs and folder rules.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "agent/internal/cleanup/internal.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::cleanup {

namespace {

using Found = std::pair<std::vector<std::string>, std::vector<std::string>>;

/// The folder as the only root and every entry in it as a path.
Found children(const std::string& dir) {
  if (dir.empty()) return {};
  auto names = ListDir(dir);
  if (!names) return {};
  Found f;
  f.first.push_back(dir);
  for (const std::string& n : *names) f.second.push_back(Join(dir, {n}));
  return f;
}

/// Each folder as root and path; empty ones are passed over.
Found same(const std::vector<std::string>& dirs) {
  Found f;
  for (const std::string& d : dirs) {
    if (d.empty()) continue;
    f.first.push_back(d);
    f.second.push_back(d);
  }
  return f;
}

/// Of each device model's support folders, all but the newest.
std::vector<std::string> olderDeviceSupport(const std::string& dir) {
  struct Entry {
    std::string path;
    Clock::time_point mtime;
  };
  std::map<std::string, std::vector<Entry>> byModel;
  for (const std::string& n : ListDir(dir).value_or(std::vector<std::string>{})) {
    const std::string p = Join(dir, {n});
    auto st = Stat(p);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    auto words = base::Split(std::string(base::TrimSpace(n)), ' ');
    if (words.empty() || words[0].empty()) continue;
    byModel[words[0]].push_back({p, MTime(*st)});
  }
  std::vector<std::string> out;
  for (auto& [model, entries] : byModel) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
    for (size_t i = 1; i < entries.size(); ++i) out.push_back(entries[i].path);
  }
  return out;
}

bool safeID(const std::string& id, std::string_view banned) {
  return !id.empty() && id.find_first_of(banned) == std::string::npos;
}

std::vector<std::string> unavailableSimulators(const base::Stop& ctx, const Env& env, const std::string& devices) {
  if (!env.LookPath || !env.Output) return {};
  auto xcrun = env.LookPath("xcrun");
  if (!xcrun) return {};
  auto out = env.Output(ctx, std::chrono::seconds(20), *xcrun, {"simctl", "list", "devices", "unavailable", "-j"});
  if (!out) return {};
  std::vector<std::string> paths;
  auto parsed = base::ParseJSON(*out);
  if (!parsed) return {};
  try {
    const nlohmann::json& j = *parsed;
    for (const auto& [runtime, list] : j.at("devices").items()) {
      for (const auto& d : list) {
        const std::string udid = d.value("udid", "");
        if (d.value("isAvailable", false) || !safeID(udid, "/\\.")) continue;
        paths.push_back(Join(devices, {udid}));
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  return paths;
}

/// Temporary entries untouched for a day that nothing holds and that hold no git repository.
Found tempFiles(const base::Stop& ctx, const Env& env) {
  const Clock::time_point ref = Now(env);
  const Deadline deadline = BudgetFromNow();
  if (!env.OpenUnder) return {};
  auto [open, ok] = env.OpenUnder(env.TempDirs);
  if (!ok) return {};
  auto held = [&open](const std::string& real) {
    if (open.count(real)) return true;
    auto it = open.lower_bound(real + "/");
    return it != open.end() && base::HasPrefix(*it, real + "/");
  };
  Found f;
  std::vector<std::string> seen;
  for (const std::string& dir : env.TempDirs) {
    auto names = ListDir(dir);
    if (!names) continue;
    f.first.push_back(dir);
    auto real = RealPath(dir);
    if (!real || std::find(seen.begin(), seen.end(), *real) != seen.end()) continue;
    seen.push_back(*real);
    for (const std::string& n : *names) {
      if (base::HasPrefix(n, "com.apple.")) continue;
      const std::string p = Join(dir, {n});
      auto st = LinkStat(p);
      if (!st || S_ISSOCK(st->st_mode) || S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode))
        continue;
      if (held(Join(*real, {n}))) continue;
      if (!UntouchedSince(ctx, p, ref - std::chrono::hours(24), deadline)) continue;
      if (HoldsGitRepo(p, 3)) continue;
      f.second.push_back(p);
    }
  }
  return f;
}

std::vector<Kind> makeKinds() {
  std::vector<Kind> k;
  k.push_back({"go-build-cache", "Go build cache",
               "Compiled Go packages. Go rebuilds what it needs on the next build, which may be slower once.",
               {}, {}, "",
               [](const base::Stop& ctx, const Env& env) {
                 return same({ToolPath(ctx, env, "go", {"env", "GOCACHE"})});
               },
               [](const base::Stop& ctx, const Env& env) -> base::Status {
                 if (!env.LookPath || !env.Run) return base::Fail("go isn't available");
                 auto go = env.LookPath("go");
                 if (!go) return base::Fail(go.error());
                 return env.Run(ctx, *go, {"clean", "-cache"});
               }});
  k.push_back({"npm-cache", "npm download cache",
               "Copies of downloaded npm packages. npm downloads them again when a project needs them.",
               {}, {}, "",
               [](const base::Stop& ctx, const Env& env) {
                 std::vector<std::string> roots;
                 roots.push_back(ToolPath(ctx, env, "npm", {"config", "get", "cache"}));
                 if (!env.Home.empty()) roots.push_back(Join(env.Home, {".npm"}));
                 if (env.OS == "windows" && !EnvVar(env, "LOCALAPPDATA").empty())
                   roots.push_back(Join(EnvVar(env, "LOCALAPPDATA"), {"npm-cache"}));
                 if (const std::string tc = ToolchainDir(env); !tc.empty()) roots.push_back(Join(tc, {"npm-cache"}));
                 Found f;
                 for (const std::string& r : roots) {
                   if (r.empty()) continue;
                   f.first.push_back(r);
                   f.second.push_back(Join(r, {"_cacache"}));
                   f.second.push_back(Join(r, {"_npx"}));
                 }
                 return f;
               },
               nullptr});
  k.push_back({"metro-cache", "React Native build cache",
               "Metro's saved work from building your apps. The next start of each app takes a little longer.",
               {"linux"}, {}, "",
               [](const base::Stop&, const Env& env) {
                 return env.Home.empty() ? Found{} : children(Join(env.Home, {".cache", "metro-cache"}));
               },
               nullptr});
  k.push_back({"yarn-pnpm-cache", "Yarn and pnpm caches",
               "Downloaded packages for Yarn and pnpm. They're fetched again when needed.",
               {}, {}, "",
               [](const base::Stop& ctx, const Env& env) {
                 return same({ToolPath(ctx, env, "yarn", {"cache", "dir"}), MacOrXDGCache(env, "Yarn", "yarn"),
                              ToolPath(ctx, env, "pnpm", {"store", "path"})});
               },
               nullptr});
  k.push_back({"python-cache", "Python package caches",
               "pip and uv download caches. Packages are downloaded again when needed.",
               {}, {}, "",
               [](const base::Stop&, const Env& env) {
                 std::vector<std::string> dirs{MacOrXDGCache(env, "pip", "pip"), MacOrXDGCache(env, "uv", "uv")};
                 if (env.OS == "windows" && !EnvVar(env, "LOCALAPPDATA").empty()) {
                   dirs.push_back(Join(EnvVar(env, "LOCALAPPDATA"), {"pip", "Cache"}));
                   dirs.push_back(Join(EnvVar(env, "LOCALAPPDATA"), {"uv", "cache"}));
                 }
                 return same(dirs);
               },
               nullptr});
  k.push_back({"gradle-cache", "Gradle cache",
               "Downloaded Android/Java dependencies and build outputs. The next Android build downloads what it "
               "needs again.",
               {}, {"gradledaemon"}, "A Gradle build is running",
               [](const base::Stop&, const Env& env) {
                 const std::string g = EnvVar(env, "GRADLE_USER_HOME");
                 if (!g.empty()) return same({Join(g, {"caches"})});
                 if (env.Home.empty()) return Found{};
                 return same({Join(env.Home, {".gradle", "caches"})});
               },
               nullptr});
  auto home = [](std::initializer_list<std::string_view> parts) {
    return [parts = std::vector<std::string>(parts.begin(), parts.end())](const Env& env) {
      if (env.Home.empty()) return std::string();
      std::string p = env.Home;
      for (const std::string& x : parts) p = Join(p, {x});
      return p;
    };
  };
  k.push_back({"cocoapods-cache", "CocoaPods cache",
               "Downloaded iOS pods. `pod install` downloads them again when needed.",
               {"darwin"}, {"pod"}, "CocoaPods is running",
               [f = home({"Library", "Caches", "CocoaPods"})](const base::Stop&, const Env& env) {
                 return same({f(env)});
               },
               nullptr});
  k.push_back({"xcode-derived-data", "Xcode build data (DerivedData)",
               "Intermediate build files for iOS apps. Xcode rebuilds them; the next build takes longer.",
               {"darwin"}, {"xcodebuild"}, "An Xcode build is running",
               [f = home({"Library", "Developer", "Xcode", "DerivedData"})](const base::Stop&, const Env& env) {
                 return children(f(env));
               },
               nullptr});
  k.push_back({"native-preview-builds", "Quenlor native preview builds",
               "The Mac builds Quenlor's Preview made of your apps. The next preview of an app builds it again (a "
               "few minutes).",
               {"darwin"}, {"xcodebuild"}, "A build is running",
               [f = home({"Library", "Caches", "quenlor", "native-preview"})](const base::Stop&, const Env& env) {
                 return children(f(env));
               },
               nullptr});
  k.push_back({"ios-device-support", "Old iPhone debug symbols",
               "Symbols Xcode copied from older iOS versions of your devices. The newest version for each device "
               "is kept.",
               {"darwin"}, {"xcode", "xcodebuild"}, "Xcode is open",
               [f = home({"Library", "Developer", "Xcode", "iOS DeviceSupport"})](const base::Stop&, const Env& env) {
                 const std::string d = f(env);
                 if (d.empty()) return Found{};
                 return Found{{d}, olderDeviceSupport(d)};
               },
               nullptr});
  k.push_back({"unavailable-simulators", "Unusable iOS simulators",
               "Simulators for iOS versions that are no longer installed. They can't be opened anyway.",
               {"darwin"}, {"xcodebuild"}, "An Xcode build is running",
               [f = home({"Library", "Developer", "CoreSimulator", "Devices"})](const base::Stop& ctx,
                                                                              const Env& env) {
                 const std::string d = f(env);
                 if (d.empty()) return Found{};
                 return Found{{d}, unavailableSimulators(ctx, env, d)};
               },
               [](const base::Stop& ctx, const Env& env) -> base::Status {
                 if (!env.LookPath || !env.Run) return base::Fail("xcrun isn't available");
                 auto x = env.LookPath("xcrun");
                 if (!x) return base::Fail(x.error());
                 return env.Run(ctx, *x, {"simctl", "delete", "unavailable"});
               }});
  k.push_back({"simulator-logs", "Old iOS simulator logs",
               "The simulator service's log from its last run. Nothing reads it; it can grow to tens of GB because "
               "it's never trimmed.",
               {"darwin"}, {}, "",
               [f = home({"Library", "Logs", "CoreSimulator"})](const base::Stop&, const Env& env) {
                 const std::string d = f(env);
                 if (d.empty()) return Found{};
                 return Found{{d}, OldSimulatorLogs(d)};
               },
               nullptr});
  k.push_back({"homebrew-cache", "Homebrew downloads",
               "Installer files Homebrew already used. Installed apps and tools aren't touched.",
               {"darwin", "linux"}, {"brew"}, "Homebrew is running",
               [](const base::Stop& ctx, const Env& env) { return children(ToolPath(ctx, env, "brew", {"--cache"})); },
               nullptr});
  k.push_back({"temp-files", "Old temporary files",
               "Your temporary files that haven't changed in a day. Anything in use, newer, or holding a git "
               "repository is left alone.",
               {}, {}, "", tempFiles, nullptr});
  return k;
}

bool appliesTo(const Kind& k, const std::string& os) {
  return k.OnlyOn.empty() || std::find(k.OnlyOn.begin(), k.OnlyOn.end(), os) != k.OnlyOn.end();
}

std::string busy(const Kind& k, const std::set<std::string>& running) {
  for (const std::string& p : k.Procs)
    if (running.count(p)) return k.InUse;
  return "";
}

}  // namespace

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = makeKinds();
  return kinds;
}

bool Supported(const Env& env, const std::string& id) {
  for (const Kind& k : Kinds())
    if (k.ID == id && appliesTo(k, env.OS)) return true;
  return false;
}

std::string KindLabel(const std::string& id) {
  for (const Kind& k : Kinds())
    if (k.ID == id) return k.Label;
  return "";
}

std::vector<Item> Scan(const base::Stop& ctx, const Env& env) {
  const std::set<std::string> running = env.Running ? env.Running() : std::set<std::string>{};
  std::vector<Item> items;
  for (const Kind& k : Kinds()) {
    if (!appliesTo(k, env.OS)) continue;
    auto [roots, paths] = k.Paths(ctx, env);
    const std::vector<std::string> kept = SafePaths(env, roots, paths);
    if (kept.empty()) continue;
    const Deadline deadline = BudgetFromNow();
    Item it{k.ID, k.Label, k.Detail, 0, "", false};
    for (const std::string& p : kept) {
      Size s = SizeOf(ctx, p, deadline);
      it.Bytes += s.bytes;
      it.Partial = it.Partial || s.partial;
    }
    if (it.Bytes == 0) continue;
    it.InUse = busy(k, running);
    items.push_back(std::move(it));
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.Bytes > b.Bytes; });
  return items;
}

std::vector<Result> Clean(const base::Stop& ctx, const Env& env, const std::vector<std::string>& ids) {
  const std::set<std::string> running = env.Running ? env.Running() : std::set<std::string>{};
  std::set<std::string> wanted(ids.begin(), ids.end());
  std::vector<Result> out;
  for (const Kind& k : Kinds()) {
    if (!wanted.count(k.ID) || !appliesTo(k, env.OS)) continue;
    wanted.erase(k.ID);
    Result r;
    r.ID = k.ID;
    if (std::string b = busy(k, running); !b.empty()) {
      r.Skipped = b;
      out.push_back(std::move(r));
      continue;
    }
    auto [roots, paths] = k.Paths(ctx, env);
    const std::vector<std::string> kept = SafePaths(env, roots, paths);
    auto measure = [&] {
      uint64_t total = 0;
      for (const std::string& p : kept) total += SizeOf(ctx, p, BudgetFromNow()).bytes;
      return total;
    };
    const uint64_t before = measure();
    std::vector<std::string> errs;
    if (k.Cleaner) {
      if (auto st = k.Cleaner(ctx, env); !st) errs.push_back(st.error().message());
    } else {
      for (const std::string& p : kept)
        if (auto st = Remove(env, roots, p); !st) errs.push_back(st.error().message());
    }
    const uint64_t after = measure();
    r.Freed = after < before ? before - after : 0;
    r.Err = SummarizeErrs(errs);
    out.push_back(std::move(r));
  }
  for (const std::string& id : wanted) out.push_back(Result{id, 0, "", "unknown kind"});
  return out;
}

}  // namespace quenlor::cleanup
