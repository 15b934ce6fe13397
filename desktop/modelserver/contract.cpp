#include "desktop/modelserver/contract.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "desktop/textutil/textutil.h"
#include "pkg/base/json.h"
#include "pkg/base/retry.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::desktop::modelserver {
namespace {

namespace fs = std::filesystem;

constexpr size_t kShownModels = 5;
constexpr int kContextSize = 4096;
constexpr std::string_view kTemporaryPrefix = "quenlor-update-check-";

// A client whose every request is bounded by the request limit. One
// operation (the checks, the readiness wait) keeps one client for all its
// requests: a fresh client costs a load of the system's certificates.
std::unique_ptr<httpc::Client> ContractClient(const Timing& t) {
  httpc::Client::Options opts;
  opts.timeout = t.request;
  return std::make_unique<httpc::Client>(opts);
}

// One operation's client, limits and stop: every request it sends is
// bounded by the request limit and ends once the stop is raised.
struct Caller {
  std::unique_ptr<httpc::Client> client;
  const Timing& t;
  const base::Stop* stop;

  Caller(const Timing& timing, const base::Stop* s) : client(ContractClient(timing)), t(timing), stop(s) {}

  base::Result<httpc::Response> Send(httpc::Request req) const {
    req.timeout = t.request;
    req.stop = stop;
    return client->Do(req);
  }
};

httpc::Request JsonRequest(std::string method, std::string url, const nlohmann::json& body) {
  httpc::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::EncodeJSON(body, {.escape_html = false, .indent = -1});
  return req;
}

nlohmann::json ParseOrNull(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  return parsed ? std::move(*parsed) : nlohmann::json();
}

const nlohmann::json& Member(const nlohmann::json& j, std::string_view key) {
  static const nlohmann::json null;
  const nlohmann::json* m = base::GetMember(j, key);
  return m ? *m : null;
}

// A JSON number written without fraction or exponent, and not negative.
bool IsCount(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<int64_t>() >= 0;
}

base::Result<nlohmann::json> GetWith(const Caller& c, const std::string& base, const std::string& path) {
  httpc::Request req;
  req.url = base + path;
  auto answer = c.Send(req);
  if (!answer) return base::Fail(answer.error());
  if (answer->status >= 400 && answer->status <= 599) {
    return base::Fail("GET " + httpc::RedactURL(req.url) + ": the server answered " + std::to_string(answer->status));
  }
  auto parsed = base::ParseJSON(answer->body);
  if (!parsed) return base::Fail(parsed.error().Wrap("GET " + httpc::RedactURL(req.url)));
  return std::move(*parsed);
}

base::Result<std::pair<int, nlohmann::json>> PostWith(const Caller& c, const std::string& base, const std::string& path,
                                                      const nlohmann::json& body) {
  auto answer = c.Send(JsonRequest("POST", base + path, body));
  if (!answer) return base::Fail(answer.error());
  return std::pair<int, nlohmann::json>(answer->status, ParseOrNull(answer->body));
}

bool TagsPass(const nlohmann::json& answer, uint64_t min_models) {
  const nlohmann::json& models = Member(answer, "models");
  if (!models.is_array() || models.size() < min_models) return false;
  return std::all_of(models.begin(), models.end(), [](const nlohmann::json& m) {
    return Member(m, "name").is_string() && IsCount(Member(m, "size")) && Member(m, "details").is_object();
  });
}

bool ShowPasses(const Caller& c, const std::string& base, const std::string& model) {
  auto answer = PostWith(c, base, "/api/show", {{"model", model}, {"verbose", true}});
  if (!answer || answer->first != 200) return false;
  const nlohmann::json& info = Member(answer->second, "model_info");
  if (!info.is_object()) return false;
  bool context = std::any_of(info.items().begin(), info.items().end(), [](const auto& item) {
    const std::string& key = item.key();
    return key.size() >= 15 && base::HasSuffix(key, ".context_length") && IsCount(item.value());
  });
  return context && Member(answer->second, "capabilities").is_array();
}

bool Delete(const Caller& c, const std::string& base, const std::string& model) {
  auto answer = c.Send(JsonRequest("DELETE", base + "/api/delete", {{"name", model}}));
  return answer && answer->status >= 200 && answer->status <= 299;
}

bool CreateContextTagPasses(const Caller& c, const std::string& base, const std::string& from) {
  const std::string temp = TemporaryModelName();
  auto created =
      PostWith(c, base, "/api/create",
               {{"model", temp}, {"from", from}, {"parameters", {{"num_ctx", kContextSize}}}, {"stream", false}});
  bool ok = created && created->first == 200;
  if (ok) {
    auto shown = PostWith(c, base, "/api/show", {{"model", temp}});
    const nlohmann::json params = shown ? Member(shown->second, "parameters") : nlohmann::json();
    ok = shown && shown->first == 200 && params.is_string() &&
         params.get_ref<const std::string&>().find("num_ctx") != std::string::npos;
  }
  bool deleted = Delete(c, base, temp);
  return ok && deleted;
}

bool RoutePasses(const Caller& c, const std::string& base, const std::string& path, const nlohmann::json& body) {
  auto answer = PostWith(c, base, path, body);
  return answer && answer->first == 404 && !Member(answer->second, "error").is_null();
}

uint64_t CountFiles(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) continue;
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      count += CountFiles(it->path());
    } else if (!it->path().filename().string().starts_with('.')) {
      count += 1;
    }
  }
  return count;
}

}  // namespace

std::string TemporaryModelName() { return "quenlor-update-check-" + std::to_string(::getpid()) + ":latest"; }

base::Result<nlohmann::json> GetJson(const std::string& base, const std::string& path, const Timing& t,
                                     const base::Stop* stop) {
  return GetWith(Caller(t, stop), base, path);
}

base::Result<std::pair<int, nlohmann::json>> PostJson(const std::string& base, const std::string& path,
                                                      const nlohmann::json& body, const Timing& t,
                                                      const base::Stop* stop) {
  return PostWith(Caller(t, stop), base, path, body);
}

std::vector<CheckResult> RunContractChecks(const std::string& base, const std::string& expected_version,
                                           uint64_t min_models, const Timing& t, const base::Stop* stop) {
  std::vector<CheckResult> results;
  const Caller c(t, stop);
  auto get = [&](const char* path) {
    auto answer = GetWith(c, base, path);
    return answer ? std::move(*answer) : nlohmann::json();
  };

  nlohmann::json version = get("/api/version");
  const nlohmann::json& v = Member(version, "version");
  results.push_back({"version", v.is_string() && v.get_ref<const std::string&>() == expected_version});

  nlohmann::json tags = get("/api/tags");
  results.push_back({"tags", TagsPass(tags, min_models)});
  std::vector<std::string> names = textutil::CollectJsonNames(Member(tags, "models"));

  nlohmann::json ps = get("/api/ps");
  results.push_back({"ps", Member(ps, "models").is_array()});

  bool shown = true;
  for (size_t i = 0; i < names.size() && i < kShownModels; ++i) {
    if (!ShowPasses(c, base, names[i])) shown = false;
  }
  results.push_back({"show", shown});

  if (!names.empty()) results.push_back({"create_context_tag", CreateContextTagPasses(c, base, names[0])});

  const std::string probe(kProbeModel);
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}});
  results.push_back({"chat_route", RoutePasses(c, base, "/api/chat", {{"model", probe}, {"messages", messages}})});
  results.push_back(
      {"generate_route", RoutePasses(c, base, "/api/generate", {{"model", probe}, {"prompt", ""}, {"keep_alive", 0}})});
  results.push_back(
      {"openai_chat_route", RoutePasses(c, base, "/v1/chat/completions", {{"model", probe}, {"messages", messages}})});

  nlohmann::json models = get("/v1/models");
  results.push_back({"openai_models", Member(models, "data").is_array()});
  return results;
}

base::Result<std::vector<std::string>> DeleteLeftoverModels(const std::string& base, const Timing& t,
                                                            const base::Stop* stop) {
  const Caller c(t, stop);
  auto tags = GetWith(c, base, "/api/tags");
  if (!tags) return base::Fail(tags.error().Wrap("list the models"));
  std::vector<std::string> deleted;
  std::optional<base::Error> failed;
  for (const std::string& name : textutil::CollectJsonNames(Member(*tags, "models"))) {
    if (!base::HasPrefix(name, kTemporaryPrefix) || name == kProbeModel) continue;
    auto answer = c.Send(JsonRequest("DELETE", base + "/api/delete", {{"name", name}}));
    if (answer && answer->status >= 200 && answer->status <= 299) {
      deleted.push_back(name);
    } else if (!failed) {
      base::Error why = answer ? base::Error("the server answered " + std::to_string(answer->status)) : answer.error();
      failed = why.Wrap("delete the model " + name);
    }
  }
  if (failed) return base::Fail(*failed);
  return deleted;
}

bool WaitUntilReady(const std::string& base, const Timing& t, const base::Stop* stop) {
  const Caller c(t, stop);
  const base::Stop never;
  const base::Stop& until = stop ? *stop : never;
  if (until.Raised() || t.ready_attempts < 1) return false;
  return base::Retry(base::RetryPolicy{.attempts = t.ready_attempts, .pause = t.ready_pause}, until, [&] {
    httpc::Request req;
    req.url = base + "/api/version";
    auto answer = c.Send(req);
    return answer && answer->status < 400 && base::ParseJSON(answer->body).has_value();
  });
}

uint64_t CountModelManifests(const std::string& models_dir) { return CountFiles(fs::path(models_dir) / "manifests"); }

std::vector<std::string> RegressedChecks(const std::vector<CheckResult>& candidate,
                                         const std::optional<std::vector<CheckResult>>& baseline) {
  std::vector<std::string> regressed;
  for (const CheckResult& c : candidate) {
    if (c.passed) continue;
    if (baseline) {
      bool passed_before = std::any_of(baseline->begin(), baseline->end(),
                                       [&](const CheckResult& b) { return b.name == c.name && b.passed; });
      if (!passed_before) continue;
    }
    regressed.push_back(c.name);
  }
  return regressed;
}

std::optional<std::string> KnownBadReason(const nlohmann::json& doc, std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  const nlohmann::json& reason = Member(Member(doc, "bad"), version);
  if (!reason.is_string()) return std::nullopt;
  const std::string& text = reason.get_ref<const std::string&>();
  if (text.empty()) return "failed Quenlor's checks";
  return text;
}

}  // namespace quenlor::desktop::modelserver
