#include "agent/internal/devwatch/devwatch.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "agent/internal/devwatch/live_reload.h"
#include "agent/internal/loophttp/loophttp.h"
#include "agent/internal/devwatch/probes.h"
#include "agent/internal/devwatch/snapshot.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"
#include "pkg/base/utf8.h"

namespace quenlor::devwatch {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxBuildError = 300;  // bytes of the build error's line

milliseconds left(Clock::time_point deadline) {
  return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

// The app's bundle, built once now so that the phone's first launch gets it
// at once. The failure of a build is the watch's error.
base::Status buildApp(const base::Stop& stop, const Printer& print, const Options& o, const Timing& t,
                      Clock::time_point deadline) {
  auto manifest = loophttp::Fetch({.port = o.port,
                         .target = "/",
                         .headers = {{"expo-platform", o.platform}},
                         .timeout = std::min(milliseconds(30000), left(deadline)),
                         .max_body = 1 << 20},
                        stop);
  if (!manifest || manifest->status != 200) return base::Ok();  // no manifest: nothing to build
  auto url = PhoneBundleURL(manifest->body, o.port, o.platform);
  if (!url || url->empty()) return base::Ok();
  auto parts = base::ParseURL(*url);
  if (!parts) return base::Ok();
  std::string target = parts->path.empty() ? "/" : parts->path;
  if (parts->has_query) target += "?" + parts->query;

  print("[quenlor] building the app");
  const auto build_by = std::min(deadline, Clock::now() + t.max_build);
  auto built = loophttp::Fetch(
      {.port = o.port, .target = target, .timeout = left(build_by), .max_body = 64 * 1024, .skip_ok_body = true},
      stop);
  if (!built) return base::Ok();
  if (built->status == 200) {
    print("[quenlor] app built");
    return base::Ok();
  }
  const std::string message = BuildError(built->body);
  print("[quenlor] the app didn't build: " + message);
  return base::Fail(message);
}

}  // namespace

base::Status Watch(const base::Stop& stop, const Printer& print, const Options& o, const Timing& t) {
  const Parent parent(o.parent);
  const auto deadline = Clock::now() + t.max_wait;
  while (true) {
    const milliseconds probe = std::min(kQuick, left(deadline));
    if (o.website ? Answers(stop, o.port, probe) : PackagerUp(stop, o.port, probe)) break;
    if (parent.Gone()) return base::Fail(base::Error("the start script ended").WithKind(std::string(kParentEnded)));
    const auto rest = deadline - Clock::now();
    if (rest <= Clock::duration::zero()) {
      return base::Fail(base::Error("the dev server wasn't ready within " + base::FormatDuration(t.max_wait))
                            .WithKind(std::string(kNotReady)));
    }
    if (stop.WaitFor(std::min<Clock::duration>(t.poll_every, rest))) {
      return base::Fail(base::Error("stopped before the dev server was ready").WithKind(std::string(kStopped)));
    }
  }
  if (o.website) {
    // The baseline is the folder as it is when the site is reported ready,
    // so that a save right after the report counts as a change.
    Snapshot baseline;
    if (o.live_reload) TakeSnapshot(o.dir.empty() ? "." : o.dir, baseline);
    print("[quenlor] Your website is ready on http://localhost:" + std::to_string(o.port));
    if (o.live_reload && !SelfReloads(stop, o.port) && baseline.complete()) {
      LiveReload(stop, print, o, t, parent, std::move(baseline));
    }
    return base::Ok();
  }
  print("[quenlor] dev server ready");
  if (o.platform != "ios" && o.platform != "android") return base::Ok();
  return buildApp(stop, print, o, t, deadline);
}

std::string BuildError(std::string_view body) {
  std::string msg(base::TrimSpace(body));
  if (auto j = base::ParseJSON(body); j && j->is_object()) {
    if (auto m = base::GetString(*j, "message"); m && !m->empty()) msg = *m;
  }
  static const RE2 colour("\x1b\\[[0-9;]*[A-Za-z]");
  RE2::GlobalReplace(&msg, colour, "");
  msg = std::string(base::TrimSpace(msg));
  msg = std::string(base::TrimSpace(msg.substr(0, msg.find('\n'))));
  msg = base::RepairUTF8(msg);
  if (msg.size() > kMaxBuildError) msg = std::string(base::TruncateUTF8(msg, kMaxBuildError)) + "…";
  if (msg.empty()) return "the dev server couldn't build the app";
  return msg;
}

base::Result<std::string> PhoneBundleURL(std::string_view manifest, int port, const std::string& platform) {
  auto j = base::ParseJSON(manifest);
  if (!j) return base::Fail(j.error().Wrap("manifest"));
  std::string asset;
  if (j->is_object()) {
    if (const auto* launch = base::GetMember(*j, "launchAsset"); launch && launch->is_object()) {
      asset = base::GetString(*launch, "url").value_or("");
    }
  }
  if (asset.empty()) return std::string();
  auto u = base::ParseURL(asset);
  if (!u) return base::Fail(u.error().Wrap("manifest: launch asset"));
  u->scheme = "http";
  u->has_authority = true;
  u->authority = "127.0.0.1:" + std::to_string(port);
  // Parameters by name, each with its values in order; platform and lazy
  // replace any of the same name.
  std::map<std::string, std::vector<std::string>> params;
  for (const std::string& pair : base::Split(u->query, '&')) {
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    const size_t eq = pair.find('=');
    params[base::FormDecode(pair.substr(0, eq))].push_back(
        eq == std::string::npos ? std::string() : base::FormDecode(pair.substr(eq + 1)));
  }
  params["platform"] = {platform};
  params["lazy"] = {"false"};
  std::string query;
  for (const auto& [name, values] : params) {
    for (const auto& v : values) {
      if (!query.empty()) query += '&';
      query += base::QueryEscape(name) + "=" + base::QueryEscape(v);
    }
  }
  u->has_query = true;
  u->query = query;
  return u->String();
}

}  // namespace quenlor::devwatch
