// herdr-core's client: its places, sockets, one JSON-RPC call and the small operations built on it.
#include <algorithm>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::herdr {

namespace {

/// The kind of the error object's data.kind, carried by the error's cause.
constexpr std::string_view kCoreDataKind = "herdr.core.data:";

constexpr Duration kCoreRunDeadline{30000};
constexpr Duration kCoreCallDeadline{30000};

}  // namespace

// ---------------------------------------------------------------------------
// Errors

base::Error CoreError(int64_t code, std::string_view message, std::string_view data_kind) {
  base::Error data = base::Error("").WithKind(std::string(kCoreDataKind) + std::string(data_kind));
  return base::Error("herdr-core: " + std::string(message), std::move(data))
      .WithKind(std::string(kCoreErrorKind))
      .WithCode(static_cast<int>(code));
}

bool IsCoreError(const base::Error& err) { return err.Is(kCoreErrorKind); }

std::string CoreErrorDataKind(const base::Error& err) {
  const base::Error* e = err.Find(kCoreErrorKind);
  if (!e || !e->cause() || !e->cause()->kind().starts_with(kCoreDataKind)) return "";
  return std::string(e->cause()->kind().substr(kCoreDataKind.size()));
}

// ---------------------------------------------------------------------------
// Places and programs

std::string CoreStateDir() {
  if (std::string d = base::Getenv("XDG_DATA_HOME"); !d.empty()) return base::JoinPath(d, "herdr-core");
  if (std::string h = base::Getenv("HOME"); !h.empty()) return base::JoinPath(h, ".local/share/herdr-core");
  return "";
}

std::vector<std::string> CoreRuntimeDirs() {
  std::string r = base::Getenv("XDG_RUNTIME_DIR");
  if (r.empty()) return {};
  return {base::JoinPath(r, "herdr-core")};
}

std::string alnum(std::string_view text) {
  std::string out;
  for (char c : base::ToLower(text))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out;
}

std::optional<std::string> corePipeSession(std::string_view name, std::string_view user) {
  constexpr std::string_view kPrefix = "herdr-core-";
  if (name.size() < kPrefix.size() || base::ToLower(name.substr(0, kPrefix.size())) != kPrefix) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  if (base::ToLower(rest.substr(0, dash)) != user) return std::nullopt;
  std::string_view after = rest.substr(dash + 1);
  if (!after.ends_with(".sock")) return std::nullopt;
  std::string_view session = after.substr(0, after.size() - 5);
  if (session.empty() || session.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(session);
}

std::map<std::string, std::string> corePipes(const std::vector<std::string>& runtime_dirs) {
  std::map<std::string, std::string> out;
  const std::string user = alnum(base::UserName());
  for (const auto& dir : runtime_dirs) {
    auto names = base::ReadNames(dir);
    if (!names) continue;
    for (const auto& n : *names) {
      auto session = corePipeSession(n, user);
      if (!session) continue;
      std::string path = base::JoinPath(dir, n);
      if (isEndpoint(path)) out[*session] = path;
    }
  }
  return out;
}

base::Result<std::string> CoreBinary() {
  const std::string path = base::Getenv("PATH");
  for (const char* name : {"herdr-core", "hc"})
    if (auto p = base::LookPath(name, path)) return *p;
  std::vector<std::string> files;
  if (auto home = base::HomeDir(); home && !home->empty()) {
    files.push_back(base::JoinPath(*home, ".local/bin/hc"));
    files.push_back(base::JoinPath(*home, ".local/bin/herdr-core"));
  }
  files.push_back("/usr/local/bin/hc");
  files.push_back("/opt/homebrew/bin/hc");
  for (const auto& f : files)
    if (base::FileExists(f) && !base::IsDir(f)) return f;
  return base::Fail("herdr-core isn't installed on this computer");
}

base::Result<std::string> Watcher::CoreSocket(const std::string& name) const {
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(st_->mu);
    dirs = st_->coreRuntime;
  }
  auto pipes = corePipes(dirs);
  auto it = pipes.find(name.empty() ? "default" : name);
  if (it == pipes.end()) return base::Fail("herdr-core isn't running on this computer");
  return it->second;
}

// ---------------------------------------------------------------------------
// The wire

base::Status coreSend(Conn& c, int id, std::string_view method, const json& params) {
  ordered_json req;
  req["id"] = id;
  req["jsonrpc"] = "2.0";
  req["method"] = std::string(method);
  req["params"] = (params.is_null() || params.empty()) ? ordered_json::object() : ordered_json(params);
  return c.WriteAll(base::EncodeJSON(req, {.escape_html = false}) + "\n");
}

std::optional<base::Error> coreErrorOf(const json& e) {
  if (!e.is_object()) return std::nullopt;
  int64_t code = 0;
  std::string message, kind;
  if (auto it = e.find("code"); it != e.end() && !it->is_null()) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) return std::nullopt;
    code = it->get<int64_t>();
  }
  if (auto it = e.find("message"); it != e.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    message = it->get<std::string>();
  }
  if (auto it = e.find("data"); it != e.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    if (auto k = it->find("kind"); k != it->end() && !k->is_null()) {
      if (!k->is_string()) return std::nullopt;
      kind = k->get<std::string>();
    }
  }
  return CoreError(code, message, kind);
}

base::Result<std::string> coreCallDeadline(const base::Stop& stop, const std::string& endpoint, std::string_view method,
                                           const json& params, Duration deadline, bool want_result, size_t max_line) {
  auto c = dial(stop, endpoint);
  if (!c) return base::Fail(c.error());
  Conn& conn = **c;
  conn.SetDeadline(std::chrono::steady_clock::now() + deadline);
  if (auto st = coreSend(conn, 1, method, params); !st) return base::Fail(st.error());
  for (;;) {
    auto line = conn.ReadLine(max_line);
    if (!line) {
      if (line.error().Is(kCleanEOFKind))
        return base::Fail(base::Error("herdr-core: no answer").WithKind(std::string(kNoAnswerKind)));
      return base::Fail(line.error());
    }
    json v = base::ParseJSON(*line).value_or(json(json::value_t::discarded));
    if (v.is_discarded() || !v.is_object()) continue;
    auto id = v.find("id");
    if (id == v.end() || id->dump() != "1") continue;
    if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
      auto err = coreErrorOf(*e);
      if (!err) continue;
      return base::Fail(std::move(*err));
    }
    auto r = v.find("result");
    if (r == v.end()) {
      if (want_result) return base::Fail("herdr-core: the answer has no result");
      return std::string();
    }
    return base::EncodeJSON(*r, {.escape_html = false});
  }
}

// ---------------------------------------------------------------------------
// Operations

const std::vector<std::string>& CoreCallMethods() {
  static const std::vector<std::string> methods = {"terminal.kill", "terminal.read", "terminal.label", "terminal.send"};
  return methods;
}

base::Result<std::string> CoreCall(const base::Stop& stop, const std::string& endpoint, const std::string& method,
                                   const std::string& params_json) {
  const auto& allowed = CoreCallMethods();
  if (std::find(allowed.begin(), allowed.end(), method) == allowed.end())
    return base::Fail(method + " isn't something Quenlor does in herdr-core");
  json params = json::object();
  if (!params_json.empty()) {
    params = base::ParseJSON(params_json).value_or(json(json::value_t::discarded));
    if (params.is_discarded() || !(params.is_object() || params.is_null()))
      return base::Fail("the params of " + method + " aren't a JSON object");
    if (params.is_null()) params = json::object();
  }
  return coreCallDeadline(stop, endpoint, method, params, kCoreCallDeadline, true);
}

base::Result<std::string> CoreRun(const base::Stop& stop, const std::string& endpoint, const std::string& folder,
                                  const std::vector<std::string>& argv) {
  json params = {{"argv", json(argv)}};
  if (argv.empty()) params["argv"] = json::array();
  if (!folder.empty()) params["cwd"] = folder;
  auto raw = coreCallDeadline(stop, endpoint, "terminal.run", params, kCoreRunDeadline, true);
  if (!raw) return base::Fail(raw.error());
  auto v = decodeResult(*raw);
  if (!v) return base::Fail(v.error());
  std::string address;
  if (v->is_object()) {
    if (auto t = v->find("terminal"); t != v->end() && t->is_object()) {
      if (auto a = t->find("address"); a != t->end() && a->is_string()) address = a->get<std::string>();
    }
    if (address.empty())
      if (auto a = v->find("address"); a != v->end() && a->is_string()) address = a->get<std::string>();
  }
  if (address.empty()) return base::Fail("herdr-core didn't say which terminal it made");
  return address;
}

base::Status corePrompt(const base::Stop& stop, const std::string& text, const Agent& a) {
  auto r = coreCallDeadline(stop, a.Socket, "terminal.send", json{{"terminal", a.PaneID}, {"text", text}},
                            kCallDeadline, false);
  if (!r) {
    if (IsCoreError(r.error()) && CoreErrorDataKind(r.error()) == "blocked")
      return base::Fail(APIError("agent_blocked", r.error().Find(kCoreErrorKind)->message()));
    return base::Fail(r.error());
  }
  return base::Ok();
}

base::Status coreKeys(const base::Stop& stop, const std::vector<std::string>& keys, const Agent& a) {
  auto r = coreCallDeadline(stop, a.Socket, "terminal.keys", json{{"terminal", a.PaneID}, {"keys", json(keys)}},
                            kCallDeadline, false);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::string> coreRead(const base::Stop& stop, int lines, const Agent& a) {
  auto raw = coreCallDeadline(stop, a.Socket, "terminal.read", json{{"terminal", a.PaneID}, {"lines", lines}},
                              kCallDeadline, true);
  if (!raw) return base::Fail(raw.error());
  auto v = decodeResult(*raw);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("herdr-core: the screen can't be read");
  auto t = v->find("text");
  if (t == v->end() || t->is_null()) return std::string();
  if (!t->is_string()) return base::Fail("herdr-core: the screen can't be read");
  return t->get<std::string>();
}

base::Result<AttachCommand> CoreAttachCommand(const Agent& a) {
  auto bin = CoreBinary();
  if (!bin) return base::Fail(bin.error());
  AttachCommand cmd;
  cmd.program = *bin;
  cmd.args = {"attach", a.PaneID};
  cmd.env = {"HC_SESSION=" + (a.Session.empty() ? std::string("default") : a.Session)};
  return cmd;
}

}  // namespace quenlor::herdr
