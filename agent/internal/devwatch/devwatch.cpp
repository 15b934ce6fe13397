#include "agent/internal/devwatch/devwatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <set>

#include "agent/internal/procalive/procalive.h"
#include "agent/internal/warmmetro/warmmetro.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::devwatch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxFiles = 20000;
constexpr int kMaxRestarts = 6;  // within kRestartWindow
constexpr auto kRestartWindow = 60s;

bool parentGone(const Options& o) { return o.parent > 0 && !procalive::Alive(o.parent); }

bool answers(const Options& o) {
  if (o.website) return warmmetro::Get(o.port, "/", 2s).has_value();
  return warmmetro::Running(o.port, 2s);
}

// Dev servers with their own reload channel to the page.
bool reloadsByItself(int port) {
  auto page = warmmetro::Get(port, "/", 3s);
  if (!page) return false;
  for (const char* mark : {"/@vite/client", "webpack-hmr", "webpack-dev-server", "livereload.js", "/_next/static/"}) {
    if (page->body.find(mark) != std::string::npos) return true;
  }
  return false;
}

base::Status buildBundle(const Options& o, const Printer& print) {
  print("[quenlor] building the app");
  const std::string q = "?platform=" + o.platform + "&dev=true&minify=false";
  std::string err;
  for (const char* entry : {"/index.bundle", "/.expo/.virtual-metro-entry.bundle"}) {
    auto r = warmmetro::Get(o.port, std::string(entry) + q, 10min);
    if (!r) {
      err = "the dev server didn't answer";
      break;
    }
    if (r->status == 200) {
      print("[quenlor] app built");
      return base::Ok();
    }
    err = "the dev server answered " + std::to_string(r->status);
    if (r->status != 404) break;
  }
  print("[quenlor] the app didn't build: " + err);
  return base::Fail(err);
}

void walk(const std::string& root, const std::string& rel, Snapshot& out) {
  static const std::set<std::string> skip = {"node_modules", ".git",  ".quenlor", "dist",     "build",
                                             ".next",        ".nuxt", ".svelte-kit", ".cache", "coverage",
                                             "__pycache__",  ".turbo", ".vite",   ".expo",    ".parcel-cache"};
  const std::string dir = rel.empty() ? root : base::JoinPath(root, rel);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (out.size() >= kMaxFiles) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(base::JoinPath(root, child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!skip.count(name)) walk(root, child, out);
    } else if (S_ISREG(st.st_mode)) {
      out[child] = {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    static_cast<int64_t>(st.st_size)};
    }
  }
  ::closedir(d);
}

std::vector<std::string> changedFiles(const Snapshot& a, const Snapshot& b) {
  std::vector<std::string> out;
  for (const auto& [k, v] : b) {
    auto it = a.find(k);
    if (it == a.end() || it->second != v) out.push_back(k);
  }
  for (const auto& [k, _] : a)
    if (!b.count(k)) out.push_back(k);
  return out;
}

// Sleeps in small steps; false when stop was raised or the parent ended.
bool pause(const base::Stop& stop, const Options& o, std::chrono::milliseconds d) {
  if (stop.WaitFor(d)) return false;
  return !parentGone(o);
}

void liveReload(const base::Stop& stop, const Printer& print, const Options& o, Snapshot last) {
  std::deque<Clock::time_point> restarts;
  while (pause(stop, o, 1s)) {
    Snapshot now = Snap(o.dir);
    if (now == last) continue;
    // Let the change settle: equal snapshots 300 ms apart.
    while (true) {
      if (!pause(stop, o, 300ms)) return;
      Snapshot again = Snap(o.dir);
      if (again == now) break;
      now = std::move(again);
    }
    const auto changed = changedFiles(last, now);
    last = std::move(now);
    const bool restart = (!o.is_static && NeedsRestart(changed)) || !answers(o);
    while (!restarts.empty() && Clock::now() - restarts.front() > kRestartWindow) restarts.pop_front();
    if (restart && static_cast<int>(restarts.size()) < kMaxRestarts) {
      restarts.push_back(Clock::now());
      print("[quenlor] website code changed: restarting it");
      int fd = ::open(o.restart_flag.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      const auto removed_by = Clock::now() + 15s;
      while (base::FileExists(o.restart_flag) && Clock::now() < removed_by) {
        if (!pause(stop, o, 200ms)) return;
      }
      const auto up_by = Clock::now() + 300s;
      while (!answers(o) && Clock::now() < up_by) {
        if (!pause(stop, o, 200ms)) return;
      }
      print("[quenlor] website changed: reloading the page");
      last = Snap(o.dir);  // what the restart itself wrote is not a change
    } else if (!restart) {
      print("[quenlor] website changed: reloading the page");
    }
  }
}

}  // namespace

Snapshot Snap(const std::string& dir) {
  Snapshot s;
  walk(dir, "", s);
  return s;
}

bool NeedsRestart(const std::vector<std::string>& changed) {
  static const std::set<std::string> page_only = {
      "html", "htm", "css", "scss", "sass", "less", "png", "jpg", "jpeg", "gif", "webp", "avif", "svg", "ico",
      "woff", "woff2", "ttf", "otf", "mp4", "webm", "mp3", "wav", "md", "txt", "map"};
  for (const auto& f : changed) {
    const std::string base = base::PathBase(f);
    auto dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? "" : base::ToLower(base.substr(dot + 1));
    if (!page_only.count(ext)) return true;
  }
  return false;
}

base::Status Watch(const base::Stop& stop, const Printer& print, const Options& o) {
  const auto deadline = Clock::now() + 15min;
  while (!answers(o)) {
    if (parentGone(o)) return base::Fail("the start script ended");
    if (Clock::now() >= deadline) return base::Fail("the dev server didn't answer within 15 minutes");
    if (stop.WaitFor(200ms)) return base::Ok();
  }
  // The folder as it is when the site is reported ready: every change after
  // the report counts.
  const bool live = o.website && o.live_reload && !o.restart_flag.empty() && !reloadsByItself(o.port);
  Snapshot first;
  if (live) first = Snap(o.dir);
  if (o.website) {
    print("[quenlor] Your website is ready on http://localhost:" + std::to_string(o.port));
  } else {
    print("[quenlor] dev server ready");
    if (o.platform == "ios" || o.platform == "android") {
      if (auto st = buildBundle(o, print); !st) return st;
    }
  }
  if (live) liveReload(stop, print, o, std::move(first));
  return base::Ok();
}

}  // namespace quenlor::devwatch
