#include "agent/internal/hosting/client.h"

#include <algorithm>
#include <map>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/query.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::hosting {

namespace {

using base::Errorf;

// The parts of a ControlError beyond its text ride along as the error's
// causes, each tagged with a kind of its own, so that any error wrapping it
// (with %w) still carries the service's message and code.
constexpr std::string_view kMsgKind = "hosting.control.msg";
constexpr std::string_view kCodeKind = "hosting.control.code";

constexpr size_t kMaxErrorBody = 8192;
constexpr size_t kMaxSitesBody = 4 * 1024 * 1024;
constexpr size_t kMaxUploadAnswer = 64 * 1024;
constexpr size_t kMaxAnswer = 16 * 1024 * 1024;
constexpr size_t kMaxStorageError = 2048;

bool OK(int status) { return status >= 200 && status <= 299; }

httpc::Request NewRequest(const base::Stop& stop, std::string method, std::string url, size_t maxBody = kMaxAnswer) {
  httpc::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeLimit);
  r.maxResponseBytes = maxBody;
  // Error bodies are read only in part, so a long one is cut, not a failure.
  r.keepPartialBody = true;
  r.stop = &stop;
  return r;
}

httpc::Request SignedRequest(const base::Stop& stop, const Options& opts, std::string method, const std::string& path,
                             size_t maxBody = kMaxAnswer) {
  httpc::Request r = NewRequest(stop, std::move(method), opts.APIURL + path, maxBody);
  SetControlAuth(r.headers, opts);
  return r;
}

}  // namespace

base::Error MakeControlError(ControlError c) {
  base::Error code = base::Error(std::move(c.Code)).WithKind(std::string(kCodeKind));
  base::Error msg = base::Error(std::move(c.Msg), std::move(code)).WithKind(std::string(kMsgKind));
  return base::Error(std::move(c.Text), std::move(msg)).WithKind(std::string(kControlErrorKind)).WithCode(c.Status);
}

std::optional<ControlError> AsControlError(const base::Error& e) {
  const base::Error* found = e.Find(kControlErrorKind);
  if (!found) return std::nullopt;
  ControlError c;
  c.Status = found->code();
  c.Text = found->message();
  const base::Error* msg = found->cause();
  if (msg && msg->kind() == kMsgKind) {
    c.Msg = msg->message();
    if (const base::Error* code = msg->cause(); code && code->kind() == kCodeKind) c.Code = code->message();
  }
  return c;
}

void SetControlAuth(httpc::Headers& headers, const Options& opts) {
  headers.emplace_back("Authorization", "Bearer " + opts.DeviceToken);
  if (!opts.DeployTicket.empty()) headers.emplace_back("X-Quenlor-Deploy-Ticket", opts.DeployTicket);
}

const httpc::Client& HTTPClient() {
  static const httpc::Client client(httpc::Client::Options{.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeLimit)});
  return client;
}

ControlMessage ReadControlError(const httpc::Response& resp) {
  std::string_view body = resp.body;
  if (body.size() > kMaxErrorBody) body = body.substr(0, kMaxErrorBody);
  auto j = base::ParseJSON(body);
  // One of the three keys holding anything but a text (or null) makes the
  // object unreadable as an error body, as a typed decoder finds it.
  auto typed = [&] {
    for (const char* key : {"error", "message", "code"}) {
      const nlohmann::json* m = base::GetMember(*j, key);
      if (m && !m->is_null() && !m->is_string()) return false;
    }
    return true;
  };
  if (j && j->is_object() && typed()) {
    std::string code = base::GetString(*j, "code").value_or("");
    if (std::string e = base::GetString(*j, "error").value_or(""); !e.empty()) return {e, code};
    if (std::string m = base::GetString(*j, "message").value_or(""); !m.empty()) return {m, code};
  }
  if (!body.empty()) return {std::string(base::TrimSpace(body)), ""};
  return {base::Format("status %d", resp.status), ""};
}

base::Error WrapControlError(const httpc::Response& resp, std::string_view prefix) {
  ControlMessage m = ReadControlError(resp);
  std::string text = std::string(prefix) + m.msg;
  return MakeControlError(ControlError{.Status = resp.status, .Code = m.code, .Msg = m.msg, .Text = std::move(text)});
}

std::string SitePath(const Options& opts) { return "/v1/hosting/sites/" + httpc::EscapePathSegment(opts.Slug); }

base::Status EnsureSite(const base::Stop& stop, const Options& opts) {
  httpc::Request req = SignedRequest(stop, opts, "POST", "/v1/hosting/sites");
  req.headers.emplace_back("Content-Type", "application/json");
  nlohmann::ordered_json body;
  body["slug"] = opts.Slug;
  req.body = base::EncodeJSON(body);
  auto resp = HTTPClient().Do(req);
  if (!resp) return base::Fail(Errorf("could not reach Quenlor hosting: %w", resp.error()));
  if (OK(resp->status)) return base::Ok();
  if (resp->status != 409) return base::Fail(WrapControlError(*resp, "could not create the website: "));
  base::Error conflict = WrapControlError(*resp, "");
  if (AsControlError(conflict)->Code == "site_renamed") return base::Fail(std::move(conflict));
  OwnsSiteResult owns = OwnsSite(stop, opts);
  if (owns.known && !owns.mine) {
    std::string msg = "The name " + opts.Slug + " is taken by another account — pick another slug for this website.";
    return base::Fail(MakeControlError(ControlError{.Status = 409, .Code = "slug_taken", .Msg = msg, .Text = msg}));
  }
  return base::Ok();
}

OwnsSiteResult OwnsSite(const base::Stop& stop, const Options& opts) {
  httpc::Request req = SignedRequest(stop, opts, "GET", "/v1/hosting/sites", kMaxSitesBody);
  auto resp = HTTPClient().Do(req);
  if (!resp || !OK(resp->status)) return {};
  auto j = base::ParseJSON(resp->body);
  if (!j) return {};
  const nlohmann::json* sites = base::GetMember(*j, "sites");
  if (!sites || !sites->is_array()) return {};
  for (const auto& s : *sites) {
    if (auto slug = base::GetString(s, "slug"); slug && base::EqualFold(*slug, opts.Slug)) return {true, true};
  }
  return {false, true};
}

base::Result<UploadResult> Upload(const base::Stop& stop, const Options& opts, bool isSSR, const TarGz& pkg,
                                  const std::string& appName) {
  std::string path = SitePath(opts) + "/deployments";
  if (isSSR) path += "/ssr";
  std::map<std::string, std::string> query;
  if (opts.Env == "preview" && !isSSR) query["env"] = "preview";
  if (!appName.empty()) query["app_name"] = appName;

  bool inline_body = true;
  if (pkg.size() > kDirectUploadThreshold) {
    auto id = DirectUpload(stop, opts, "deployment", pkg.path(), pkg.size());
    if (id) {
      query["upload_id"] = *id;
      inline_body = false;
    } else if (!id.error().Is(kDirectUnsupportedKind)) {
      return base::Fail(Errorf("upload failed: %w", id.error()));
    }
  }

  std::string q = base::EncodeQuery(query);
  httpc::Request req = SignedRequest(stop, opts, "POST", q.empty() ? path : path + "?" + q);
  req.headers.emplace_back("Content-Type", "application/gzip");
  if (inline_body) {
    req.bodyFile = pkg.path();
    req.bodyFileSize = pkg.size();
  }
  auto resp = HTTPClient().Do(req);
  if (!resp) return base::Fail(Errorf("upload failed: %w", resp.error()));
  if (!OK(resp->status)) {
    return base::Fail(WrapControlError(*resp, base::Format("%s failed (%d): ", isSSR ? "SSR deploy" : "deploy", resp->status)));
  }
  auto j = base::ParseJSON(resp->body);
  if (!j) return base::Fail(Errorf("deploy succeeded but the response was unreadable: %w", j.error()));
  if (!j->is_object()) {
    return base::Fail(Errorf("deploy succeeded but the response was unreadable: %w", base::Error("the answer is not a JSON object")));
  }
  UploadResult r;
  // A member of the wrong type is as unreadable as bad JSON.
  for (const auto& [key, want] : {std::pair{"url", 's'}, {"deployment_id", 's'}, {"checking", 'b'}}) {
    const nlohmann::json* m = base::GetMember(*j, key);
    if (!m || m->is_null()) continue;
    if ((want == 's' && !m->is_string()) || (want == 'b' && !m->is_boolean())) {
      return base::Fail(Errorf("deploy succeeded but the response was unreadable: %w",
                               base::Error(base::Format("%q is not of the expected type", key))));
    }
  }
  r.URL = base::GetString(*j, "url").value_or("");
  r.DeploymentID = base::GetString(*j, "deployment_id").value_or("");
  r.Checking = base::GetBool(*j, "checking").value_or(false);
  return r;
}

base::Result<std::string> DirectUpload(const base::Stop& stop, const Options& opts, std::string_view purpose,
                                       const std::string& path, uint64_t size) {
  httpc::Request req = SignedRequest(stop, opts, "POST", SitePath(opts) + "/uploads", kMaxUploadAnswer);
  req.headers.emplace_back("Content-Type", "application/json");
  nlohmann::ordered_json body;
  body["purpose"] = std::string(purpose);
  body["size"] = size;
  req.body = base::EncodeJSON(body);
  auto resp = HTTPClient().Do(req);
  if (!resp) return base::Fail(Errorf("could not reach Quenlor hosting: %w", resp.error()));
  if (resp->status == 404 || resp->status == 405 || resp->status == 501) {
    return base::Fail(base::Error("direct uploads unsupported").WithKind(std::string(kDirectUnsupportedKind)));
  }
  if (!OK(resp->status)) return base::Fail(WrapControlError(*resp, ""));

  std::string id, url;
  if (auto j = base::ParseJSON(resp->body); j && !resp->bodyCut) {
    id = base::GetString(*j, "upload_id").value_or("");
    url = base::GetString(*j, "upload_url").value_or("");
  }
  if (id.empty() || url.empty()) return base::Fail("upload request returned an unreadable response");

  // Storage is signed by its address alone: no credentials, no content type.
  httpc::Request put = NewRequest(stop, "PUT", url, kMaxStorageError);
  put.bodyFile = path;
  put.bodyFileSize = size;
  auto stored = HTTPClient().Do(put);
  if (!stored) return base::Fail(Errorf("upload to storage failed: %w", stored.error()));
  if (!OK(stored->status)) {
    std::string_view text = base::TruncateUTF8(stored->body, kMaxStorageError);
    return base::Fail(Errorf("upload to storage failed (%d): %s", stored->status, base::TrimSpace(text)));
  }
  return id;
}

}  // namespace quenlor::hosting
