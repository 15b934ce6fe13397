// herdr-core session management: sessions, version, kinds, start, stop and delete.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::herdr {

namespace {

constexpr Duration kServerCall{5000};
constexpr auto kVersionLimit = std::chrono::seconds(3);
constexpr size_t kMaxCoreName = 32;
constexpr size_t kMaxOutput = 120;

std::string cutOutput(std::string_view text) {
  text = base::TrimSpace(text);
  if (base::RuneCount(text) > kMaxOutput) return std::string(base::CutRunes(text, kMaxOutput - 1)) + "…";
  return std::string(text);
}

std::string cutLead(std::string_view text, std::string_view lead) {
  if (base::HasPrefix(text, lead)) text.remove_prefix(lead.size());
  return std::string(base::TrimSpace(text));
}

/// The runtime folders herdr-core's sockets are in (WatchCore may change them).
std::vector<std::string> runtimeDirs(const Watcher::State& w) {
  std::lock_guard lock(w.mu);
  return w.coreRuntime;
}

/// herdr-core's state folder.
std::string stateDir(const Watcher::State& w) {
  std::lock_guard lock(w.mu);
  return w.coreState;
}

/// The endpoint of a running session, when it runs.
std::optional<std::string> coreEndpoint(const Watcher::State& w, const std::string& name) {
  auto pipes = corePipes(runtimeDirs(w));
  auto it = pipes.find(name);
  if (it == pipes.end()) return std::nullopt;
  return it->second;
}

}  // namespace

base::Result<std::string> coreSessionName(const std::string& name) {
  if (name.empty()) return std::string("default");
  if (name.size() <= kMaxCoreName && validSessionName(name)) return name;
  return base::Fail("a session name is up to 32 letters, numbers, dots, dashes and underscores");
}

std::vector<Session> Watcher::CoreSessions() const {
  auto pipes = corePipes(runtimeDirs(*st_));
  const std::string state = stateDir(*st_);
  std::set<std::string> names{"default"};
  for (const auto& [name, endpoint] : pipes) names.insert(name);
  if (!state.empty()) {
    if (auto entries = base::ListNames(state)) {
      for (const auto& name : *entries) {
        if (validSessionName(name) && base::IsDir(base::JoinPath(state, name))) names.insert(name);
      }
    }
  }
  std::vector<Session> out;
  out.push_back({"default", pipes.contains("default")});
  for (const auto& name : names)
    if (name != "default") out.push_back({name, pipes.contains(name)});
  return out;
}

std::string CoreVersion(const base::Stop& stop) {
  auto bin = CoreBinary();
  if (!bin) return "";
  base::Command cmd;
  cmd.program = *bin;
  cmd.args = {"--version"};
  auto out = base::RunCapture(std::move(cmd), kVersionLimit, &stop);
  if (!out || !out->status.ok()) return "?";
  return cutLead(cutLead(base::TrimSpace(out->out), "herdr-core"), "hc");
}

std::vector<Kind> CoreKinds() {
  std::string path = base::Getenv("PATH");
  std::vector<Kind> kinds;
  for (const auto& key : kindKeys()) {
    if (key == "cursor") continue;
    kinds.push_back(Kind{key, KindName(key), base::LookPath(key, path).has_value(), ""});
  }
  std::stable_sort(kinds.begin(), kinds.end(), [](const Kind& a, const Kind& b) {
    if (a.Available != b.Available) return a.Available;
    return a.Name < b.Name;
  });
  return kinds;
}

base::Status Watcher::StartCoreSession(const base::Stop& stop, const std::string& name) {
  auto n = coreSessionName(name);
  if (!n) return base::Fail(n.error());
  if (coreEndpoint(*st_, *n)) return base::Ok();
  auto bin = CoreBinary();
  if (!bin) return base::Fail(bin.error());

  base::Command cmd;
  cmd.program = *bin;
  cmd.args = {"server", "start"};
  cmd.env = base::EnvironWith({{"HC_SESSION", *n}});
  cmd.dir = base::Getenv("HOME");
  cmd.new_group = true;
  base::CaptureOptions opts;
  opts.stop = &stop;
  opts.merge_stderr = true;
  // The server it leaves running may hold the output open: the run is over
  // when the program itself has ended.
  opts.until_exit = true;
  auto run = base::RunCapture(std::move(cmd), opts);
  bool failed = !run || !run->status.ok();
  std::string output = run ? cutOutput(run->out) : std::string();

  const bool up = base::Retry(kStartLook, stop, [&] {
    auto endpoint = coreEndpoint(*st_, *n);
    return endpoint && coreCallDeadline(stop, *endpoint, "server.status", json::object(), kServerCall, false);
  });
  if (up) {
    rescan(*st_);
    return base::Ok();
  }
  if (stop.Raised()) return base::Fail(canceled());
  if (failed && !output.empty()) return base::Fail("herdr-core didn't start: " + output);
  return base::Fail("herdr-core didn't start");
}

base::Status Watcher::StopCoreSession(const base::Stop& stop, const std::string& name) {
  auto n = coreSessionName(name);
  if (!n) return base::Fail(n.error());
  auto endpoint = coreEndpoint(*st_, *n);
  if (!endpoint) return base::Ok();
  auto stopped = coreCallDeadline(stop, *endpoint, "server.stop", json::object(), kServerCall, false);
  if (!stopped) {
    const base::Error& err = stopped.error();
    // The server may close before it answers; a socket nobody listens on
    // any more (the server went meanwhile, or crashed) is stopped too.
    bool gone = err.Is(kEOFKind) || err.Is(kNotRunningKind) || err.Is(kNoAnswerKind);
    if (!gone) return base::Fail(err);
  }
  const bool gone = base::Retry(kStopLook, stop, [&] { return !coreEndpoint(*st_, *n); });
  if (!gone && stop.Raised()) return base::Fail(canceled());
  rescan(*st_);
  return base::Ok();
}

base::Status Watcher::DeleteCoreSession(const base::Stop& stop, const std::string& name) {
  if (name.empty() || name == "default") return base::Fail("the default session can't be deleted");
  auto n = coreSessionName(name);
  if (!n) return base::Fail(n.error());
  if (auto st = StopCoreSession(stop, *n); !st) return st;
  if (coreEndpoint(*st_, *n)) return base::Fail("herdr-core is still running in that session");
  const std::string state = stateDir(*st_);
  if (state.empty() || !base::IsDir(state)) return base::Ok();
  std::string folder = base::JoinPath(state, *n);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return base::Fail(base::Error("remove " + folder + ": " + ec.message()));
  return base::Ok();
}

}  // namespace quenlor::herdr
