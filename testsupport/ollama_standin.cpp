#include "testsupport/ollama_standin.h"

// Boost 1.74's Asio misses this include under C++23 with g++ 12.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace quenlor::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using beast::error_code;
using json = nlohmann::json;

namespace {

constexpr std::string_view kRegistry = "registry.ollama.ai";
constexpr std::string_view kModelMedia = "application/vnd.ollama.image.model";
constexpr std::string_view kParamsMedia = "application/vnd.ollama.image.params";

bool Has(const OllamaStandinSpec& spec, std::string_view name) {
  return std::find(spec.breaks.begin(), spec.breaks.end(), name) != spec.breaks.end();
}

// A model name's place in the store: registry, namespace, model and tag.
struct ModelRef {
  std::string host, ns, model, tag;
  std::string Path(const std::string& models_dir) const {
    return models_dir + "/manifests/" + host + "/" + ns + "/" + model + "/" + tag;
  }
  std::string Name() const {
    std::string n = model + ":" + tag;
    if (host == kRegistry) return ns == "library" ? n : ns + "/" + n;
    return host + "/" + ns + "/" + n;
  }
};

std::optional<ModelRef> ParseModel(std::string_view name) {
  std::string n(base::TrimSpace(name));
  if (n.empty()) return std::nullopt;
  ModelRef r;
  r.tag = "latest";
  size_t slash = n.rfind('/');
  size_t colon = n.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    r.tag = n.substr(colon + 1);
    n.resize(colon);
  }
  std::vector<std::string> parts = base::Split(n, '/');
  if (parts.size() == 1) {
    r.host = kRegistry, r.ns = "library", r.model = parts[0];
  } else if (parts.size() == 2) {
    r.host = kRegistry, r.ns = parts[0], r.model = parts[1];
  } else if (parts.size() == 3) {
    r.host = parts[0], r.ns = parts[1], r.model = parts[2];
  } else {
    return std::nullopt;
  }
  for (const std::string* p : {&r.host, &r.ns, &r.model, &r.tag}) {
    if (p->empty() || *p == "." || *p == ".." || p->find_first_of("\\\0", 0, 2) != std::string::npos) {
      return std::nullopt;
    }
  }
  return r;
}

std::string Rfc3339(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

json Details() {
  return {{"parent_model", ""},    {"format", "gguf"},         {"family", "llama"},
          {"families", {"llama"}}, {"parameter_size", "8.0B"}, {"quantization_level", "Q4_0"}};
}

std::string ManifestText(uint64_t size, const std::string& seed, std::optional<std::string> params_digest) {
  json layers = json::array();
  layers.push_back(
      {{"mediaType", kModelMedia}, {"digest", "sha256:" + base::HexEncode(base::Sha256(seed))}, {"size", size}});
  if (params_digest) layers.push_back({{"mediaType", kParamsMedia}, {"digest", *params_digest}, {"size", 20}});
  json m = {{"schemaVersion", 2},
            {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
            {"config",
             {{"mediaType", "application/vnd.docker.container.image.v1+json"},
              {"digest", "sha256:" + base::HexEncode(base::Sha256("config " + seed))},
              {"size", 100}}},
            {"layers", layers}};
  return m.dump();
}

void WriteManifest(const std::string& models_dir, const ModelRef& ref, const std::string& text) {
  std::string path = ref.Path(models_dir);
  (void)base::MkdirAll(base::DirName(path), 0755);
  (void)base::WriteFileAtomic(path, text, 0644);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// A loopback HTTP listener: one thread accepts, one thread serves each
// connection (blocking Beast reads and writes); Stop shuts the sockets down
// to wake them and joins every thread. Owners call Stop before their own
// members go.
class Listener {
 public:
  virtual ~Listener() = default;

  // Listens on 127.0.0.1 at the port (0 picks one); false with error set,
  // worded as the real server words it.
  bool Listen(uint16_t want) {
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), want);
    acceptor.open(ep.protocol(), ec);
    // Programs the test starts must not inherit the listener.
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (ec) {
      error = "listen tcp 127.0.0.1:" + std::to_string(want) +
              ": bind: " + (ec == asio::error::address_in_use ? std::string("address already in use") : ec.message());
      acceptor.close(ec);
      return false;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error = "listen tcp 127.0.0.1:" + std::to_string(want) + ": " + ec.message();
      acceptor.close(ec);
      return false;
    }
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { AcceptLoop(); });
    return true;
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void AcceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (!ec) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      // Joins the threads of connections that have ended.
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->done) {
          it->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      Conn& c = conns.emplace_back();
      c.fd = socket.native_handle();
      c.thread = std::thread([this, &c, s = std::move(socket)]() mutable {
        Serve(s);
        {
          // Marked under the lock, so that Stop never shuts down a reused descriptor.
          std::lock_guard l(mu);
          c.fd = -1;
          error_code ignored;
          s.close(ignored);
        }
        c.done = true;
      });
    }
  }

  // Blocks the connection until Stop.
  void WaitStopped() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping; });
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      for (auto& c : conns) {
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      }
      if (acceptor.is_open()) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    }
    cv.notify_all();
    if (accept_thread.joinable()) accept_thread.join();
    for (auto& c : conns) {
      if (c.thread.joinable()) c.thread.join();
    }
    conns.clear();
    error_code ignored;
    acceptor.close(ignored);
  }

  uint16_t port = 0;
  std::string error;
  mutable std::mutex mu;

 protected:
  virtual void Serve(tcp::socket& socket) = 0;

 private:
  struct Conn {
    std::thread thread;
    int fd = -1;
    std::atomic<bool> done{false};
  };
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::condition_variable cv;
  bool stopping = false;
  std::list<Conn> conns;
  std::thread accept_thread;
};

}  // namespace

struct OllamaStandinServer::Impl : Listener {
  OllamaStandinSpec spec;
  std::string models_dir;
  std::vector<Seen> seen;  // under mu
  std::mutex store_mu;     // the model store's files

  // --- the store ---

  std::vector<std::pair<ModelRef, std::string>> Manifests() {
    std::vector<std::pair<ModelRef, std::string>> out;
    std::error_code ec;
    fs::path root = fs::path(models_dir) / "manifests";
    std::vector<std::string> paths;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && it.depth() == 3) paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      fs::path rel = fs::path(p).lexically_relative(root);
      std::vector<std::string> parts;
      for (const auto& piece : rel) parts.push_back(piece.string());
      if (parts.size() != 4 || parts[3].starts_with(".")) continue;
      ModelRef r{parts[0], parts[1], parts[2], parts[3]};
      auto text = base::ReadFile(p);
      if (!text) continue;
      out.emplace_back(r, *text);
    }
    return out;
  }

  static uint64_t ManifestSize(const std::string& text) {
    json m = json::parse(text, nullptr, false);
    uint64_t total = 0;
    if (m.is_object() && m["layers"].is_array()) {
      for (const auto& l : m["layers"]) {
        if (l.contains("size") && l["size"].is_number_unsigned()) total += l["size"].get<uint64_t>();
      }
    }
    return total;
  }

  std::optional<std::string> FindManifest(const std::string& name) {
    auto ref = ParseModel(name);
    if (!ref) return std::nullopt;
    auto text = base::ReadFile(ref->Path(models_dir));
    if (!text) return std::nullopt;
    return *text;
  }

  // The parameters text of a model: its params layer's blob, one "key value"
  // line per member.
  std::string ParametersOf(const std::string& manifest) {
    json m = json::parse(manifest, nullptr, false);
    if (!m.is_object() || !m["layers"].is_array()) return "";
    for (const auto& l : m["layers"]) {
      if (l.value("mediaType", "") != kParamsMedia) continue;
      std::string digest = l.value("digest", "");
      std::string blob = models_dir + "/blobs/" + digest;
      std::replace(blob.begin() + static_cast<long>(models_dir.size()), blob.end(), ':', '-');
      auto text = base::ReadFile(blob);
      if (!text) return "";
      json p = json::parse(*text, nullptr, false);
      if (!p.is_object()) return "";
      std::string out;
      for (auto it = p.begin(); it != p.end(); ++it) {
        out += it.key() + std::string(std::max<size_t>(1, 31 - it.key().size()), ' ') +
               (it->is_string() ? it->get<std::string>() : it->dump()) + "\n";
      }
      return out;
    }
    return "";
  }

  // --- answers ---

  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/json; charset=utf-8";
    bool pull = false;  // stream the pull of pull_name instead
    std::string pull_name;
    bool hang = false;
  };

  static Answer Text(int status, std::string body, std::string type) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.type = std::move(type);
    return a;
  }
  static Answer JSON(int status, const json& j) { return Text(status, j.dump(), "application/json; charset=utf-8"); }
  static Answer Hang() {
    Answer a;
    a.hang = true;
    return a;
  }
  static Answer PullOf(std::string name) {
    Answer a;
    a.pull = true;
    a.pull_name = std::move(name);
    return a;
  }
  static Answer Error(int status, const std::string& msg) { return JSON(status, json{{"error", msg}}); }
  static Answer NotFound(const std::string& model) { return Error(404, "model '" + model + "' not found"); }

  static std::string ModelArg(const json& body) {
    for (const char* k : {"model", "name"}) {
      if (body.is_object() && body.contains(k) && body[k].is_string()) return body[k].get<std::string>();
    }
    return "";
  }

  Answer Dispatch(const std::string& method, const std::string& path, const std::string& raw) {
    if (Has(spec, "hang")) return Hang();
    json body = json::parse(raw, nullptr, false);
    std::lock_guard store(store_mu);
    if (path == "/" && (method == "GET" || method == "HEAD")) return Text(200, "Ollama is running", "text/plain");
    if (path == "/api/version" && method == "GET") {
      if (Has(spec, "version")) return JSON(200, {{"build", spec.version}});
      if (Has(spec, "other_version")) return JSON(200, {{"version", "0.0.1"}});
      return JSON(200, {{"version", spec.version}});
    }
    if (path == "/standin/env" && method == "GET") {
      json env = json::object();
      for (char** e = environ; e && *e; e++) {
        std::string_view kv(*e);
        size_t eq = kv.find('=');
        if (eq != std::string_view::npos && kv.starts_with("OLLAMA_")) {
          env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
        }
      }
      env["pid"] = static_cast<int64_t>(getpid());
      return JSON(200, env);
    }
    if (path == "/api/tags" && method == "GET") {
      json models = json::array();
      for (const auto& [ref, text] : Manifests()) {
        struct stat st {};
        ::stat(ref.Path(models_dir).c_str(), &st);
        json m = {{"name", ref.Name()},
                  {"model", ref.Name()},
                  {"modified_at", Rfc3339(st.st_mtime)},
                  {"size", ManifestSize(text)},
                  {"digest", base::HexEncode(base::Sha256(text))}};
        if (!Has(spec, "tags")) m["details"] = Details();
        models.push_back(m);
      }
      // Broken, the entries lack their details, and an empty list is no list.
      if (Has(spec, "tags") && models.empty()) return JSON(200, {{"models", nullptr}});
      return JSON(200, {{"models", models}});
    }
    if (path == "/api/ps" && method == "GET") {
      if (Has(spec, "ps")) return JSON(200, {{"models", json::object()}});
      json models = json::array();
      if (Has(spec, "busy")) {
        auto all = Manifests();
        std::string name = all.empty() ? "llama3.2:latest" : all[0].first.Name();
        models.push_back({{"name", name},
                          {"model", name},
                          {"size", 1000},
                          {"digest", base::HexEncode(base::Sha256(name))},
                          {"details", Details()},
                          {"expires_at", Rfc3339(time(nullptr) + 300)},
                          {"size_vram", 0}});
      }
      return JSON(200, {{"models", models}});
    }
    if (path == "/api/show" && method == "POST") {
      std::string name = ModelArg(body);
      auto manifest = FindManifest(name);
      if (!manifest) return NotFound(name);
      json info = {{"general.architecture", "llama"}, {"general.parameter_count", 8030261248}};
      if (!Has(spec, "show")) info["llama.context_length"] = 131072;
      std::string params = ParametersOf(*manifest);
      if (params.empty()) params = "stop                           \"<|eot_id|>\"";
      if (Has(spec, "create_context_tag")) params = "stop                           \"<|eot_id|>\"";
      return JSON(200, {{"license", ""},
                        {"modelfile", "FROM " + name + "\n"},
                        {"parameters", params},
                        {"template", "{{ .Prompt }}"},
                        {"details", Details()},
                        {"model_info", info},
                        {"capabilities", {"completion"}},
                        {"modified_at", Rfc3339(time(nullptr))}});
    }
    if (path == "/api/create" && method == "POST") {
      std::string name = ModelArg(body);
      auto ref = ParseModel(name);
      if (!ref) return Error(400, "invalid model name");
      std::string from =
          body.is_object() && body.contains("from") && body["from"].is_string() ? body["from"].get<std::string>() : "";
      auto base_manifest = FindManifest(from);
      if (!base_manifest) return NotFound(from);
      std::optional<std::string> params_digest;
      if (body.contains("parameters") && body["parameters"].is_object() && !body["parameters"].empty()) {
        std::string ptext = body["parameters"].dump();
        std::string hex = base::HexEncode(base::Sha256(ptext));
        (void)base::MkdirAll(models_dir + "/blobs", 0755);
        (void)base::WriteFileAtomic(models_dir + "/blobs/sha256-" + hex, ptext, 0644);
        params_digest = "sha256:" + hex;
      }
      WriteManifest(models_dir, *ref, ManifestText(ManifestSize(*base_manifest), from, params_digest));
      return JSON(200, {{"status", "success"}});
    }
    if (path == "/api/delete" && method == "DELETE") {
      std::string name = ModelArg(body);
      auto ref = ParseModel(name);
      if (!ref || !base::FileExists(ref->Path(models_dir))) return NotFound(name);
      ::unlink(ref->Path(models_dir).c_str());
      return Text(200, "", "text/plain");
    }
    if (path == "/api/pull" && method == "POST") {
      if (Has(spec, "pull_refused")) return Error(500, "pull refused");
      std::string name = ModelArg(body);
      if (!ParseModel(name)) return Error(400, "invalid model name");
      return PullOf(name);
    }
    if ((path == "/api/chat" || path == "/api/generate") && method == "POST") {
      bool broken = Has(spec, path == "/api/chat" ? "chat_route" : "generate_route");
      std::string name = ModelArg(body);
      if (broken) return Text(404, "404 page not found", "text/plain");
      if (!FindManifest(name)) return NotFound(name);
      if (path == "/api/chat") {
        return JSON(200, {{"model", name},
                          {"created_at", Rfc3339(time(nullptr))},
                          {"message", {{"role", "assistant"}, {"content", "Hello."}}},
                          {"done", true}});
      }
      return JSON(200, {{"model", name}, {"created_at", Rfc3339(time(nullptr))}, {"response", ""}, {"done", true}});
    }
    if (path == "/v1/chat/completions" && method == "POST") {
      std::string name = ModelArg(body);
      if (Has(spec, "openai_chat_route")) return Text(404, "404 page not found", "text/plain");
      if (!FindManifest(name)) {
        return JSON(404, {{"error",
                           {{"message", "model \"" + name + "\" not found, try pulling it first"},
                            {"type", "api_error"},
                            {"param", nullptr},
                            {"code", nullptr}}}});
      }
      return JSON(
          200,
          {{"id", "chatcmpl-1"},
           {"object", "chat.completion"},
           {"model", name},
           {"choices",
            {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "Hello."}}}, {"finish_reason", "stop"}}}}});
    }
    if (path == "/v1/models" && method == "GET") {
      if (Has(spec, "openai_models")) return JSON(200, {{"object", "list"}, {"data", nullptr}});
      json data = json::array();
      for (const auto& [ref, text] : Manifests()) {
        data.push_back({{"id", ref.Name()}, {"object", "model"}, {"created", 0}, {"owned_by", ref.ns}});
      }
      return JSON(200, {{"object", "list"}, {"data", data}});
    }
    return Text(404, "404 page not found", "text/plain");
  }

  void Serve(tcp::socket& socket) override {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      http::read(socket, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      std::string method(req.method_string()), target(req.target());
      std::string path = target.substr(0, target.find('?'));
      {
        std::lock_guard lock(mu);
        seen.push_back({method, path, req.body()});
      }
      Answer a = Dispatch(method, path, req.body());
      if (a.hang) {
        WaitStopped();
        return;
      }
      if (a.pull) {
        Pull(socket, a.pull_name);
        return;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(a.status));
      res.set(http::field::content_type, a.type);
      res.set(http::field::date, "Thu, 01 Jan 2026 00:00:00 GMT");
      res.keep_alive(req.keep_alive());
      if (method != "HEAD") res.body() = std::move(a.body);
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  // The pull's NDJSON stream, one chunk per line, each written on its own.
  // It ends the connection afterwards (the client reads to the stream's end).
  void Pull(tcp::socket& socket, const std::string& name) {
    error_code ec;
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    asio::write(socket, asio::buffer(head), ec);
    auto line = [&](const json& j) {
      std::string l = j.dump() + "\n";
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", l.size());
      std::string chunk = size + l + "\r\n";
      asio::write(socket, asio::buffer(chunk), ec);
      return !ec && !Stopping();
    };
    const uint64_t total = 1000000;
    const std::string digest = "sha256:" + base::HexEncode(base::Sha256(name));
    const int lines = std::max(0, spec.pull_progress_lines);
    if (!line({{"status", "pulling manifest"}})) return;
    if (Has(spec, "pull_error")) {
      if (!line({{"error", "pull model manifest: file does not exist"}})) return;
      asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
      return;
    }
    for (int i = 1; i <= lines; i++) {
      json p = {{"status", "pulling " + digest.substr(7, 12)},
                {"digest", digest},
                {"total", total},
                {"completed", total * static_cast<uint64_t>(i) / static_cast<uint64_t>(lines)}};
      if (!line(p)) return;
      // The cut stream ends after its first progress line, without its last chunk.
      if (Has(spec, "pull_cut")) return;
    }
    if (auto ref = ParseModel(name)) {
      std::lock_guard store(store_mu);
      WriteManifest(models_dir, *ref, ManifestText(total, name, std::nullopt));
    }
    if (!line({{"status", "success"}})) return;
    asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
  }
};

OllamaStandinServer::OllamaStandinServer(OllamaStandinSpec spec, std::string models_dir, uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->spec = std::move(spec);
  impl_->models_dir = std::move(models_dir);
  impl_->Listen(port);
}

OllamaStandinServer::~OllamaStandinServer() { Stop(); }
void OllamaStandinServer::Stop() { impl_->Stop(); }
bool OllamaStandinServer::ok() const { return impl_->port != 0; }
std::string OllamaStandinServer::error() const { return impl_->error; }
uint16_t OllamaStandinServer::port() const { return impl_->port; }
std::string OllamaStandinServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<OllamaStandinServer::Seen> OllamaStandinServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

void OllamaStandinServer::RunForever() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  Stop();
}

void AddStoreModel(const std::string& models_dir, const std::string& name, uint64_t size) {
  auto ref = ParseModel(name);
  if (!ref) return;
  WriteManifest(models_dir, *ref, ManifestText(size, name, std::nullopt));
}

std::string OllamaStandinProgram() { return QUENLOR_OLLAMA_STANDIN; }

void WriteOllamaFolder(const std::string& folder, const OllamaStandinSpec& spec) {
  std::string script = "#!/bin/sh\nexec " + base::ShellQuote(OllamaStandinProgram()) + " --standin-version " +
                       base::ShellQuote(spec.version) + " --standin-pull-lines " +
                       std::to_string(spec.pull_progress_lines);
  for (const auto& b : spec.breaks) script += " --standin-break " + base::ShellQuote(b);
  script += " \"$@\"\n";
  (void)base::MkdirAll(folder + "/bin", 0755);
  (void)base::MkdirAll(folder + "/lib/ollama", 0755);
  (void)base::WriteFileAtomic(folder + "/lib/ollama/README", "The stand-in's libraries go here.\n", 0644);
  (void)base::WriteFileAtomic(folder + "/bin/ollama", script, 0755);
}

std::string PackOllamaRelease(const std::string& path, const OllamaStandinSpec& spec, bool top_folder) {
  TempDir dir;
  std::string root = dir.Join("release");
  WriteOllamaFolder(root, spec);
  std::string prefix = top_folder ? "ollama-linux-amd64/" : "";
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_zstd(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return "";
  }
  auto add = [&](const std::string& name, bool is_dir, const std::string& data, mode_t perm) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, is_dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, perm);
    archive_entry_set_mtime(e, 1767225600, 0);
    if (!is_dir) archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    if (!is_dir) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  if (top_folder) add("ollama-linux-amd64", true, "", 0755);
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    std::string rel = prefix + p.lexically_relative(root).string();
    if (fs::is_directory(p, ec)) {
      add(rel, true, "", 0755);
    } else {
      auto data = base::ReadFile(p.string());
      struct stat st {};
      ::stat(p.c_str(), &st);
      add(rel, false, data ? *data : "", st.st_mode & 0777);
    }
  }
  if (spec.filler_bytes > 0) {
    // Bytes that zstd can't shrink, made and written a piece at a time.
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, (prefix + "lib/ollama/filler.bin").c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, 1767225600, 0);
    archive_entry_set_size(e, static_cast<la_int64_t>(spec.filler_bytes));
    archive_write_header(a, e);
    archive_entry_free(e);
    std::vector<uint64_t> piece(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t left = spec.filler_bytes; left > 0;) {
      for (auto& w : piece) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        w = x;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size() * sizeof(uint64_t)));
      if (archive_write_data(a, piece.data(), n) < 0) break;
      left -= n;
    }
  }
  archive_write_close(a);
  archive_write_free(a);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  base::Digester d(base::DigestKind::kSha256);
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
    d.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
  ::close(fd);
  return base::HexEncode(d.Sum());
}

// ---------------------------------------------------------------------------

namespace {

// Serves files by path, each streamed from its file with Content-Length
// (never held whole), for release archives of any size.
class FileServer : public Listener {
 public:
  FileServer() { Listen(0); }
  ~FileServer() override { Stop(); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
  void Add(const std::string& path, const std::string& file) {
    std::lock_guard lock(mu);
    files_[path] = file;
  }

 protected:
  void Serve(tcp::socket& socket) override {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer buf;
    std::vector<char> piece(1 << 20);
    for (;;) {
      http::request_parser<http::string_body> parser;
      http::read(socket, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      std::string target(req.target());
      std::string file;
      {
        std::lock_guard lock(mu);
        auto it = files_.find(target.substr(0, target.find('?')));
        if (it != files_.end()) file = it->second;
      }
      int fd = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        std::string_view nf = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found";
        asio::write(socket, asio::buffer(nf), ec);
        if (ec) return;
        continue;
      }
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(st.st_size) +
          "\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      off_t off = 0;
      while (!ec && req.method() != http::verb::head && off < st.st_size) {
        ssize_t n = ::pread(fd, piece.data(), piece.size(), off);
        if (n <= 0) break;
        asio::write(socket, asio::buffer(piece.data(), static_cast<size_t>(n)), ec);
        off += n;
      }
      ::close(fd);
      if (ec || off < st.st_size || !req.keep_alive()) return;
    }
  }

 private:
  std::map<std::string, std::string> files_;  // under mu
};

}  // namespace

struct OllamaReleaseHost::Impl {
  StandIn server;
  FileServer files;
  TempDir dir;
  std::mutex mu;
  struct Release {
    std::string archive_path, sha;
    bool no_digest = false, bad_digest = false;
  };
  std::map<std::string, Release> releases;  // by version
  std::optional<Latest> latest;
  std::optional<json> compat;
  std::map<std::string, std::string> pages;  // by path and query
};

namespace {

std::string ArchiveName() {
#if defined(__aarch64__)
  return "ollama-linux-arm64.tar.zst";
#else
  return "ollama-linux-amd64.tar.zst";
#endif
}

}  // namespace

OllamaReleaseHost::OllamaReleaseHost() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->server.Route("GET", "/ollama/ollama/releases/download/*", [impl](const StandIn::Request& req) {
    constexpr std::string_view kPrefix = "/ollama/ollama/releases/download/v";
    if (!req.path.starts_with(kPrefix)) return StandIn::Reply(404, "Not Found");
    std::string rest = req.path.substr(kPrefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return StandIn::Reply(404, "Not Found");
    std::string version = rest.substr(0, slash), file = rest.substr(slash + 1);
    std::lock_guard lock(impl->mu);
    auto it = impl->releases.find(version);
    if (it == impl->releases.end()) return StandIn::Reply(404, "Not Found");
    const auto& rel = it->second;
    if (file == "sha256sum.txt") {
      std::string sha = rel.bad_digest ? std::string(64, '0') : rel.sha;
      std::string text = base::HexEncode(base::Sha256("darwin")) + "  ./ollama-darwin.tgz\n";
      if (!rel.no_digest) text += sha + "  ./" + ArchiveName() + "\n";
      text += base::HexEncode(base::Sha256("windows")) + "  ./ollama-windows-amd64.zip\n";
      return StandIn::Reply(200, text, {{"Content-Type", "text/plain"}});
    }
    if (file != ArchiveName()) return StandIn::Reply(404, "Not Found");
    // As the real host does, the archive itself comes from a download server.
    return StandIn::Reply(302, "").With("Location", impl->files.URL() + req.path);
  });
  impl->server.Route("GET", "/repos/ollama/ollama/releases/latest", [impl](const StandIn::Request&) {
    std::lock_guard lock(impl->mu);
    if (!impl->latest || impl->latest->redirect_only) {
      return StandIn::Reply::JSON(404, R"({"message":"Not Found","status":"404"})");
    }
    const Latest& l = *impl->latest;
    if (l.api_status != 200) {
      return StandIn::Reply::JSON(l.api_status, R"({"message":"API rate limit exceeded"})");
    }
    if (l.api_not_json) return StandIn::Reply(200, "<html>not json</html>", {{"Content-Type", "text/html"}});
    json j = {{"tag_name", l.tag}, {"name", l.tag}, {"draft", false}, {"prerelease", false}};
    if (l.published_at) j["published_at"] = *l.published_at;
    return StandIn::Reply::JSON(200, j.dump());
  });
  impl->server.Route("GET", "/ollama/ollama/releases/latest", [impl](const StandIn::Request&) {
    std::lock_guard lock(impl->mu);
    if (!impl->latest) return StandIn::Reply(404, "Not Found");
    return StandIn::Reply(302, "").With("Location",
                                        impl->server.URL() + "/ollama/ollama/releases/tag/" + impl->latest->tag);
  });
  impl->server.Route("GET", "/compat/ollama.json", [impl](const StandIn::Request&) {
    std::lock_guard lock(impl->mu);
    if (!impl->compat) return StandIn::Reply(404, "Not Found");
    return StandIn::Reply::JSON(200, impl->compat->dump());
  });
}

OllamaReleaseHost::~OllamaReleaseHost() {
  impl_->server.Stop();
  impl_->files.Stop();
}
std::string OllamaReleaseHost::base_url() const { return impl_->server.URL(); }
StandIn& OllamaReleaseHost::server() { return impl_->server; }

void OllamaReleaseHost::AddRelease(const std::string& version, const OllamaStandinSpec& spec, bool no_digest,
                                   bool bad_digest, bool top_folder) {
  OllamaStandinSpec s = spec;
  s.version = version;
  std::string path = impl_->dir.Join("release-" + version + "-" + std::to_string(impl_->releases.size()) + ".tar.zst");
  // As the real Linux release: bin/ollama and lib/ollama at the top.
  std::string sha = PackOllamaRelease(path, s, top_folder);
  std::lock_guard lock(impl_->mu);
  impl_->releases[version] = Impl::Release{path, sha, no_digest, bad_digest};
  impl_->files.Add("/ollama/ollama/releases/download/v" + version + "/" + ArchiveName(), path);
}

void OllamaReleaseHost::SetLatest(const Latest& latest) {
  std::lock_guard lock(impl_->mu);
  impl_->latest = latest;
}

void OllamaReleaseHost::SetCompat(std::optional<nlohmann::json> doc) {
  std::lock_guard lock(impl_->mu);
  impl_->compat = std::move(doc);
}

void OllamaReleaseHost::SetLibraryPage(const std::string& path_and_query, const std::string& html) {
  std::string path = path_and_query.substr(0, path_and_query.find('?'));
  {
    std::lock_guard lock(impl_->mu);
    bool routed = false;
    for (const auto& [k, v] : impl_->pages) {
      if (k.substr(0, k.find('?')) == path) routed = true;
    }
    impl_->pages[path_and_query] = html;
    if (routed) return;
  }
  Impl* impl = impl_.get();
  impl_->server.Route("GET", path, [impl](const StandIn::Request& req) {
    std::lock_guard lock(impl->mu);
    auto it = impl->pages.find(req.target);
    if (it == impl->pages.end()) return StandIn::Reply(404, "Not Found");
    return StandIn::Reply(200, it->second, {{"Content-Type", "text/html; charset=utf-8"}});
  });
}

}  // namespace quenlor::testsupport
