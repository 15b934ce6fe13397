// The page's model commands: status, installed models, the model library,
// start, stop, delete and install.
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "desktop/modelserver/internal.h"
#include "desktop/modelserver/library.h"
#include "desktop/modelserver/modelserver.h"
#include "desktop/store/store.h"
#include "desktop/toolchain/ollama.h"
#include "pkg/base/json.h"
#include "pkg/base/utf8.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::desktop::modelserver {

namespace {

// The limit of the calls that list and delete models.
constexpr auto kModelCallTimeout = std::chrono::seconds(30);

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// One element of /api/tags's models; context variants give none.
std::optional<records::InstalledModel> LocalModel(const nlohmann::json& m) {
  auto name = base::GetString(m, "name");
  if (name && IsContextVariant(*name)) return std::nullopt;
  records::InstalledModel out;
  if (name) out.name = std::move(*name);
  const nlohmann::json* size = base::GetMember(m, "size");
  // A whole number that is not negative is kept as unsigned.
  if (size && size->is_number_unsigned()) out.size = size->get<uint64_t>();
  return out;
}

records::LibraryModel Recommended(std::string name, std::string description, std::vector<std::string> caps,
                                  std::vector<std::string> sizes) {
  records::LibraryModel m;
  m.name = std::move(name);
  m.description = std::move(description);
  m.capabilities = std::move(caps);
  m.sizes = std::move(sizes);
  return m;
}

}  // namespace

base::Error StatusError(const httpc::Request& req, int status) {
  std::string text = req.method + " " + httpc::RedactURL(req.url) + ": status " + std::to_string(status);
  if (auto reason = ReasonPhrase(status); !reason.empty()) {
    text += " ";
    text += reason;
  }
  return base::Error(std::move(text));
}

bool IsContextVariant(std::string_view name) {
  size_t at = name.rfind("-ql");
  if (at == std::string_view::npos) return false;
  std::string_view rest = name.substr(at + 3);
  if (rest.size() < 2 || rest.back() != 'k') return false;
  for (char c : rest.substr(0, rest.size() - 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<records::LibraryModel> RecommendedModels() {
  return {
      Recommended("qwen2.5", "Strong general model; great default for chat and bulk (Apache-2.0).", {"tools"},
                  {"3b", "7b", "14b"}),
      Recommended("llama3.2", "Meta\u2019s compact Llama; good all-rounder.", {"tools"}, {"1b", "3b"}),
      Recommended("mistral", "Well-rounded 7B for chat (Apache-2.0).", {"tools"}, {"7b"}),
      Recommended("phi3.5", "Small, capable, MIT-licensed.", {}, {"3.8b"}),
      Recommended("deepseek-r1", "Reasoning-focused open model.", {"thinking"}, {"1.5b", "7b", "8b"}),
      Recommended("gemma2", "Google\u2019s Gemma 2 (review Gemma terms).", {}, {"2b", "9b"}),
  };
}

Commands::Commands(Deps deps) : deps_(std::move(deps)) {}

Commands::~Commands() {
  stop_.Raise();
  runs_.JoinAll();
}

std::string Commands::Status() {
  LlmStatus s;
  s.installed = store::ToolchainOllamaExe().has_value();
  s.serving = s.installed && OllamaAlive(deps_.llm->port());
  s.endpoint = deps_.llm->base_url();
  s.port = deps_.llm->port();
  return WriteLlmStatus(s);
}

base::Result<std::vector<records::InstalledModel>> Commands::Models() {
  httpc::Request req;
  req.method = "GET";
  req.url = deps_.llm->base_url() + "/api/tags";
  req.timeout = kModelCallTimeout;
  req.stop = deps_.install.stop;
  httpc::Client client;
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status >= 400 && resp->status <= 599) return base::Fail(StatusError(req, resp->status));
  std::vector<records::InstalledModel> out;
  auto doc = base::ParseJSON(resp->body);
  if (!doc) return out;
  const nlohmann::json* models = base::GetMember(*doc, "models");
  if (!models || !models->is_array()) return out;
  for (const auto& m : *models) {
    if (auto lm = LocalModel(m)) out.push_back(std::move(*lm));
  }
  return out;
}

nlohmann::ordered_json Commands::Library(const std::string& query) {
  std::string_view q = base::TrimSpaceRunes(query);
  httpc::Request req;
  req.method = "GET";
  req.url = deps_.install.hosts.library +
            (q.empty() ? std::string("/library?sort=popular") : "/search?q=" + modelserver::PercentEncode(q));
  req.headers = {{"accept", "text/html"}};
  req.timeout = deps_.library_timeout;
  req.stop = deps_.install.stop;
  httpc::Client::Options opts;
  opts.caFile = deps_.install.hosts.ca_file;
  httpc::Client client(opts);
  auto resp = client.Do(req);

  nlohmann::ordered_json out;
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  bool offline = !resp || (resp->status >= 400 && resp->status <= 599);
  if (offline) {
    for (const auto& m : RecommendedModels()) models.push_back(records::ToJSON(m));
  } else {
    for (const auto& m : modelserver::ParseLibraryPage(resp->body)) models.push_back(records::ToJSON(m));
  }
  out["models"] = std::move(models);
  out["offline"] = offline;
  return out;
}

base::Status Commands::StartServer() { return deps_.llm->Start(); }

void Commands::StopServer() { deps_.llm->Stop(); }

base::Status Commands::Delete(const std::string& name) {
  nlohmann::ordered_json body;
  body["name"] = name;
  httpc::Request req;
  req.method = "DELETE";
  req.url = deps_.llm->base_url() + "/api/delete";
  req.headers = {{"content-type", "application/json"}};
  req.body = base::EncodeJSON(body);
  req.timeout = kModelCallTimeout;
  req.stop = deps_.install.stop;
  httpc::Client client;
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status >= 400 && resp->status <= 599) return base::Fail(StatusError(req, resp->status));
  return base::Ok();
}

namespace {

toolchain::LlmProgress InstallDone(std::optional<std::string> error) {
  toolchain::LlmProgress last;
  last.phase = "done";
  last.pct = 1.0;
  last.done = true;
  last.error = std::move(error);
  return last;
}

}  // namespace

void Commands::Install() {
  auto job = deps_.start_job ? deps_.start_job() : nullptr;
  auto started = Run([this, job] {
    std::lock_guard one_at_a_time(install_mu_);
    RunStop stop(stop_, deps_.install.stop);
    toolchain::InstallDeps install = deps_.install;
    install.stop = &stop.stop();
    toolchain::EmitProgress emit = [this](const toolchain::LlmProgress& p) {
      deps_.emit("llm://progress", toolchain::ToJSON(p));
    };
    auto st = toolchain::InstallOllama(install, emit);
    std::optional<std::string> error;
    if (!st) error = toolchain::OuterMessage(st.error());
    deps_.emit("llm://progress", toolchain::ToJSON(InstallDone(std::move(error))));
  });
  // The page waits for the run's last event: it comes all the same.
  if (!started) deps_.emit("llm://progress", toolchain::ToJSON(InstallDone(started.error().message())));
}

void Commands::WaitIdle() { runs_.JoinAll(); }

base::Status Commands::Run(std::function<void()> job) {
  try {
    runs_.Go(std::move(job));
    return base::Ok();
  } catch (const std::exception& e) {
    std::cerr << "[llm] could not start a background run: " << e.what() << "\n";
    return base::Fail("could not start a background run: " + std::string(e.what()));
  }
}

}  // namespace quenlor::desktop::modelserver
