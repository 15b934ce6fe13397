// Suggestions of the local model server: models unused for a week (grouped
// by the weights they share) and pieces of downloads that stopped partway.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "agent/internal/cleanup/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::cleanup {

namespace {

constexpr uint64_t kModelMin = 300ull * 1024 * 1024;
/// The folder under "manifests" of models pulled without a registry host.
constexpr const char* kDefaultRegistry = "registry.ollama.ai";
constexpr const char* kWeightsType = "application/vnd.ollama.image.model";

std::string baseURL(const Env& env) {
  std::string u = env.OllamaURL.empty() ? "http://127.0.0.1:11434" : env.OllamaURL;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

const httpc::Client& client() {
  static const httpc::Client c;
  return c;
}

/// The status line's text ("404 Not Found").
std::string statusText(int status) {
  static const std::map<int, const char*> reasons{{400, "Bad Request"},           {401, "Unauthorized"},
                                                  {403, "Forbidden"},             {404, "Not Found"},
                                                  {405, "Method Not Allowed"},    {500, "Internal Server Error"},
                                                  {502, "Bad Gateway"},           {503, "Service Unavailable"}};
  auto it = reasons.find(status);
  return std::to_string(status) + (it == reasons.end() ? "" : std::string(" ") + it->second);
}

base::Result<nlohmann::json> ollamaGet(const base::Stop& ctx, const Env& env, const std::string& path) {
  httpc::Request req;
  req.url = baseURL(env) + path;
  req.timeout = std::chrono::seconds(5);
  req.stop = &ctx;
  auto resp = client().Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail("ollama: " + statusText(resp->status));
  auto j = base::ParseJSON(resp->body);
  if (!j) return base::Fail("ollama: " + j.error().message());
  return j;
}

struct Layer {
  std::string mediaType, digest;
  uint64_t size = 0;
};
struct Manifest {
  std::vector<Layer> layers;  ///< the layers, then the config layer
};

bool okPart(const std::string& p) {
  return !p.empty() && p != "." && p != ".." && p.find_first_of("/\\") == std::string::npos;
}

std::optional<Manifest> readManifest(const Env& env, const std::string& model) {
  std::string name = model, tag = "latest";
  if (auto c = model.find(':'); c != std::string::npos) {
    name = model.substr(0, c);
    tag = model.substr(c + 1);
  }
  std::vector<std::string> parts = base::Split(name, '/');
  if (parts.size() == 1) parts = {kDefaultRegistry, "library", parts[0]};
  else if (parts.size() == 2) parts = {kDefaultRegistry, parts[0], parts[1]};
  parts.push_back(tag);
  for (const std::string& p : parts)
    if (!okPart(p)) return std::nullopt;
  for (const std::string& dir : ModelDirs(env)) {
    std::string path = Join(dir, {"manifests"});
    for (const std::string& p : parts) path = Join(path, {p});
    auto text = base::ReadFile(path, 1 << 20);
    if (!text) continue;
    auto parsed = base::ParseJSON(*text);
    if (!parsed) continue;
    try {
      const nlohmann::json& j = *parsed;
      Manifest m;
      auto layer = [](const nlohmann::json& l) {
        return Layer{l.value("mediaType", ""), l.value("digest", ""), l.value("size", uint64_t{0})};
      };
      for (const auto& l : j.value("layers", nlohmann::json::array())) m.layers.push_back(layer(l));
      if (j.contains("config") && j["config"].is_object()) m.layers.push_back(layer(j["config"]));
      return m;
    } catch (const std::exception&) {
      continue;
    }
  }
  return std::nullopt;
}

struct Group {
  std::vector<std::string> names;
  std::map<std::string, uint64_t> blobs;
  std::string weights;
  int64_t lastUsed = 0;
};

base::Result<std::vector<Group>> modelGroups(const base::Stop& ctx, const Env& env, std::set<std::string>& loaded) {
  auto tags = ollamaGet(ctx, env, "/api/tags");
  if (!tags) return base::Fail(tags.error());
  for (const std::string& n : LoadedModels(ctx, env)) loaded.insert(n);
  std::vector<Group> groups;
  try {
    for (const auto& m : tags->value("models", nlohmann::json::array())) {
      const std::string name = m.value("name", "");
      std::map<std::string, uint64_t> blobs;
      std::string weights;
      if (auto man = readManifest(env, name)) {
        for (const Layer& l : man->layers) {
          blobs[l.digest] = l.size;
          if (l.mediaType == kWeightsType) weights = l.digest;
        }
      }
      if (weights.empty()) weights = "name:" + name;
      if (blobs.empty()) blobs["name:" + name] = m.value("size", uint64_t{0});
      auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.weights == weights; });
      if (it == groups.end()) {
        groups.push_back(Group{{}, {}, weights, 0});
        it = groups.end() - 1;
      }
      it->names.push_back(name);
      for (auto& [k, v] : blobs) it->blobs[k] = v;
      int64_t used = 0;
      if (auto t = base::ParseRFC3339(m.value("modified_at", ""))) used = UnixMs(*t);
      if (env.ModelUsed) used = std::max(used, env.ModelUsed(name));
      it->lastUsed = std::max(it->lastUsed, used);
    }
  } catch (const std::exception& e) {
    return base::Fail(std::string("ollama: ") + e.what());
  }
  return groups;
}

struct Partials {
  std::vector<std::string> paths;
  uint64_t bytes = 0;
};

Partials modelPartials(const Env& env, const std::string& store) {
  Partials p;
  const std::string blobs = Join(store, {"blobs"});
  const auto cutoff = Now(env) - std::chrono::seconds(30);
  for (const std::string& n : ListDir(blobs).value_or(std::vector<std::string>{})) {
    if (!base::HasPrefix(n, "sha256-") || n.find("-partial") == std::string::npos) continue;
    const std::string path = Join(blobs, {n});
    auto st = LinkStat(path);
    if (!st || !S_ISREG(st->st_mode) || MTime(*st) > cutoff) continue;
    p.paths.push_back(path);
    p.bytes += static_cast<uint64_t>(st->st_size);
  }
  return p;
}

}  // namespace

std::vector<std::string> ModelDirs(const Env& env) {
  std::vector<std::string> out;
  if (const std::string tc = ToolchainDir(env); !tc.empty()) out.push_back(Join(tc, {"ollama-models"}));
  if (const std::string m = EnvVar(env, "OLLAMA_MODELS"); !m.empty()) out.push_back(m);
  if (!env.Home.empty()) out.push_back(Join(env.Home, {".ollama", "models"}));
  return out;
}

std::vector<std::string> LoadedModels(const base::Stop& ctx, const Env& env) {
  auto ps = ollamaGet(ctx, env, "/api/ps");
  if (!ps) return {};
  std::vector<std::string> out;
  try {
    for (const auto& m : ps->value("models", nlohmann::json::array())) out.push_back(m.value("name", ""));
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::vector<Suggestion> ModelSuggestions(const base::Stop& ctx, const Env& env) {
  std::set<std::string> loaded;
  auto groups = modelGroups(ctx, env, loaded);
  if (!groups) return {};
  std::map<std::string, int> holders;
  for (const Group& g : *groups)
    for (const auto& [k, v] : g.blobs) ++holders[k];
  std::vector<Suggestion> out;
  for (const Group& g : *groups) {
    if (!Unused(env, g.lastUsed)) continue;
    uint64_t size = 0;
    for (const auto& [k, v] : g.blobs)
      if (holders[k] == 1) size += v;
    if (size < kModelMin) continue;
    std::vector<std::string> names = g.names;
    std::sort(names.begin(), names.end());
    Suggestion s;
    s.ID = "model:" + g.weights;
    s.Group = "models";
    s.Label = names[0];
    s.Detail = "Download it again to use it.";
    if (names.size() > 1) {
      s.Label = base::Format("%s (+%d more)", names[0], static_cast<int>(names.size() - 1));
      std::vector<std::string> others(names.begin() + 1, names.end());
      std::string joined;
      for (const std::string& o : others) joined += (joined.empty() ? "" : ", ") + o;
      s.Detail = "Also deletes " + joined + ", made from it. Download it again to use it.";
    }
    s.Bytes = size;
    s.LastUsed = g.lastUsed;
    for (const std::string& n : g.names)
      if (loaded.count(n)) s.InUse = "It's loaded right now";
    out.push_back(std::move(s));
  }
  return out;
}

base::Status DeleteModels(const base::Stop& ctx, const Env& env, const std::string& id) {
  std::set<std::string> loaded;
  auto groups = modelGroups(ctx, env, loaded);
  if (!groups) return base::Fail(groups.error());
  auto it = std::find_if(groups->begin(), groups->end(), [&](const Group& g) { return "model:" + g.weights == id; });
  if (it == groups->end()) return base::Fail("model not found");
  for (const std::string& name : it->names) {
    httpc::Request req;
    req.method = "DELETE";
    req.url = baseURL(env) + "/api/delete";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = base::EncodeJSON(nlohmann::json{{"model", name}});
    req.timeout = std::chrono::milliseconds(0);
    req.stop = &ctx;
    auto resp = client().Do(req);
    if (!resp) return base::Fail(resp.error());
    if (resp->status != 200 && resp->status != 404)
      return base::Fail(base::Format("couldn't delete %s: %s", name, statusText(resp->status)));
  }
  return base::Ok();
}

std::vector<Suggestion> PartialSuggestions(const Env& env) {
  std::vector<Suggestion> out;
  std::set<std::string> seen;
  for (const std::string& dir : ModelDirs(env)) {
    if (!seen.insert(dir).second) continue;
    Partials p = modelPartials(env, dir);
    if (p.paths.empty()) continue;
    Suggestion s;
    s.ID = "modelpart:" + dir;
    s.Group = "models";
    s.Label = "Unfinished model downloads";
    s.Detail = "Pieces of model downloads that stopped partway. Nothing uses them.";
    s.Bytes = p.bytes;
    out.push_back(std::move(s));
  }
  return out;
}

base::Status DeletePartials(const Env& env, const std::string& storeDir) {
  std::string errs;
  for (const std::string& p : modelPartials(env, storeDir).paths) {
    if (auto st = Remove(env, ModelDirs(env), p); !st) errs += (errs.empty() ? "" : "\n") + st.error().message();
  }
  if (!errs.empty()) return base::Fail(errs);
  return base::Ok();
}

}  // namespace quenlor::cleanup
