// The computer list, the refusal memory, the sync status and clash notice,
// and the guard of background tasks.
#include "agent/internal/gitsync/computers.h"

#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/internal/autosync/autosync.h"
#include "agent/internal/gitsync/service.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::gitsync {

namespace {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Memory {
  std::mutex namesMu;
  std::map<std::string, std::string, std::less<>> names;
  std::mutex refusalsMu;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> refusals;
  Clock now;
  std::mutex clashMu;
  std::map<std::string, std::string, std::less<>> clashPushed;
  std::chrono::steady_clock::time_point time() { return now ? now() : std::chrono::steady_clock::now(); }
};

Memory& memory() {
  static Memory* m = new Memory();  // lives as long as the process; tasks may use it at exit
  return *m;
}

std::string refusalKey(std::string_view device, std::string_view project) {
  return std::string(device) + "|" + std::string(project);
}

/// Percent-encoding of a URL query component, a space written as "+".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ')
      out += '+';
    else
      out += base::PercentEncode(std::string_view(&c, 1));
  }
  return out;
}

}  // namespace

std::string refuseNoProject(std::string_view path) {
  return "no git project at " + std::string(path) + " on this computer";
}

std::string refuseNoBranch(std::string_view branch, std::string_view path) {
  return "this computer has no branch " + std::string(branch) + " in " + std::string(path);
}

void noteComputerNames(const std::vector<computer>& list) {
  Memory& m = memory();
  std::lock_guard lk(m.namesMu);
  for (const auto& c : list)
    if (!c.ID.empty() && !c.Name.empty()) m.names[c.ID] = c.Name;
}

std::string sourceName(std::string_view source) {
  if (base::HasPrefix(source, "remote:")) return "the online copy (" + std::string(source.substr(7)) + ")";
  Memory& m = memory();
  std::lock_guard lk(m.namesMu);
  if (auto it = m.names.find(source); it != m.names.end()) return it->second;
  return "another of your computers";
}

void noteRefusal(std::string_view device, std::string_view project, const base::Error& err) {
  const std::string& text = err.message();
  bool refusal = false;
  for (std::string_view r : {kRefusalExpectedInit, kRefusalNoProject, kRefusalAutoSyncOff, kRefusalNoBranch,
                             kRefusalNothingToPull})
    if (text.find(r) != std::string::npos) refusal = true;
  if (!refusal) return;
  Memory& m = memory();
  std::lock_guard lk(m.refusalsMu);
  m.refusals[refusalKey(device, project)] = m.time();
}

bool refusedRecently(std::string_view device, std::string_view project) {
  Memory& m = memory();
  std::lock_guard lk(m.refusalsMu);
  auto it = m.refusals.find(refusalKey(device, project));
  return it != m.refusals.end() && m.time() - it->second < kRefusalFor;
}

void setRefusalClock(Clock now) {
  Memory& m = memory();
  std::lock_guard lk(m.refusalsMu);
  m.now = std::move(now);
}

void resetSyncMemory() {
  Memory& m = memory();
  {
    std::lock_guard lk(m.namesMu);
    m.names.clear();
  }
  {
    std::lock_guard lk(m.refusalsMu);
    m.refusals.clear();
  }
  std::lock_guard lk(m.clashMu);
  m.clashPushed.clear();
}

std::tuple<std::string, std::string, std::string> syncClashPush(std::string_view device_id, std::string_view rel,
                                                                std::string_view from) {
  std::string p(rel);
  for (char& c : p)
    if (c == '\\') c = '/';
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string name = p;
  if (auto slash = p.rfind('/'); slash != std::string::npos) name = p.substr(slash + 1);
  if (name.empty()) name = ".";
  std::string title = name + " changed on two computers";
  std::string body = "This computer and " + std::string(from) + " both saved changes. Tap to bring them together.";
  std::string link = "quenlor://device/" + httpc::EscapePathSegment(device_id) +
                     "/sync-clash?project=" + queryEscape(rel) + "&from=" + queryEscape(from);
  return {std::move(title), std::move(body), std::move(link)};
}

void recoverLog(const base::Logger& log, std::string_view what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log.Error("panic in " + std::string(what), {{"panic", std::string(e.what())}});
  } catch (...) {
    log.Error("panic in " + std::string(what), {{"panic", std::string("unknown failure")}});
  }
}

base::Result<std::vector<computer>> Service::otherComputers(const base::Stop& ctx) {
  if (deps_.APIURL.empty() || deps_.DeviceToken.empty()) return base::Fail("not signed in");
  std::string base = deps_.APIURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpc::Request req;
  req.url = base + "/v1/agent/computers";
  req.headers = {{"Authorization", "Bearer " + deps_.DeviceToken}};
  req.timeout = kComputerListWait;
  req.stop = &ctx;
  static const httpc::Client client;
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 404) return base::Fail("server too old for computer lists");
  if (resp->status != 200) return base::Fail("computer list: HTTP " + std::to_string(resp->status));
  nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("computer list: the answer is not a JSON object");
  std::vector<computer> all;
  try {
    for (const auto& e : j.value("computers", nlohmann::json::array())) {
      computer c;
      c.ID = e.value("device_id", "");
      c.Name = e.value("name", "");
      c.Online = e.value("online", false);
      all.push_back(std::move(c));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string("computer list: ") + e.what());
  }
  noteComputerNames(all);
  std::vector<computer> out;
  for (auto& c : all)
    if (c.Online && !c.ID.empty() && c.ID != deps_.DeviceID) out.push_back(std::move(c));
  return out;
}

bool Service::AutoSyncEnabled(std::string_view project) {
  const std::string dir = configDir();
  return !dir.empty() && autosync::Enabled(dir, project);
}

void Service::recordSyncStatus(std::string_view rel, std::string_view repo_abs, std::string_view outcome,
                               std::string_view source, int ahead) {
  const std::string dir = configDir();
  if (dir.empty()) return;
  if (outcome == "clash" || outcome == "diverged" || outcome == "no-space") {
    autosync::Status s;
    s.Outcome = std::string(outcome);
    s.Repo = std::string(repo_abs);
    s.From = std::string(source);
    s.FromName = sourceName(source);
    s.Commits = ahead;
    (void)autosync::SetStatus(dir, rel, s);
  } else if (outcome == "updated" || outcome == "up-to-date") {
    (void)autosync::SetStatus(dir, rel, std::nullopt);
    Memory& m = memory();
    std::lock_guard lk(m.clashMu);
    m.clashPushed.erase(std::string(rel));
  }
}

void Service::pushSyncClash(std::string_view rel, std::string_view source, std::string_view other_tip) {
  if (!deps_.Push || deps_.DeviceID.empty()) return;
  {
    Memory& m = memory();
    std::lock_guard lk(m.clashMu);
    auto it = m.clashPushed.find(rel);
    if (it != m.clashPushed.end() && it->second == other_tip) return;
    m.clashPushed[std::string(rel)] = std::string(other_tip);
  }
  const std::string from = sourceName(source);
  auto [title, body, link] = syncClashPush(deps_.DeviceID, rel, from);
  log_.Info("sync: telling the phone both computers saved changes",
            {{"project", std::string(rel)}, {"from", std::string(source)}});
  try {
    std::thread([push = deps_.Push, log = log_, title, body, link, key = "sync-clash:" + std::string(rel)] {
      base::SetThreadName("sync.notice");
      recoverLog(log, "sync clash notice", [&] { push(title, body, link, key); });
    }).detach();
  } catch (const std::system_error&) {
    log_.Warn("sync: could not send the clash notice");
  }
}

}  // namespace quenlor::gitsync
