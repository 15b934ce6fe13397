// The operations on the account and on one website: argument checks, the
// path, query and body of each call, and the two answers turned into
// sentences (a website the service doesn't know, a database or storage
// asked for by a static website).
#include <cmath>
#include <cstdint>
#include <map>

#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hostingops/internal.h"
#include "agent/internal/hostingops/ops_env.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::hostingops {

namespace {

using Result = base::Result<Value>;

/// One path segment: letters, digits and - . _ ~ $ & + = : @ stay, every
/// other byte is %XX.
std::string EscapeSegment(std::string_view s) { return base::PercentEncode(s, "$&+=:@"); }

/// Minutes as the service takes them: 0 for anything not above 0 (NaN
/// included) or infinite, else rounded half away from zero and at least 1.
int64_t RoundMinutes(double v) {
  if (!(v > 0) || std::isinf(v)) return 0;
  double r = std::round(v);
  if (r >= 9.2e18) return INT64_MAX;
  return r < 1 ? 1 : static_cast<int64_t>(r);
}

/// A call of the account, sent without a ticket.
Result AccountCall(const Runner& r, const base::Stop& stop, const std::string& path) {
  auto v = Do(r, stop, "GET", path, std::nullopt, "");
  if (!v) return base::Fail(std::move(v.error().err));
  return std::move(*v);
}

/// A call on the request's website: the slug check, then the call with the
/// request's ticket; a website the service doesn't know becomes a sentence
/// that names the next step.
Result SiteCall(const Runner& r, const base::Stop& stop, const std::string& op, const Args& a,
                const std::string& method, const std::string& suffix, const std::optional<Value>& body = std::nullopt) {
  if (a.Slug.empty()) return base::Fail(base::Format("%s needs slug (the website's name; see op \"sites\")", op));
  auto v = Do(r, stop, method, "/v1/hosting/sites/" + EscapeSegment(a.Slug) + suffix, body, a.Ticket);
  if (v) return std::move(*v);
  if (v.error().status == 404 && v.error().msg == "no such site") {
    return base::Fail(base::Format(
        "website %s doesn't exist yet — deploy it first (op \"deploy\" creates it), or pick one from op \"sites\"",
        a.Slug));
  }
  return base::Fail(std::move(v.error().err));
}

/// The warning for a database or storage asked for by a project that
/// deploys as a static website; "" when it doesn't (or can't be looked at).
std::string StaticWarning(const std::string& cwd, const Args& a, std::string_view thing) {
  auto dir = ProjectDir(cwd, a.Path);
  if (!dir) return "";
  hosting::Plan plan = hosting::Detect(*dir, hosting::Caps{.SSR = true, .Container = false});
  if (plan.Kind != "static") return "";
  return "This project deploys as a STATIC website (" + plan.Framework + "): " + std::string(thing) +
         " only works for dynamic websites, whose server code uses it. Static pages can't reach it from the browser.";
}

/// A website call that asks for something only server code can use; the
/// answer carries the static-website warning when it applies.
Result WithStaticWarning(Result answer, const std::string& cwd, const Args& a, std::string_view thing) {
  if (!answer) return answer;
  std::string warning = StaticWarning(cwd, a, thing);
  if (!warning.empty() && answer->is_object()) (*answer)["warning"] = warning;
  return answer;
}

Result Detect(const std::string& cwd, const Args& a) {
  auto dir = ProjectDir(cwd, a.Path);
  if (!dir) return std::unexpected(dir.error());
  hosting::Plan plan = hosting::Detect(*dir, hosting::Caps{.SSR = true, .Container = false});
  auto v = base::ParseOrderedJSON(hosting::PlanJSON(plan));
  if (!v) return std::unexpected(v.error());
  return std::move(*v);
}

Result EnvSet(const Runner& r, const base::Stop& stop, const std::string& cwd, const Args& a) {
  std::string name(base::TrimSpace(a.Name));
  if (name.empty()) return base::Fail("env_set needs name");
  auto value = ReadEnvValue(r, cwd, a);
  if (!value) return std::unexpected(value.error());
  Value body = Value::object();
  body["value"] = std::move(value->value);
  body["secret"] = a.Secret || value->stored;
  return SiteCall(r, stop, "env_set", a, "PUT", "/env/" + EscapeSegment(name), body);
}

Result EnvDelete(const Runner& r, const base::Stop& stop, const Args& a) {
  std::string name(base::TrimSpace(a.Name));
  if (name.empty()) return base::Fail("env_delete needs name");
  return SiteCall(r, stop, "env_delete", a, "DELETE", "/env/" + EscapeSegment(name));
}

Result Rollback(const Runner& r, const base::Stop& stop, const Args& a) {
  if (a.DeploymentID.empty()) return base::Fail("rollback needs deployment_id (see op \"deployments\")");
  Value body = Value::object();
  body["deployment_id"] = a.DeploymentID;
  return SiteCall(r, stop, "rollback", a, "POST", "/rollback", body);
}

Result DBQuery(const Runner& r, const base::Stop& stop, const Args& a) {
  if (base::TrimSpace(a.SQL).empty()) return base::Fail("db_query needs sql");
  Value body = Value::object();
  body["sql"] = a.SQL;
  body["params"] = a.Params ? Value(*a.Params) : Value(nullptr);
  return SiteCall(r, stop, "db_query", a, "POST", "/database/query", body);
}

Result DomainCheck(const Runner& r, const base::Stop& stop, const Args& a) {
  if (a.Host.empty()) return base::Fail("domain_check needs host");
  return SiteCall(r, stop, "domain_check", a, "GET", "/domains/check?host=" + base::QueryEscape(a.Host));
}

Result DomainAttach(const Runner& r, const base::Stop& stop, const Args& a) {
  if (a.Host.empty()) return base::Fail("domain_attach needs host");
  Value body = Value::object();
  body["host"] = a.Host;
  body["canonical"] = a.Canonical;
  return SiteCall(r, stop, "domain_attach", a, "POST", "/domains", body);
}

Result Logs(const Runner& r, const base::Stop& stop, const Args& a) {
  std::map<std::string, std::string> query;  // sorted by key
  if (int64_t since = RoundMinutes(a.Since); since > 0) query["since"] = std::to_string(since);
  if (!a.Query.empty()) query["q"] = a.Query;
  std::string suffix = "/logs";
  char sep = '?';
  for (const auto& [k, v] : query) {
    suffix += sep + base::QueryEscape(k) + "=" + base::QueryEscape(v);
    sep = '&';
  }
  return SiteCall(r, stop, "logs", a, "GET", suffix);
}

Result LogsEnable(const Runner& r, const base::Stop& stop, const Args& a) {
  int64_t minutes = RoundMinutes(a.Minutes);
  Value body = Value::object();
  body["minutes"] = minutes < 1 ? 60 : minutes;
  return SiteCall(r, stop, "logs_enable", a, "POST", "/logs", body);
}

Result StoreReviewer(const Runner& r, const base::Stop& stop, const Args& a) {
  auto password = ReadReviewerPassword(r, a);
  if (!password) return std::unexpected(password.error());
  Value body = Value::object();
  body["login"] = std::string(base::TrimSpace(a.Login));
  body["note"] = std::string(base::TrimSpace(a.Note));
  if (*password) body["password"] = std::move(**password);
  return SiteCall(r, stop, "store_reviewer", a, "PUT", "/listing/reviewer", body);
}

/// The website operations that only differ in their method and suffix.
struct PlainOp {
  const char* method;
  const char* suffix;
};
const std::map<std::string, PlainOp, std::less<>> kPlainOps = {
    {"deployments", {"GET", "/deployments"}},   {"promote", {"POST", "/promote"}},
    {"env_list", {"GET", "/env"}},              {"db_status", {"GET", "/database"}},
    {"db_tables", {"GET", "/database/tables"}}, {"storage_status", {"GET", "/storage"}},
    {"domains", {"GET", "/domains"}},           {"logs_disable", {"DELETE", "/logs"}},
};

}  // namespace

std::optional<base::Result<Value>> RunSiteOp(const Runner& r, const base::Stop& stop, const std::string& op,
                                             const std::string& cwd, const Args& a) {
  if (op == "plan") return AccountCall(r, stop, "/v1/hosting/plan");
  if (op == "sites") return AccountCall(r, stop, "/v1/hosting/sites");
  if (op == "db_usage") return AccountCall(r, stop, "/v1/hosting/databases");
  if (op == "detect") return Detect(cwd, a);
  if (auto it = kPlainOps.find(op); it != kPlainOps.end()) {
    return SiteCall(r, stop, op, a, it->second.method, it->second.suffix);
  }
  if (op == "rollback") return Rollback(r, stop, a);
  if (op == "env_set") return EnvSet(r, stop, cwd, a);
  if (op == "env_delete") return EnvDelete(r, stop, a);
  if (op == "db_create") {
    return WithStaticWarning(SiteCall(r, stop, op, a, "POST", "/database"), cwd, a, "a database (env.DB)");
  }
  if (op == "db_query") return DBQuery(r, stop, a);
  if (op == "storage_enable") {
    return WithStaticWarning(SiteCall(r, stop, op, a, "POST", "/storage"), cwd, a, "file storage");
  }
  if (op == "domain_check") return DomainCheck(r, stop, a);
  if (op == "domain_attach") return DomainAttach(r, stop, a);
  if (op == "logs") return Logs(r, stop, a);
  if (op == "logs_enable") return LogsEnable(r, stop, a);
  if (op == "store_reviewer") return StoreReviewer(r, stop, a);
  return std::nullopt;
}

}  // namespace quenlor::hostingops
