#include "agent/internal/devwatch/live_reload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>

#include "agent/internal/loophttp/loophttp.h"
#include "agent/internal/devwatch/quiet_hint.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::devwatch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRestarts = 6;  // within Timing::restart_window

constexpr const char* kReloadLine = "[quenlor] website changed: reloading the page";

// Signs, in lower case, that a page comes from a dev server that reloads it
// by itself (Vite, Next, Nuxt, webpack, Parcel, Expo web, SvelteKit, ...).
constexpr std::array<std::string_view, 22> kSelfReloadSigns = {
    "/@vite/client", "/@react-refresh", "/_next/",     "__next_data__", "/_nuxt/",     "__nuxt",
    "webpack-dev-server", "__webpack_hmr", "hot-update", "sockjs-node", "ng-cli-ws",   "livereload",
    "browser-sync",  "/__parcel",       "__parcel",    "platform=web",  "/_expo/",     "__sveltekit",
    "/__gatsby",     "turbopack",       "/__vite",     "hmr"};

// Creates the restart flag empty and owner-only; a link in its place is not
// followed.
bool raiseFlag(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Waits in steps of `every` while keep() holds, for at most `most`. False
// when stop was raised.
template <typename Keep>
bool waitWhile(const base::Stop& stop, std::chrono::milliseconds every, std::chrono::milliseconds most, Keep keep) {
  const auto until = Clock::now() + most;
  while (keep()) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    if (stop.WaitFor(std::min<Clock::duration>(every, left))) return false;
  }
  return !stop.Raised();
}

}  // namespace

bool SelfReloads(const base::Stop& stop, int port) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto r = loophttp::Fetch({.host = host,
                    .port = port,
                    .target = "/",
                    .headers = {{"Accept", "text/html"}},
                    .timeout = std::chrono::seconds(5),
                    .max_body = 512 * 1024},
                   stop);
    if (!r) continue;
    const std::string page = base::ToLower(r->body);
    return std::any_of(kSelfReloadSigns.begin(), kSelfReloadSigns.end(),
                       [&](std::string_view sign) { return page.find(sign) != std::string::npos; });
  }
  return false;
}

void LiveReload(const base::Stop& stop, const Printer& print, const Options& o, const Timing& t,
                const Parent& parent, Snapshot baseline) {
  const std::string dir = o.dir.empty() ? "." : o.dir;
  std::deque<Clock::time_point> restarts;
  Snapshot now, next;
  // While the kernel reports nothing in the folder, a walk would only find
  // the baseline again: the scan skips it.
  QuietHint hint(dir, t.quiet_walk_every);
  std::vector<std::string> folders;
  auto take = [&](Snapshot& s) {
    hint.Walking();
    TakeSnapshot(dir, s, &folders);
    hint.Walked(folders, s.complete());
  };
  take(now);  // the hint's watches; the baseline stays the caller's
  while (true) {
    if (stop.WaitFor(t.scan_every) || parent.Gone()) return;
    if (hint.Quiet()) continue;
    take(now);
    Change kind = Diff(baseline, now, o.is_static);
    if (kind == Change::kNone) {
      std::swap(baseline, now);
      continue;
    }
    // Saving several files takes a moment: announce once, for the largest kind.
    while (true) {
      if (stop.WaitFor(t.settle)) return;
      if (hint.Quiet()) break;  // a walk would find `now` again
      take(next);
      if (Diff(now, next, o.is_static) == Change::kNone) break;
      kind = std::max(kind, Diff(baseline, next, o.is_static));
      std::swap(now, next);
    }
    const bool up = Answers(stop, o.port);
    if (kind == Change::kPage && up) {
      print(kReloadLine);
      std::swap(baseline, now);
      continue;
    }
    if (o.restart_flag.empty()) {
      std::swap(baseline, now);
      if (up) print(kReloadLine);
      continue;
    }
    const auto at = Clock::now();
    while (!restarts.empty() && at - restarts.front() >= t.restart_window) restarts.pop_front();
    if (restarts.size() >= kMaxRestarts) {
      std::swap(baseline, now);
      continue;
    }
    restarts.push_back(at);
    print("[quenlor] website code changed: restarting it");
    if (!raiseFlag(o.restart_flag)) {
      std::swap(baseline, now);
      continue;
    }
    // The start script removes the flag when it restarts the dev command.
    if (!waitWhile(stop, t.poll_every, t.flag_wait, [&] { return base::FileExists(o.restart_flag); })) return;
    // The fresh baseline is taken before the reload line, so that what the
    // restart itself wrote is no change of the site while a save made right
    // after the line is one.
    bool gone = false, fresh = false;
    const bool live = waitWhile(stop, t.poll_every, t.restart_wait, [&] {
      if (parent.Gone()) {
        gone = true;
        return false;
      }
      if (!Answers(stop, o.port)) return true;
      take(baseline);
      fresh = true;
      print(kReloadLine);
      return false;
    });
    if (gone || !live) return;
    if (!fresh) take(baseline);
  }
}

}  // namespace quenlor::devwatch
