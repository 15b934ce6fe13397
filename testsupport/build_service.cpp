#include "testsupport/build_service.h"

#include <algorithm>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {

namespace {

using Reply = StandIn::Reply;

Reply JSONReply(int status, const nlohmann::ordered_json& j) { return Reply::JSON(status, base::EncodeJSON(j)); }

Reply ErrorReply(int status, const std::string& msg) { return JSONReply(status, {{"error", msg}}); }

// The value of key in a query ("" when absent), form-decoded.
std::string QueryValue(const std::string& query, std::string_view key) {
  for (const auto& part : base::Split(query, '&')) {
    size_t eq = part.find('=');
    if (base::FormDecode(part.substr(0, eq)) != key) continue;
    return eq == std::string::npos ? "" : base::FormDecode(part.substr(eq + 1));
  }
  return "";
}

std::string Str(const nlohmann::json& j, std::string_view key) { return base::GetString(j, key).value_or(""); }

std::vector<BuildService::Step> DefaultScript() {
  return {{"queued", "Waiting for a Mac\n"}, {"building", "Building the app\n"}, {"done", "Build finished\n"}};
}

}  // namespace

BuildService::BuildService() : BuildService(Options{}) {}

BuildService::BuildService(Options options) : options_(std::move(options)), script_(DefaultScript()) {
  server_.LimitBodies("PUT", "/uploads/*", options_.keepUploads, false);
  server_.LimitBodies("PUT", "/install-uploads/*", options_.keepUploads, false);
  server_.Route("GET", "/v1/builds", [this](const StandIn::Request& r) {
    return Authorized(r, [this] {
      std::lock_guard lock(mu_);
      if (availStatus_ != 200) return ErrorReply(availStatus_, "unavailable");
      return JSONReply(200, {{"available", available_}, {"minutes_left", minutesLeft_}});
    });
  });
  server_.Route("POST", "/v1/builds", [this](const StandIn::Request& r) {
    return Authorized(r, [&] { return NewBuild(r); });
  });
  server_.Route("*", "/v1/builds/*", [this](const StandIn::Request& r) {
    return Authorized(r, [&] { return BuildRoute(r); });
  });
  server_.Route("PUT", "/uploads/*", [this](const StandIn::Request& r) { return Upload(r); });
  server_.Route("GET", "/v1/iphones", [this](const StandIn::Request& r) {
    return Authorized(r, [this] {
      std::lock_guard lock(mu_);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& p : iphones_) list.push_back({{"udid", p.udid}, {"name", p.name}, {"product", p.product}});
      return JSONReply(200, {{"iphones", list}});
    });
  });
  server_.Route("POST", "/v1/iphones/add-link", [this](const StandIn::Request& r) {
    return Authorized(r, [this] {
      std::lock_guard lock(mu_);
      return JSONReply(200, {{"page", addPage_.empty() ? URL() + "/add-iphone/abc" : addPage_}});
    });
  });
  server_.Route("POST", "/v1/installs", [this](const StandIn::Request& r) {
    return Authorized(r, [&] { return NewInstall(r); });
  });
  server_.Route("*", "/v1/installs/*", [this](const StandIn::Request& r) {
    return Authorized(r, [&] { return InstallRoute(r); });
  });
  server_.Route("PUT", "/install-uploads/*", [this](const StandIn::Request& r) { return InstallUpload(r); });
}

BuildService::~BuildService() { server_.Stop(); }

Reply BuildService::Authorized(const StandIn::Request& req, const std::function<Reply()>& fn) {
  if (req.Header("Authorization") != "Bearer " + options_.token) return ErrorReply(401, "not signed in");
  return fn();
}

void BuildService::SetAvailability(bool available, int32_t minutes_left, int status) {
  std::lock_guard lock(mu_);
  available_ = available;
  minutesLeft_ = minutes_left;
  availStatus_ = status;
}

void BuildService::RefuseBuilds(int status, std::string message) {
  std::lock_guard lock(mu_);
  refuseStatus_ = status;
  refuseMessage_ = std::move(message);
}

void BuildService::AddInstallBuild(const std::string& bundle_id) {
  std::lock_guard lock(mu_);
  installBuilds_.insert(bundle_id);
}

void BuildService::SetScript(std::vector<Step> steps) {
  std::lock_guard lock(mu_);
  script_ = std::move(steps);
}

void BuildService::Script(const std::string& id, std::vector<Step> steps) {
  std::lock_guard lock(mu_);
  auto it = builds_.find(id);
  if (it == builds_.end()) return;
  it->second.steps = std::move(steps);
  it->second.held.reset();
}

void BuildService::Advance(const std::string& id, Step step) {
  {
    std::lock_guard lock(mu_);
    auto it = builds_.find(id);
    if (it == builds_.end()) return;
    it->second.b.log += step.log;
    step.log.clear();
    it->second.held = std::move(step);
    it->second.steps.clear();
  }
  Changed();
}

void BuildService::OnTestFlightDone(std::function<void(const Build&)> fn) {
  std::lock_guard lock(mu_);
  onDone_ = std::move(fn);
}

void BuildService::SetIPhones(std::vector<IPhone> phones) {
  std::lock_guard lock(mu_);
  iphones_ = std::move(phones);
}

void BuildService::SetAddIPhonePage(std::string page) {
  std::lock_guard lock(mu_);
  addPage_ = std::move(page);
}

void BuildService::SetInstallReady(std::string url, std::string expires, std::string page) {
  std::lock_guard lock(mu_);
  readyURL_ = std::move(url);
  readyExpires_ = std::move(expires);
  readyPage_ = std::move(page);
  readyFixed_ = true;
}

std::vector<BuildService::Build> BuildService::Builds() const {
  std::lock_guard lock(mu_);
  std::vector<Build> out;
  for (const auto& id : order_) out.push_back(builds_.at(id).b);
  return out;
}

std::optional<BuildService::Build> BuildService::FindBuild(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = builds_.find(id);
  if (it == builds_.end()) return std::nullopt;
  return it->second.b;
}

std::vector<BuildService::Install> BuildService::Installs() const {
  std::lock_guard lock(mu_);
  return installs_;
}

bool BuildService::WaitBuilds(const std::function<bool(const std::vector<Build>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    std::vector<Build> list;
    for (const auto& id : order_) list.push_back(builds_.at(id).b);
    if (pred(list)) return true;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      list.clear();
      for (const auto& id : order_) list.push_back(builds_.at(id).b);
      return pred(list);
    }
  }
}

void BuildService::Changed() { cv_.notify_all(); }

Reply BuildService::NewBuild(const StandIn::Request& req) {
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object()) return ErrorReply(400, "the request isn't JSON");
  Build b;
  b.body = req.body;
  b.project = Str(*body, "project");
  b.vmScript = Str(*body, "vm_script");
  b.resign = base::GetBool(*body, "resign").value_or(false);
  if (const auto* key = base::GetMember(*body, "key")) {
    b.keyID = Str(*key, "key_id");
    b.issuerID = Str(*key, "issuer_id");
    b.p8 = Str(*key, "p8");
  }
  if (const auto* spec = base::GetMember(*body, "spec")) {
    b.subdir = Str(*spec, "subdir");
    b.teamID = Str(*spec, "team_id");
    b.buildNumber = Str(*spec, "build_number");
    b.bundleID = Str(*spec, "bundle_id");
    b.delivery = Str(*spec, "delivery");
    b.upload = base::GetBool(*spec, "upload").value_or(false);
  }
  std::string id, url;
  {
    std::lock_guard lock(mu_);
    if (refuseStatus_) return ErrorReply(refuseStatus_, refuseMessage_);
    if (b.resign && !installBuilds_.count(b.bundleID)) return ErrorReply(404, "no install build to sign again");
    id = "bld-" + std::to_string(nextID_++);
    b.id = id;
    url = URL() + "/uploads/" + id;
    BuildState st;
    st.b = std::move(b);
    st.steps = script_;
    builds_[id] = std::move(st);
    order_.push_back(id);
  }
  Changed();
  return JSONReply(200, {{"id", id}, {"upload_url", url}});
}

Reply BuildService::Upload(const StandIn::Request& req) {
  std::string id = req.path.substr(std::string("/uploads/").size());
  std::string path = dir_.Write("archives/" + id + ".tar.gz", req.body);
  {
    std::lock_guard lock(mu_);
    auto it = builds_.find(id);
    if (it == builds_.end()) return ErrorReply(404, "no such build");
    Build& b = it->second.b;
    b.uploaded = true;
    b.uploadSize = req.bodySize;
    b.uploadContentType = req.Header("Content-Type");
    b.uploadHadAuthorization = !req.Header("Authorization").empty();
    b.archivePath = path;
  }
  Changed();
  return Reply(200, "");
}

Reply BuildService::BuildRoute(const StandIn::Request& req) {
  std::string rest = req.path.substr(std::string("/v1/builds/").size());
  size_t slash = rest.find('/');
  std::string id = rest.substr(0, slash);
  std::string what = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (req.method == "GET" && what.empty()) return Status(id, req);
  if (req.method != "POST" || (what != "queue" && what != "cancel")) return ErrorReply(404, "not found");
  {
    std::lock_guard lock(mu_);
    auto it = builds_.find(id);
    if (it == builds_.end()) return ErrorReply(404, "no such build");
    if (what == "queue") {
      it->second.b.queued = true;
    } else {
      it->second.b.canceled = true;
      it->second.held = Step{"canceled", "Stopped.\n"};
      it->second.b.log += "Stopped.\n";
      it->second.held->log.clear();
      it->second.steps.clear();
    }
  }
  Changed();
  return JSONReply(200, {{"ok", true}});
}

Reply BuildService::Status(const std::string& id, const StandIn::Request& req) {
  int64_t from = 0;
  try {
    std::string v = QueryValue(req.query, "log_from");
    if (!v.empty()) from = std::stoll(v);
  } catch (...) {
    return ErrorReply(400, "bad log_from");
  }
  nlohmann::ordered_json j;
  std::function<void(const Build&)> hook;
  Build done;
  {
    std::lock_guard lock(mu_);
    auto it = builds_.find(id);
    if (it == builds_.end()) return ErrorReply(404, "no such build");
    BuildState& st = it->second;
    Step step;
    if (st.held) {
      step = *st.held;
    } else if (!st.steps.empty()) {
      step = st.steps.front();
      st.b.log += step.log;
      if (st.steps.size() > 1) st.steps.erase(st.steps.begin());
      else st.steps.front().log.clear();
    } else {
      step.status = "queued";
    }
    st.b.status = step.status;
    st.b.statusRequests++;
    const std::string& log = st.b.log;
    if (from < 0 || static_cast<uint64_t>(from) > log.size()) from = static_cast<int64_t>(log.size());
    j["status"] = step.status;
    j["stage"] = step.stage;
    j["log"] = log.substr(static_cast<size_t>(from));
    j["log_next"] = static_cast<int64_t>(log.size());
    if (!step.error.empty()) j["error"] = step.error;
    if (step.status == "done" && st.b.adhoc()) {
      j["install_url"] = step.installURL.value_or(URL() + "/install/" + id);
      j["install_expires"] = step.installExpires.value_or("2027-01-07T00:00:00Z");
      j["install_page"] = step.installPage.value_or(URL() + "/install-page/" + id);
      installBuilds_.insert(st.b.bundleID);
    }
    if (step.status == "done" && !st.b.adhoc() && !st.hookCalled) {
      st.hookCalled = true;
      hook = onDone_;
      done = st.b;
    }
  }
  Changed();
  if (hook) hook(done);
  return JSONReply(200, j);
}

Reply BuildService::NewInstall(const StandIn::Request& req) {
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object()) return ErrorReply(400, "the request isn't JSON");
  Install in;
  in.body = req.body;
  in.bundleID = Str(*body, "bundle_id");
  in.version = Str(*body, "version");
  in.buildNumber = Str(*body, "build_number");
  in.title = Str(*body, "title");
  in.size = base::GetInt(*body, "size").value_or(0);
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = "inst-" + std::to_string(nextID_++);
    in.id = id;
    installs_.push_back(in);
  }
  Changed();
  return JSONReply(200, {{"id", id}, {"upload_url", URL() + "/install-uploads/" + id}});
}

Reply BuildService::InstallUpload(const StandIn::Request& req) {
  std::string id = req.path.substr(std::string("/install-uploads/").size());
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(installs_.begin(), installs_.end(), [&](const Install& i) { return i.id == id; });
    if (it == installs_.end()) return ErrorReply(404, "no such install");
    it->uploaded = true;
    it->uploadSize = req.bodySize;
    it->uploadContentType = req.Header("Content-Type");
    it->uploadHadAuthorization = !req.Header("Authorization").empty();
  }
  Changed();
  return Reply(200, "");
}

Reply BuildService::InstallRoute(const StandIn::Request& req) {
  std::string rest = req.path.substr(std::string("/v1/installs/").size());
  size_t slash = rest.find('/');
  std::string id = rest.substr(0, slash);
  std::string what = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (req.method != "POST" || what != "ready") return ErrorReply(404, "not found");
  nlohmann::ordered_json j;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(installs_.begin(), installs_.end(), [&](const Install& i) { return i.id == id; });
    if (it == installs_.end()) return ErrorReply(404, "no such install");
    it->ready = true;
    if (readyFixed_) {
      j["install_url"] = readyURL_;
      j["install_expires"] = readyExpires_;
      j["install_page"] = readyPage_;
    } else {
      j["install_url"] = URL() + "/install/" + id;
      j["install_expires"] = readyExpires_;
      j["install_page"] = URL() + "/install-page/" + id;
    }
  }
  Changed();
  return JSONReply(200, j);
}

}  // namespace quenlor::testsupport
