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
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::gitsync {

namespace {

std::string refusalKey(std::string_view device, std::string_view project) {
  return std::string(device) + "|" + std::string(project);
}

}  // namespace

std::string refuseNoProject(std::string_view path) {
  return "no git project at " + std::string(path) + " on this computer";
}

std::string refuseNoBranch(std::string_view branch, std::string_view path) {
  return "this computer has no branch " + std::string(branch) + " in " + std::string(path);
}

std::chrono::steady_clock::time_point ComputerMemory::time() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void ComputerMemory::noteComputerNames(const std::vector<computer>& list) {
  std::lock_guard lk(namesMu_);
  for (const auto& c : list)
    if (!c.ID.empty() && !c.Name.empty()) names_[c.ID] = c.Name;
}

std::string ComputerMemory::sourceName(std::string_view source) const {
  if (base::HasPrefix(source, "remote:")) return "the online copy (" + std::string(source.substr(7)) + ")";
  std::lock_guard lk(namesMu_);
  if (auto it = names_.find(source); it != names_.end()) return it->second;
  return "another of your computers";
}

void ComputerMemory::noteRefusal(std::string_view device, std::string_view project, const base::Error& err) {
  const std::string& text = err.message();
  bool refusal = false;
  for (std::string_view r : {kRefusalExpectedInit, kRefusalNoProject, kRefusalAutoSyncOff, kRefusalNoBranch,
                             kRefusalNothingToPull})
    if (text.find(r) != std::string::npos) refusal = true;
  if (!refusal) return;
  std::lock_guard lk(refusalsMu_);
  refusals_[refusalKey(device, project)] = time();
}

bool ComputerMemory::refusedRecently(std::string_view device, std::string_view project) const {
  std::lock_guard lk(refusalsMu_);
  auto it = refusals_.find(refusalKey(device, project));
  return it != refusals_.end() && time() - it->second < kRefusalFor;
}

bool ComputerMemory::noteClash(std::string_view project, std::string_view other_tip) {
  std::lock_guard lk(clashMu_);
  auto it = clashPushed_.find(project);
  if (it != clashPushed_.end() && it->second == other_tip) return false;
  clashPushed_[std::string(project)] = std::string(other_tip);
  return true;
}

void ComputerMemory::forgetClash(std::string_view project) {
  std::lock_guard lk(clashMu_);
  clashPushed_.erase(std::string(project));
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
                     "/sync-clash?project=" + base::QueryEscape(rel) + "&from=" + base::QueryEscape(from);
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
  nlohmann::json j = base::ParseJSON(resp->body).value_or(nullptr);
  if (!j.is_object()) return base::Fail("computer list: the answer is not a JSON object");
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
  computers_.noteComputerNames(all);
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
    s.FromName = computers_.sourceName(source);
    s.Commits = ahead;
    (void)autosync::SetStatus(dir, rel, s);
  } else if (outcome == "updated" || outcome == "up-to-date") {
    (void)autosync::SetStatus(dir, rel, std::nullopt);
    computers_.forgetClash(rel);
  }
}

void Service::pushSyncClash(std::string_view rel, std::string_view source, std::string_view other_tip) {
  if (!deps_.Push || deps_.DeviceID.empty()) return;
  if (!computers_.noteClash(rel, other_tip)) return;
  const std::string from = computers_.sourceName(source);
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
