// Suggestions of simulators (through xcrun simctl), Android virtual devices,
// SDK parts and the data of old Android Studio versions, and their actions.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "agent/internal/cleanup/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::cleanup {

namespace {

constexpr uint64_t kMiB = 1024ull * 1024;
constexpr uint64_t kBigMin = 300 * kMiB;
constexpr uint64_t kSdkMin = 100 * kMiB;

const std::vector<std::string> kAvdData{"userdata-qemu.img", "userdata-qemu.img.qcow2", "cache.img",
                                        "cache.img.qcow2",   "encryptionkey.img",       "encryptionkey.img.qcow2",
                                        "snapshots"};

base::Result<nlohmann::json> simctl(const base::Stop& ctx, const Env& env, const std::vector<std::string>& args) {
  if (!env.LookPath || !env.Output) return base::Fail("xcrun isn't available");
  auto x = env.LookPath("xcrun");
  if (!x) return base::Fail(x.error());
  std::vector<std::string> a{"simctl"};
  a.insert(a.end(), args.begin(), args.end());
  auto out = env.Output(ctx, std::chrono::seconds(20), *x, a);
  if (!out) return base::Fail(out.error());
  return base::ParseJSON(*out);
}

int64_t timeMs(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  return t ? UnixMs(*t) : 0;
}

void bySizeDesc(std::vector<Suggestion>& s) {
  std::stable_sort(s.begin(), s.end(), [](const Suggestion& a, const Suggestion& b) { return a.Bytes > b.Bytes; });
}

/// De-duplicated by resolved path; the listed form is kept.
void addResolved(std::vector<std::string>& out, std::vector<std::string>& seen, const std::string& dir) {
  if (dir.empty()) return;
  auto r = RealPath(dir);
  if (!r || std::find(seen.begin(), seen.end(), *r) != seen.end()) return;
  seen.push_back(*r);
  out.push_back(dir);
}

std::vector<std::string> avdDirs(const Env& env) {
  std::vector<std::string> out, seen;
  for (const std::string& home : AvdHomes(env))
    for (const std::string& n : ListDir(home).value_or(std::vector<std::string>{}))
      if (base::HasSuffix(n, ".avd")) addResolved(out, seen, Join(home, {n}));
  return out;
}

bool emulatorRunning(const std::set<std::string>& running) {
  for (const std::string& n : running)
    if (base::HasPrefix(n, "qemu-system")) return true;
  return false;
}

std::set<std::string> runningSet(const Env& env) { return env.Running ? env.Running() : std::set<std::string>{}; }

/// The system image folders a device's config.ini names; nullopt when it can't be read.
std::optional<std::vector<std::string>> avdImages(const Env& env, const std::string& dir) {
  std::ifstream in(Join(dir, {"config.ini"}));
  if (!in) return std::nullopt;
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (!base::HasPrefix(base::TrimSpace(line.substr(0, eq)), "image.sysdir.")) continue;
    std::string v(base::TrimSpace(line.substr(eq + 1)));
    if (v.empty()) continue;
    v = safepath::Clean(v);
    if (v[0] == '/') {
      out.push_back(v);
    } else {
      for (const std::string& sdk : SdkRoots(env)) out.push_back(safepath::Clean(Join(sdk, {v})));
    }
  }
  return out;
}

std::optional<std::set<std::string>> usedImages(const Env& env, const std::string& except) {
  std::set<std::string> out;
  for (const std::string& d : avdDirs(env)) {
    if (d == except) continue;
    auto imgs = avdImages(env, d);
    if (!imgs) return std::nullopt;
    out.insert(imgs->begin(), imgs->end());
  }
  return out;
}

std::vector<std::string> ownImages(const Env& env, const std::string& dir) {
  auto mine = avdImages(env, dir);
  auto others = usedImages(env, dir);
  if (!mine || !others) return {};
  std::vector<std::string> out;
  for (const std::string& i : *mine) {
    if (others->count(i) || std::find(out.begin(), out.end(), i) != out.end()) continue;
    auto st = Stat(i);
    if (st && S_ISDIR(st->st_mode)) out.push_back(i);
  }
  return out;
}

std::vector<std::string> olderVersions(const std::string& dir, size_t keep) {
  std::vector<std::string> names;
  for (const std::string& n : ListDir(dir).value_or(std::vector<std::string>{})) {
    auto st = Stat(Join(dir, {n}));
    if (st && S_ISDIR(st->st_mode) && !n.empty() && n[0] >= '0' && n[0] <= '9') names.push_back(n);
  }
  if (names.size() <= keep) return {};
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return VersionLess(b, a); });
  std::vector<std::string> out;
  for (size_t i = keep; i < names.size(); ++i) out.push_back(Join(dir, {names[i]}));
  return out;
}

std::vector<std::string> studioParents(const Env& env) {
  if (env.Home.empty()) return {};
  if (env.OS == "darwin")
    return {Join(env.Home, {"Library", "Caches", "Google"}), Join(env.Home, {"Library", "Logs", "Google"}),
            Join(env.Home, {"Library", "Application Support", "Google"})};
  if (env.OS == "windows") {
    std::vector<std::string> out;
    for (const char* v : {"LOCALAPPDATA", "APPDATA"})
      if (const std::string d = EnvVar(env, v); !d.empty()) out.push_back(Join(d, {"Google"}));
    return out;
  }
  if (env.OS == "linux")
    return {Join(env.Home, {".cache", "Google"}), Join(env.Home, {".config", "Google"}),
            Join(env.Home, {".local", "share", "Google"})};
  return {};
}

/// Version name → its folders under the parents.
std::map<std::string, std::vector<std::string>> studioVersions(const Env& env) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& parent : studioParents(env)) {
    for (const std::string& n : ListDir(parent).value_or(std::vector<std::string>{})) {
      if (!base::HasPrefix(n, "AndroidStudio")) continue;
      std::string rest = n.substr(13);
      if (base::HasPrefix(rest, "Preview")) rest = rest.substr(7);
      if (rest.empty() || rest[0] < '0' || rest[0] > '9') continue;
      auto st = Stat(Join(parent, {n}));
      if (!st || !S_ISDIR(st->st_mode)) continue;
      out[n].push_back(Join(parent, {n}));
    }
  }
  return out;
}

/// The newest modification time of any file below the folders, Unix ms.
int64_t newestFile(const std::vector<std::string>& dirs) {
  int64_t newest = 0;
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    for (const std::string& n : ListDir(d).value_or(std::vector<std::string>{})) {
      const std::string p = Join(d, {n});
      auto st = LinkStat(p);
      if (!st) continue;
      if (S_ISDIR(st->st_mode)) walk(p);
      else if (S_ISREG(st->st_mode)) newest = std::max(newest, UnixMs(MTime(*st)));
    }
  };
  for (const std::string& d : dirs) walk(d);
  return newest;
}

uint64_t sized(const std::string& p, std::chrono::seconds budget) {
  return SizeOf(base::Stop(), p, BudgetFromNow(budget)).bytes;
}

}  // namespace

std::string RuntimeName(const std::string& identifier) {
  std::string last = identifier.substr(identifier.rfind('.') == std::string::npos ? 0 : identifier.rfind('.') + 1);
  const size_t dash = last.find('-');
  if (dash == std::string::npos) return last;
  std::string rest = last.substr(dash + 1);
  std::replace(rest.begin(), rest.end(), '-', '.');
  return last.substr(0, dash) + " " + rest;
}

bool VersionLess(const std::string& a, const std::string& b) {
  auto runs = [](const std::string& s) {
    std::vector<int64_t> out;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] < '0' || s[i] > '9') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      auto v = base::ParseInt(s.substr(i, j - i));
      out.push_back(v ? *v : 0);
      i = j;
    }
    return out;
  };
  const auto ra = runs(a), rb = runs(b);
  for (size_t i = 0; i < ra.size() && i < rb.size(); ++i)
    if (ra[i] != rb[i]) return ra[i] < rb[i];
  return ra.size() < rb.size();
}

std::vector<std::string> AvdHomes(const Env& env) {
  std::vector<std::string> out;
  if (const std::string tc = ToolchainDir(env); !tc.empty()) out.push_back(Join(tc, {"android-user", "avd"}));
  if (const std::string h = EnvVar(env, "ANDROID_AVD_HOME"); !h.empty()) out.push_back(h);
  if (!env.Home.empty()) out.push_back(Join(env.Home, {".android", "avd"}));
  return out;
}

std::vector<std::string> SdkRoots(const Env& env) {
  std::vector<std::string> cands;
  if (const std::string tc = ToolchainDir(env); !tc.empty()) cands.push_back(Join(tc, {"android-sdk"}));
  cands.push_back(EnvVar(env, "ANDROID_HOME"));
  cands.push_back(EnvVar(env, "ANDROID_SDK_ROOT"));
  if (!env.Home.empty() && env.OS == "darwin") cands.push_back(Join(env.Home, {"Library", "Android", "sdk"}));
  if (env.OS == "windows" && !EnvVar(env, "LOCALAPPDATA").empty())
    cands.push_back(Join(EnvVar(env, "LOCALAPPDATA"), {"Android", "Sdk"}));
  if (!env.Home.empty() && env.OS == "linux") cands.push_back(Join(env.Home, {"Android", "Sdk"}));
  std::vector<std::string> out, seen;
  for (const std::string& c : cands) addResolved(out, seen, c);
  return out;
}

std::vector<Suggestion> SimulatorSuggestions(const base::Stop& ctx, const Env& env) {
  auto j = simctl(ctx, env, {"list", "devices", "-j"});
  if (!j) return {};
  std::vector<Suggestion> out;
  try {
    for (const auto& [runtime, list] : j->at("devices").items()) {
      for (const auto& d : list) {
        const std::string udid = d.value("udid", "");
        if (!d.value("isAvailable", false) || udid.empty() || udid.find_first_of("/\\.") != std::string::npos)
          continue;
        const std::string dataPath = d.value("dataPath", "");
        int64_t last = timeMs(d.value("lastBootedAt", ""));
        if (last == 0 && !dataPath.empty())
          if (auto st = Stat(dataPath)) last = UnixMs(MTime(*st));
        if (!Unused(env, last)) continue;
        uint64_t size = d.value("dataPathSize", uint64_t{0});
        if (size == 0 && !dataPath.empty()) size = sized(dataPath, std::chrono::seconds(5));
        if (size < kBigMin) continue;
        Suggestion s;
        s.ID = "sim:" + udid;
        s.Group = "simulators";
        s.Label = d.value("name", "") + " \u00b7 " + RuntimeName(runtime);
        s.Detail = "Erasing deletes the apps and data on it. The simulator stays and starts fresh.";
        s.Bytes = size;
        s.LastUsed = last;
        if (d.value("state", "") != "Shutdown") s.InUse = "It's running";
        out.push_back(std::move(s));
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  bySizeDesc(out);
  return out;
}

std::vector<Suggestion> RuntimeSuggestions(const base::Stop& ctx, const Env& env) {
  auto j = simctl(ctx, env, {"runtime", "list", "-j"});
  if (!j || !j->is_object()) return {};
  std::vector<Suggestion> out;
  try {
    std::map<std::string, std::string> newest;
    for (const auto& [k, r] : j->items()) {
      if (!base::HasPrefix(r.value("state", ""), "Ready")) continue;
      const std::string p = r.value("platformIdentifier", ""), v = r.value("version", "");
      if (!newest.count(p) || VersionLess(newest[p], v)) newest[p] = v;
    }
    std::set<std::string> booted;
    if (auto b = simctl(ctx, env, {"list", "devices", "booted", "-j"}); b && b->contains("devices"))
      for (const auto& [rt, list] : (*b)["devices"].items())
        if (list.is_array() && !list.empty()) booted.insert(rt);
    for (const auto& [k, r] : j->items()) {
      const std::string id = r.value("identifier", ""), state = r.value("state", "");
      if (!r.value("deletable", false) || id.empty() || id.find_first_of("/\\ ") != std::string::npos ||
          state.find("Duplicate") != std::string::npos)
        continue;
      const bool broken = base::HasPrefix(state, "Unusable");
      const int64_t last = timeMs(r.value("lastUsedAt", ""));
      const std::string version = r.value("version", ""), rtid = r.value("runtimeIdentifier", "");
      auto nit = newest.find(r.value("platformIdentifier", ""));
      if (!broken && ((nit != newest.end() && nit->second == version) || (last > 0 && !Unused(env, last)))) continue;
      const std::string name = !rtid.empty() ? RuntimeName(rtid) : "iOS " + version;
      Suggestion s;
      s.ID = "simrt:" + id;
      s.Group = "simulators";
      s.Label = broken ? name + " (broken copy)" : name + " simulators";
      s.Detail = broken ? "A copy Xcode can't use."
                        : "An older simulator version and the simulators on it. Xcode downloads it again if you "
                          "need it.";
      s.Bytes = r.value("sizeBytes", uint64_t{0});
      s.LastUsed = last;
      if (!rtid.empty() && booted.count(rtid)) s.InUse = "A simulator on it is running";
      if (s.Bytes >= kBigMin || broken) out.push_back(std::move(s));
    }
  } catch (const std::exception&) {
    return {};
  }
  bySizeDesc(out);
  return out;
}

std::vector<Suggestion> AvdSuggestions(const Env& env) {
  const bool busy = emulatorRunning(runningSet(env));
  std::vector<Suggestion> out;
  for (const std::string& dir : avdDirs(env)) {
    auto names = ListDir(dir);
    if (!names) continue;
    int64_t last = 0;
    for (const std::string& n : *names)
      if (auto st = LinkStat(Join(dir, {n}))) last = std::max(last, UnixMs(MTime(*st)));
    if (!Unused(env, last)) continue;
    std::string name = base::PathBase(dir);
    name = name.substr(0, name.size() - 4);
    std::replace(name.begin(), name.end(), '_', ' ');
    Suggestion s;
    s.Group = "emulators";
    s.Label = name;
    s.LastUsed = last;
    if (base::HasPrefix(base::PathBase(dir), "quenlor-")) {
      s.ID = "avd:" + dir;
      s.Detail = "Wiping deletes the apps and data on it. The emulator stays and starts fresh.";
      for (const std::string& d : kAvdData) s.Bytes += sized(Join(dir, {d}), std::chrono::seconds(5));
    } else {
      s.ID = "avddel:" + dir;
      const std::vector<std::string> own = ownImages(env, dir);
      s.Detail = own.empty() ? "Deletes the emulator and its apps and data. Android Studio can make it again."
                             : "Deletes the emulator, its apps and data, and the system image only it uses. "
                               "Android Studio can make it again.";
      s.Bytes = sized(dir, std::chrono::seconds(5));
      for (const std::string& i : own) s.Bytes += sized(i, std::chrono::seconds(10));
    }
    if (s.Bytes < kBigMin) continue;
    if (busy) s.InUse = "An emulator is running";
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Suggestion> SdkSuggestions(const Env& env) {
  const std::set<std::string> running = runningSet(env);
  const bool busy = emulatorRunning(running) || running.count("gradledaemon");
  const auto used = usedImages(env, "");
  const std::vector<std::string> roots = SdkRoots(env);
  const std::string tc = ToolchainDir(env);
  std::vector<Suggestion> out;
  for (const std::string& sdk : roots) {
    std::string place;
    if (roots.size() > 1) {
      if (!tc.empty() && sdk == Join(tc, {"android-sdk"})) place = " \u00b7 Quenlor";
      else if (!env.Home.empty() && (sdk == Join(env.Home, {"Library", "Android", "sdk"}) ||
                                     sdk == Join(env.Home, {"Android", "Sdk"})))
        place = " \u00b7 Android Studio";
      else place = " \u00b7 " + sdk;
    }
    std::vector<Suggestion> cands;
    if (used) {
      const std::string images = Join(sdk, {"system-images"});
      const auto cutoff = Now(env) - std::chrono::days(7);
      for (const std::string& a : ListDir(images).value_or(std::vector<std::string>{}))
        for (const std::string& b : ListDir(Join(images, {a})).value_or(std::vector<std::string>{}))
          for (const std::string& c : ListDir(Join(images, {a, b})).value_or(std::vector<std::string>{})) {
            const std::string p = safepath::Clean(Join(images, {a, b, c}));
            auto st = Stat(p);
            if (!st || !S_ISDIR(st->st_mode) || used->count(p) || MTime(*st) > cutoff) continue;
            Suggestion s;
            s.ID = "sdk:" + p;
            s.Label = "System image " + a + "/" + b + "/" + c + place;
            s.Detail = "No emulator uses it. It's downloaded again if one needs it.";
            s.LastUsed = UnixMs(MTime(*st));
            cands.push_back(std::move(s));
          }
    }
    for (auto [folder, title] : std::vector<std::pair<std::string, std::string>>{
             {"build-tools", "Build tools"}, {"ndk", "NDK"}, {"cmake", "CMake"}}) {
      for (const std::string& p : olderVersions(Join(sdk, {folder}), 2)) {
        Suggestion s;
        s.ID = "sdk:" + p;
        s.Label = title + " " + base::PathBase(p) + place;
        s.Detail = base::Format(
            "An older version (the newest %d stay). A project that needs it downloads it again on its next "
            "Android build.",
            2);
        if (auto st = Stat(p)) s.LastUsed = UnixMs(MTime(*st));
        cands.push_back(std::move(s));
      }
    }
    for (Suggestion& s : cands) {
      s.Group = "android-sdk";
      s.Bytes = sized(s.ID.substr(4), std::chrono::seconds(10));
      if (s.Bytes < kSdkMin) continue;
      if (busy) s.InUse = "An Android build or emulator is running";
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<Suggestion> StudioSuggestions(const Env& env) {
  const auto versions = studioVersions(env);
  std::string newestPreview, newestStable;
  for (const auto& [name, dirs] : versions) {
    std::string& n = name.find("Preview") != std::string::npos ? newestPreview : newestStable;
    if (n.empty() || VersionLess(n, name)) n = name;
  }
  const bool busy = runningSet(env).count("androidstudio") > 0;
  std::vector<Suggestion> out;
  for (const auto& [name, dirs] : versions) {
    if (name == newestPreview || name == newestStable) continue;
    Suggestion s;
    for (const std::string& d : dirs) s.Bytes += sized(d, std::chrono::seconds(5));
    s.LastUsed = newestFile(dirs);
    if (!Unused(env, s.LastUsed) || s.Bytes < kSdkMin) continue;
    const std::string text = base::HasPrefix(name, "AndroidStudioPreview")
                                 ? "Android Studio Preview " + name.substr(20)
                                 : "Android Studio " + name.substr(13);
    s.ID = "studio:" + name;
    s.Group = "android-sdk";
    s.Label = text + " leftovers";
    s.Detail = "Caches, logs and settings of an Android Studio version you've since updated from. The version you "
               "use keeps its own.";
    if (busy) s.InUse = "Android Studio is open";
    out.push_back(std::move(s));
  }
  bySizeDesc(out);
  return out;
}

base::Status WipeAVD(const Env& env, const std::string& dir) {
  std::vector<std::string> errs;
  for (const std::string& d : kAvdData) {
    const std::string p = Join(dir, {d});
    if (!LinkStat(p)) continue;
    if (auto st = Remove(env, AvdHomes(env), p); !st) errs.push_back(st.error().message());
  }
  if (!errs.empty()) return base::Fail(SummarizeErrs(errs));
  return base::Ok();
}

base::Status DeleteAVD(const Env& env, const std::string& dir) {
  const std::vector<std::string> own = ownImages(env, dir);
  if (auto st = Remove(env, AvdHomes(env), dir); !st) return st;
  std::string ini = dir.substr(0, dir.size() - 4) + ".ini";
  if (base::HasSuffix(dir, ".avd") && LinkStat(ini)) (void)Remove(env, AvdHomes(env), ini);
  std::vector<std::string> errs;
  for (const std::string& i : own)
    if (auto st = Remove(env, SdkRoots(env), i); !st) errs.push_back(st.error().message());
  if (!errs.empty()) return base::Fail(SummarizeErrs(errs));
  return base::Ok();
}

base::Status DeleteStudio(const Env& env, const std::string& name) {
  const auto versions = studioVersions(env);
  auto it = versions.find(name);
  if (it == versions.end()) return base::Ok();
  std::vector<std::string> errs;
  for (const std::string& d : it->second)
    if (auto st = Remove(env, studioParents(env), d); !st) errs.push_back(st.error().message());
  if (!errs.empty()) return base::Fail(SummarizeErrs(errs));
  return base::Ok();
}

}  // namespace quenlor::cleanup
