#include "testsupport/hosting_service.h"

#include <algorithm>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {

namespace {

using Reply = StandIn::Reply;

Reply JSONReply(int status, const nlohmann::ordered_json& j) { return Reply::JSON(status, base::EncodeJSON(j)); }

Reply ErrorReply(int status, const std::string& code, const std::string& msg) {
  nlohmann::ordered_json j;
  if (!code.empty()) j["code"] = code;
  j["error"] = msg;
  return JSONReply(status, j);
}

// The value of key in a query ("" when absent), form-decoded.
std::string QueryValue(const std::string& query, std::string_view key) {
  for (const auto& part : base::Split(query, '&')) {
    size_t eq = part.find('=');
    if (base::FormDecode(part.substr(0, eq)) != key) continue;
    return eq == std::string::npos ? "" : base::FormDecode(part.substr(eq + 1));
  }
  return "";
}

std::string Lower(const std::string& s) { return base::ToLower(s); }

}  // namespace

HostingService::HostingService() : HostingService(Options{}) {}

HostingService::HostingService(Options options) : options_(options) {
  server_.LimitBodies("*", "/v1/hosting/*", options_.keepBodies, options_.digest);
  server_.LimitBodies("*", "/storage/*", options_.keepBodies, options_.digest);
  server_.Route("*", "/v1/hosting/sites", [this](const StandIn::Request& r) { return SitesRoute(r); });
  server_.Route("*", "/v1/hosting/sites/*", [this](const StandIn::Request& r) { return SiteRequest(r); });
  server_.Route("PUT", "/storage/*", [this](const StandIn::Request& r) { return Store(r); });
  server_.Route("GET", "/v1/hosting/config", [this](const StandIn::Request&) {
    std::lock_guard lock(mu_);
    if (cdnHost_.empty()) return Reply(404, "not found\n");
    nlohmann::ordered_json j;
    j["cdn_host"] = cdnHost_;
    j["large_file_max_bytes"] = 5368709120LL;
    j["asset_max_bytes"] = 26214400;
    return JSONReply(200, j);
  });
  server_.Route("GET", "/v1/hosting/plan", [this](const StandIn::Request&) {
    std::lock_guard lock(mu_);
    nlohmann::ordered_json j;
    j["plan"] = "pro";
    j["sites_used"] = sites_.size();
    j["sites_max"] = 10;
    return JSONReply(200, j);
  });
  server_.Route("GET", "/v1/hosting/databases", [](const StandIn::Request&) {
    return JSONReply(200, {{"databases", nlohmann::ordered_json::array()}});
  });
}

HostingService::~HostingService() { server_.Stop(); }

void HostingService::AddSite(const std::string& slug) {
  std::lock_guard lock(mu_);
  sites_.push_back(slug);
}

void HostingService::AddForeignSite(const std::string& slug) {
  std::lock_guard lock(mu_);
  foreign_.insert(Lower(slug));
}

void HostingService::RenameSite(const std::string& slug, const std::string& msg) {
  std::lock_guard lock(mu_);
  renamed_[Lower(slug)] = msg;
}

std::vector<std::string> HostingService::Sites() const {
  std::lock_guard lock(mu_);
  return sites_;
}

void HostingService::SetDirectUploadStatus(int status) {
  std::lock_guard lock(mu_);
  directStatus_ = status;
}

void HostingService::SetCDNHost(const std::string& host) {
  std::lock_guard lock(mu_);
  cdnHost_ = host;
}

void HostingService::SetListing(bool listed, bool allowCopies) {
  std::lock_guard lock(mu_);
  listed_ = listed;
  allowCopies_ = allowCopies;
}

void HostingService::SetChecking(bool checking) {
  std::lock_guard lock(mu_);
  checking_ = checking;
}

std::vector<HostingService::Package> HostingService::Packages() const {
  std::lock_guard lock(mu_);
  return packages_;
}

std::vector<std::string> HostingService::Sources() const {
  std::lock_guard lock(mu_);
  return sources_;
}

std::optional<StandIn::Request> HostingService::Stored(const std::string& uploadID) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find(uploadID);
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

Reply HostingService::SitesRoute(const StandIn::Request& req) {
  std::lock_guard lock(mu_);
  if (req.method == "GET") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : sites_) list.push_back({{"slug", s}});
    return JSONReply(200, {{"sites", list}});
  }
  if (req.method != "POST") return Reply(405, "method not allowed\n");
  auto body = base::ParseJSON(req.body);
  std::string slug = body ? base::GetString(*body, "slug").value_or("") : "";
  if (slug.empty()) return ErrorReply(400, "bad_request", "slug is required");
  if (auto it = renamed_.find(Lower(slug)); it != renamed_.end()) return ErrorReply(409, "site_renamed", it->second);
  bool mine = std::any_of(sites_.begin(), sites_.end(), [&](const std::string& s) { return Lower(s) == Lower(slug); });
  if (mine || foreign_.count(Lower(slug))) return ErrorReply(409, "", "a site with this name exists");
  sites_.push_back(slug);
  return JSONReply(201, {{"slug", slug}});
}

Reply HostingService::SiteRequest(const StandIn::Request& req) {
  std::string rest = req.path.substr(std::string_view("/v1/hosting/sites/").size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return Reply(404, "not found\n");
  std::string slug = base::PercentDecode(rest.substr(0, slash)).value_or("");
  std::string what = rest.substr(slash);

  std::lock_guard lock(mu_);
  if (req.method == "POST" && (what == "/deployments" || what == "/deployments/ssr")) {
    Package p;
    p.slug = slug;
    p.ssr = what == "/deployments/ssr";
    p.query = req.query;
    p.uploadID = QueryValue(req.query, "upload_id");
    if (p.uploadID.empty()) {
      p.size = req.bodySize;
      p.sha256 = req.bodySha256;
      p.bytes = req.body;
    } else {
      auto it = stored_.find(p.uploadID);
      if (it == stored_.end()) return ErrorReply(400, "unknown_upload", "no such upload");
      p.size = it->second.bodySize;
      p.sha256 = it->second.bodySha256;
      p.bytes = it->second.body;
    }
    packages_.push_back(std::move(p));
    nlohmann::ordered_json j;
    j["url"] = "https://" + slug + ".quenlor.test";
    j["deployment_id"] = "dep-" + std::to_string(nextID_++);
    j["checking"] = checking_;
    return JSONReply(200, j);
  }
  if (req.method == "POST" && what == "/uploads") {
    if (directStatus_ != 0) return ErrorReply(directStatus_, "", "direct uploads are not available");
    std::string id = "up-" + std::to_string(nextID_++);
    nlohmann::ordered_json j;
    j["upload_id"] = id;
    j["upload_url"] = server_.URL() + "/storage/" + id;
    return JSONReply(200, j);
  }
  if (req.method == "POST" && what == "/large-objects") return JSONReply(200, nlohmann::ordered_json::object());
  if (req.method == "GET" && what == "/listing") {
    nlohmann::ordered_json j;
    j["listing"] = {{"listed", listed_}, {"allow_copies", allowCopies_}};
    return JSONReply(200, j);
  }
  if (req.method == "PUT" && what == "/source") {
    sources_.push_back(req.body);
    return JSONReply(200, {{"files", 0}});
  }
  if (auto reply = ToolRequest(req, slug, what)) return std::move(*reply);
  return Reply(404, "not found\n");
}

std::optional<Reply> HostingService::ToolRequest(const StandIn::Request& req, const std::string& slug,
                                                 const std::string& what) {
  using J = nlohmann::ordered_json;
  const std::string& m = req.method;
  bool envName = base::HasPrefix(what, "/env/") && what.size() > 5;
  static const std::set<std::pair<std::string, std::string>> kRoutes = {
      {"GET", "/deployments"}, {"POST", "/rollback"},  {"POST", "/promote"},        {"GET", "/env"},
      {"GET", "/database"},    {"POST", "/database"},  {"GET", "/database/tables"}, {"POST", "/database/query"},
      {"GET", "/storage"},     {"POST", "/storage"},   {"GET", "/domains"},         {"GET", "/domains/check"},
      {"POST", "/domains"},    {"GET", "/logs"},       {"POST", "/logs"},           {"DELETE", "/logs"},
      {"PUT", "/listing/reviewer"}};
  if (!kRoutes.count({m, what}) && !(envName && (m == "PUT" || m == "DELETE"))) return std::nullopt;
  bool known = std::any_of(sites_.begin(), sites_.end(), [&](const std::string& s) { return Lower(s) == Lower(slug); });
  if (!known) return ErrorReply(404, "", "no such site");

  auto body = base::ParseJSON(req.body);
  if (envName) {
    std::string name = base::PercentDecode(what.substr(5)).value_or("");
    auto& vars = env_[Lower(slug)];
    if (m == "DELETE") {
      if (!vars.erase(name)) return ErrorReply(404, "", "no such variable");
      return JSONReply(200, {{"deleted", name}});
    }
    Variable v;
    if (body) {
      v.value = base::GetString(*body, "value").value_or("");
      v.secret = base::GetBool(*body, "secret").value_or(false);
    }
    vars[name] = v;
    return JSONReply(200, {{"name", name}, {"secret", v.secret}});
  }
  if (what == "/deployments") {
    return JSONReply(200, {{"deployments", J::array({{{"deployment_id", "dep-1"}, {"env", "production"}}})}});
  }
  if (what == "/rollback") {
    return JSONReply(200, {{"ok", true}, {"deployment_id", body ? base::GetString(*body, "deployment_id").value_or("") : ""}});
  }
  if (what == "/promote" || what == "/listing/reviewer") return JSONReply(200, {{"ok", true}});
  if (what == "/env") {
    J list = J::array();
    for (const auto& [name, v] : env_[Lower(slug)]) list.push_back({{"name", name}, {"secret", v.secret}});
    return JSONReply(200, {{"env", list}});
  }
  if (what == "/database") {
    if (m == "POST") databases_.insert(Lower(slug));
    return JSONReply(200, {{"database", {{"enabled", databases_.count(Lower(slug)) > 0}}}});
  }
  if (what == "/database/tables") return JSONReply(200, {{"tables", J::array()}});
  if (what == "/database/query") return JSONReply(200, {{"columns", J::array()}, {"rows", J::array()}});
  if (what == "/storage") {
    if (m == "POST") storage_.insert(Lower(slug));
    return JSONReply(200, {{"storage", {{"enabled", storage_.count(Lower(slug)) > 0}}}});
  }
  if (what == "/domains" && m == "GET") return JSONReply(200, {{"domains", J::array()}});
  if (what == "/domains/check") return JSONReply(200, {{"host", QueryValue(req.query, "host")}, {"available", true}});
  if (what == "/domains") {
    return JSONReply(200, {{"host", body ? base::GetString(*body, "host").value_or("") : ""},
                           {"canonical", body ? base::GetBool(*body, "canonical").value_or(false) : false}});
  }
  // "/logs"
  if (m == "GET") return JSONReply(200, {{"logs", J::array()}});
  return JSONReply(200, {{"enabled", m == "POST"}});
}

Reply HostingService::Store(const StandIn::Request& req) {
  std::string id = req.path.substr(std::string_view("/storage/").size());
  std::lock_guard lock(mu_);
  stored_[id] = req;
  return Reply(200, "");
}

}  // namespace quenlor::testsupport
