// The runner's entry: the arguments, the common steps and dispatch of Run,
// the request function of the hosting control API, the project-folder rule
// and the check whether a website exists.
#include <filesystem>
#include <system_error>

#include "agent/internal/hostingops/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/jsonargs.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::hostingops {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kOps = {
    "plan",          "sites",        "detect",        "deploy",         "deployments", "rollback",
    "promote",       "env_list",     "env_set",       "env_delete",     "db_status",   "db_usage",
    "db_tables",     "db_create",    "db_query",      "storage_status", "storage_enable", "domains",
    "domain_check",  "domain_attach", "logs",         "logs_enable",    "logs_disable", "store_reviewer"};

const char* const kTicketRefusal =
    "Quenlor refused this change because it was not authorised by the Quenlor app (no valid deploy ticket). "
    "Changes to the backend need the Quenlor app open and connected to this computer: ask the user to open "
    "the Quenlor app and try again.";

namespace {

constexpr size_t kMaxAnswer = 4u << 20;
constexpr auto kCallLimit = 120s;
constexpr const char* kSignIn =
    "this PC isn't signed in to Quenlor (no device token) \xe2\x80\x94 sign in on the desktop app";


std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

base::Result<Args> DecodeArgs(std::string_view json) {
  auto doc = base::ParseArgsObject(json);
  if (!doc) return base::Fail(doc.error());
  Args a;
  base::ArgReader field(*doc);
  field("slug", a.Slug);
  field("path", a.Path);
  field("env", a.Env);
  field("deployment_id", a.DeploymentID);
  field("name", a.Name);
  field("value", a.Value);
  field("from_dotenv", a.FromDotenv);
  field("from_secret", a.FromSecret);
  field("secret", a.Secret);
  field("sql", a.SQL);
  field("params", a.Params);
  field("host", a.Host);
  field("canonical", a.Canonical);
  field("since", a.Since);
  field("q", a.Query);
  field("minutes", a.Minutes);
  field("login", a.Login);
  field("password_secret", a.PasswordSecret);
  field("note", a.Note);
  field("home_app", a.HomeApp);
  if (!field.status()) return base::Fail(field.status().error());
  return a;
}

CallResult<Value> Do(const Runner& r, const base::Stop& stop, const std::string& method, const std::string& path,
                     const std::optional<Value>& body, const std::string& ticket) {
  httpc::Request req;
  req.method = method;
  req.url = trimSlashes(r.APIURL) + path;
  req.headers.emplace_back("Authorization", "Bearer " + r.DeviceToken);
  if (!ticket.empty()) req.headers.emplace_back("X-Quenlor-Deploy-Ticket", ticket);
  if (body) {
    req.body = base::EncodeJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.maxResponseBytes = kMaxAnswer;
  req.keepPartialBody = true;
  req.stop = &stop;

  std::shared_ptr<httpc::Client> client = r.HTTP;
  if (client) {
    req.timeout = 0ms;  // the given client's own limits apply
  } else {
    httpc::Client::Options o;
    o.timeout = kCallLimit;
    client = std::make_shared<httpc::Client>(o);
    req.timeout = kCallLimit;
  }

  auto resp = client->Do(req);
  if (!resp) return std::unexpected(Failure{resp.error(), 0, {}});
  // A cut answer shorter than the cap broke off on the way: it was not read.
  if (resp->bodyCut && resp->body.size() < kMaxAnswer)
    return std::unexpected(Failure{base::Errorf("%s %s: the answer broke off", method, httpc::RedactURL(req.url)), 0, {}});

  std::string_view trimmed = base::TrimSpace(resp->body);
  std::optional<Value> value;
  if (!trimmed.empty()) {
    auto parsed = base::ParseOrderedJSON(trimmed);
    value = parsed ? std::move(*parsed) : Value(std::string(trimmed));
  }
  if (resp->status < 300) {
    if (value) return std::move(*value);
    return Value{{"ok", true}};
  }

  std::string msg, code;
  if (value && value->is_object()) {
    auto str = [&](const char* key) -> std::string {
      auto it = value->find(key);
      return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    msg = str("error");
    if (msg.empty()) msg = str("message");
    code = str("code");
  }
  std::string text = msg;
  if (!code.empty()) text += " (" + code + ")";
  if (text.empty()) text = std::string(trimmed);
  if (text.find("deploy_ticket_required") != std::string::npos)
    return std::unexpected(Failure{base::Error(kTicketRefusal), resp->status, msg});
  return std::unexpected(
      Failure{base::Error(base::Format("%s %s: %d %s", method, path, resp->status, text)), resp->status, msg});
}

base::Result<std::string> ProjectDir(const std::string& cwd, const std::string& sub) {
  if (cwd.empty()) return base::Fail("no project directory for this chat");
  std::error_code ec;
  fs::path abs = fs::absolute(cwd, ec);
  if (ec) return base::Fail(base::Errorf("project directory %q: %s", cwd, ec.message()));
  const std::string root = safepath::Clean(abs.string());
  const std::string joined = safepath::Clean(base::JoinPath(root, sub));  // "/" is the separator here

  auto rel = safepath::Rel(root, joined);
  if (!rel || *rel == ".." || base::HasPrefix(*rel, "../")) return base::Fail(base::Errorf("path %q is outside the project", sub));

  // A link inside the project may point anywhere: judge where it leads.
  fs::path realRoot = fs::canonical(root, ec);
  if (ec) return base::Fail(base::Errorf("path %q is not a directory in the project", sub));
  fs::path real = fs::canonical(joined, ec);
  if (ec || !fs::is_directory(real, ec)) return base::Fail(base::Errorf("path %q is not a directory in the project", sub));
  if (!safepath::RelInside(realRoot.string(), real.string()))
    return base::Fail(base::Errorf("path %q is outside the project", sub));
  return joined;
}

bool SiteExists(const Runner& r, const base::Stop& stop, const std::string& slug) {
  auto v = Do(r, stop, "GET", "/v1/hosting/sites", std::nullopt, "");
  if (!v) return true;
  // Read back through the encoder so that only the documented shape counts.
  auto doc = base::ParseJSON(base::EncodeJSON(*v));
  if (!doc || !doc->is_object()) return true;
  auto sites = doc->find("sites");
  if (sites == doc->end() || !(sites->is_array() || sites->is_null())) return true;
  if (sites->is_null()) return false;
  for (const auto& s : *sites) {
    if (!s.is_object()) return true;
    auto it = s.find("slug");
    if (it == s.end() || it->is_null()) continue;
    if (!it->is_string()) return true;
    if (it->get<std::string>() == slug) return true;
  }
  return false;
}

base::Result<Value> Runner::Run(const base::Stop& stop, const std::string& op, const std::string& cwd,
                                Args args) const {
  if (APIURL.empty() || DeviceToken.empty()) return base::Fail(kSignIn);
  args.Slug = base::ToLower(base::TrimSpace(args.Slug));
  if (auto res = RunDeployOp(*this, stop, op, cwd, args)) return std::move(*res);
  if (auto res = RunSiteOp(*this, stop, op, cwd, args)) return std::move(*res);
  std::string list;
  for (const auto& o : kOps) list += (list.empty() ? "" : ", ") + o;
  return base::Fail(base::Errorf("unknown op %q (one of: %s)", op, list));
}

}  // namespace quenlor::hostingops
