// Testing MCP servers: a remote server through the MCP handshake over HTTP,
// a local one by starting its command and speaking the handshake over its
// standard input and output, an account server with a stored key through
// the vault's connection test.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/internal/exec/env.h"
#include "agent/internal/integrations/servers.h"
#include "agent/internal/integrationtool/tool.h"
#include "agent/internal/proctree/proctree.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"
#include "pkg/base/waiter.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::integrationtool {
namespace {

using namespace std::chrono_literals;

constexpr auto kRemoteLimit = 30s;
constexpr auto kLocalLimit = 120s;
constexpr size_t kMaxRemoteBody = 4u << 20;
constexpr size_t kMaxLine = 8u << 20;
constexpr size_t kFirstLineBuffer = 1u << 20;
constexpr size_t kQueueLines = 16;
/// The latest error output kept of a local server; the answer shows its end.
constexpr size_t kKeepStderr = 64u << 10;
constexpr size_t kTailBytes = 400;
constexpr int kMaxRedirects = 10;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"quenlor","version":"1.0.0"}}})";
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})";

/// The names of the tools in a tools/list answer; anything not of the form
/// {"result": {"tools": [{"name": ...}, ...]}} gives none.
std::vector<std::string> toolNames(std::string_view answer) {
  auto j = base::ParseJSON(answer);
  if (!j || j->is_null()) return {};
  if (!j->is_object()) return {};
  auto r = j->find("result");
  if (r == j->end() || r->is_null()) return {};
  if (!r->is_object()) return {};
  auto tools = r->find("tools");
  if (tools == r->end() || tools->is_null()) return {};
  if (!tools->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& t : *tools) {
    if (t.is_null()) {
      names.emplace_back();
      continue;
    }
    if (!t.is_object()) return {};
    auto n = t.find("name");
    if (n == t.end() || n->is_null()) {
      names.emplace_back();
    } else if (n->is_string()) {
      names.push_back(n->get<std::string>());
    } else {
      return {};
    }
  }
  return names;
}

/// The program as a child with environment env finds it: a name with '/' as
/// it is, else the first executable of that name in the folders of env's
/// PATH (base::EnvPath), else on the agent's own search path.
base::Result<std::string> lookPathIn(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  for (const std::string& path : {base::EnvPath(env).value_or(""), base::Getenv("PATH")}) {
    if (auto found = base::LookPath(program, path, base::RelativeDirs::kFromHere)) return *found;
  }
  return base::Fail(base::Errorf("exec: %q: executable file not found in $PATH", program));
}

/// The end of a local server's error output as the answer shows it.
std::string tail(std::string_view err) {
  std::string_view t = base::TrimSpace(err);
  if (t.empty()) return "";
  if (t.size() > kTailBytes) {
    t = t.substr(t.size() - kTailBytes);
    // Starts on a character, not inside one.
    while (!t.empty() && (static_cast<unsigned char>(t.front()) & 0xC0) == 0x80) t.remove_prefix(1);
    return ": …" + std::string(t);
  }
  return ": " + std::string(t);
}

// ---- remote ----

bool redirectAllowed(const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u) return false;
  return u->scheme == "https" || (u->scheme == "http" && base::LoopbackHost(u->Host()));
}

struct Remote {
  const httpc::Client& client;
  const std::string& url;
  const base::Stop& stop;
  std::string session;

  /// The answer's JSON text, or why there is none.
  base::Result<std::string> post(std::string_view body) {
    httpc::Request req;
    req.method = "POST";
    req.url = url;
    req.body = std::string(body);
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRemoteLimit);
    req.maxResponseBytes = kMaxRemoteBody;
    req.keepPartialBody = true;
    req.stop = &stop;
    base::Result<httpc::Response> resp;
    for (int hops = 0;; ++hops) {
      req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
      if (!session.empty()) req.headers.emplace_back("Mcp-Session-Id", session);
      resp = client.Do(req);
      if (!resp) return base::Fail(base::Errorf("couldn't reach it: %v", resp.error()));
      int s = resp->status;
      bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
      if (!redirect || resp->redirectURL.empty() || !redirectAllowed(resp->redirectURL)) break;
      if (hops + 1 >= kMaxRedirects) return base::Fail(std::string("couldn't reach it: stopped after 10 redirects"));
      req.url = resp->redirectURL;
      if (s != 307 && s != 308) {
        req.method = "GET";
        req.body.clear();
      }
    }
    if (auto id = resp->Header("Mcp-Session-Id"); !id.empty()) session = id;
    if (resp->status == 401 || resp->status == 403) {
      return base::Fail(std::string("it needs a sign-in or a key: add it again with auth signin (or key)"));
    }
    if (resp->status >= 300) return base::Fail(base::Errorf("it answered HTTP %d", resp->status));
    if (resp->Header("Content-Type").find("text/event-stream") == std::string::npos) return std::move(resp->body);
    std::string data;
    for (const auto& line : base::Split(resp->body, '\n')) {
      if (base::HasPrefix(line, "data:")) data = std::string(base::TrimSpace(std::string_view(line).substr(5)));
    }
    return data;
  }
};

/// The tool names of the remote server at url, after the MCP handshake.
base::Result<std::vector<std::string>> probeRemote(const base::Stop& stop, const std::string& url) {
  base::DeadlineStop limit(stop, kRemoteLimit);
  // A plain client: no stored credentials, and redirects only to https or
  // this computer (judged here, hop by hop).
  httpc::Client client(httpc::Client::Options{.followRedirects = false});
  Remote r{client, url, limit.stop(), {}};
  if (auto init = r.post(kInitialize); !init) return base::Fail(init.error());
  (void)r.post(kInitialized);
  auto list = r.post(kToolsList);
  if (!list) return base::Fail(list.error());
  return toolNames(*list);
}

// ---- local ----

/// The lines of a local server's output between the reader (the process
/// tree's thread) and the probe. A push waits for room, but never past the
/// probe's end: once the probe gives up (Abandon), lines are dropped.
class LineQueue {
 public:
  /// False when the probe no longer reads.
  bool Push(std::string line) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return abandoned_ || lines_.size() < kQueueLines; });
    if (abandoned_) return false;
    lines_.push_back(std::move(line));
    cv_.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    cv_.notify_all();
  }
  /// The next line; nullopt when the output ended or the probe was abandoned.
  std::optional<std::string> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return abandoned_ || !lines_.empty() || closed_; });
    if (abandoned_ || lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    cv_.notify_all();
    return line;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool abandoned_ = false;
};

/// Splits the output into lines for the queue. A line longer than kMaxLine
/// ends the reading, as the end of the output does.
class LineSplitter {
 public:
  explicit LineSplitter(LineQueue& q) : q_(q) { buf_.reserve(kFirstLineBuffer); }
  void Feed(std::string_view chunk) {
    if (over_) return;
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        buf_.append(chunk);
        if (buf_.size() > kMaxLine) End();
        return;
      }
      buf_.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (buf_.size() > kMaxLine) return End();
      if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
      if (!q_.Push(std::exchange(buf_, {}))) {
        over_ = true;
        return;
      }
    }
  }
  /// The output ended: a last line without a line feed counts too.
  void Finish() {
    if (!over_ && !buf_.empty()) {
      if (buf_.back() == '\r') buf_.pop_back();
      q_.Push(std::exchange(buf_, {}));
    }
    End();
  }

 private:
  void End() {
    over_ = true;
    buf_ = {};
    q_.Close();
  }
  LineQueue& q_;
  std::string buf_;
  bool over_ = false;
};

/// The latest error output of a local server, at most kKeepStderr bytes of it.
class ErrTail {
 public:
  void Append(std::string_view chunk) {
    std::lock_guard lock(mu_);
    text_.append(chunk);
    if (text_.size() > 2 * kKeepStderr) text_.erase(0, text_.size() - kKeepStderr);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    if (text_.size() > kKeepStderr) return text_.substr(text_.size() - kKeepStderr);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

/// Ends a local server started for a test together with every process it
/// started, and waits for it and its streams (the tree gives up on them
/// kWaitDelay after the kill). A server that never started is left alone.
void stopGroup(proctree::Tree* tree, const base::Stop& kill) {
  if (!tree) return;
  kill.Raise();
  (void)tree->Wait();
}

constexpr std::string_view kInputGone = "integrationtool.input_gone";

base::Status writeLine(int fd, std::string_view msg) {
  std::string line = std::string(msg) + "\n";
  if (base::SendAll(fd, line, base::Waiter()) != base::Wake::kReady) {
    const int e = errno;
    auto err = base::ErrnoError(e).Wrap("write to the server's input");
    if (e == EPIPE) err.WithKind(std::string(kInputGone));
    return base::Fail(std::move(err));
  }
  return base::Ok();
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

/// The end of the JSON value that starts at i in valid JSON text.
size_t skipValue(std::string_view s, size_t i) {
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of a scalar that closes its parent
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return i;
}

/// The text of the member key of a line that holds a valid JSON object, as
/// the server wrote it (the last one when the key repeats).
std::string rawMember(std::string_view line, std::string_view key) {
  std::string found;
  size_t i = skipSpace(line, 0);
  if (i >= line.size() || line[i] != '{') return found;
  i = skipSpace(line, i + 1);
  while (i < line.size() && line[i] == '"') {
    size_t key_end = skipValue(line, i);
    auto name = base::ParseJSON(line.substr(i, key_end - i));
    i = skipSpace(line, key_end);
    if (i >= line.size() || line[i] != ':') break;
    size_t start = skipSpace(line, i + 1);
    size_t end = skipValue(line, start);
    if (name && name->is_string() && name->get_ref<const std::string&>() == key) {
      found = std::string(line.substr(start, end - start));
    }
    i = skipSpace(line, end);
    if (i >= line.size() || line[i] != ',') break;
    i = skipSpace(line, i + 1);
  }
  return found;
}

struct TimedOut {};
struct OutputEnded {};
using Awaited = std::variant<std::string, base::Error, TimedOut, OutputEnded>;

/// The line that answers request id: log lines, notifications and answers
/// to other requests are passed over.
Awaited awaitAnswer(LineQueue& q, const base::Stop& stop, int id) {
  for (;;) {
    auto line = q.Pop();
    if (!line) {
      if (stop.Raised()) return TimedOut{};
      return OutputEnded{};
    }
    auto j = base::ParseJSON(*line);
    if (!j || !j->is_object()) continue;
    auto got = j->find("id");
    if (got == j->end() || !got->is_number() || got->get<double>() != id) continue;
    auto err = j->find("error");
    if (err == j->end() || err->is_null()) return std::move(*line);
    return base::Errorf("it answered with an error: %s", rawMember(*line, "error"));
  }
}

/// The tool names of the local server started by argv with the extra
/// environment entries, after the MCP handshake over its standard streams.
base::Result<std::vector<std::string>> probeLocal(const base::Stop& stop, const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& entries,
                                                  const std::function<std::vector<std::string>()>& env_fn) {
  base::DeadlineStop limit(stop, kLocalLimit);
  // Each key once, with the value the lookup below reads, whichever entry
  // of a key the server reads.
  std::vector<std::string> base_env = exec::UniqueKeys(env_fn ? env_fn() : exec::Environ());
  if (argv.empty()) return base::Fail(std::string("it didn't start: the command is empty"));

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Fail(base::ErrnoError(errno).Wrap("make the server's input"));
  }
  base::Fd ours(sv[0]), theirs(sv[1]);

  LineQueue queue;
  auto splitter = std::make_shared<LineSplitter>(queue);
  auto errs = std::make_shared<ErrTail>();
  base::Stop kill = limit.stop().Child();

  proctree::Command cmd;
  auto program = lookPathIn(argv[0], base_env);
  cmd.process.program = program ? *program : argv[0];
  cmd.process.args.assign(argv.begin() + 1, argv.end());
  cmd.process.env = exec::MergeEnv(std::move(base_env), entries);
  cmd.process.in = base::Stdio::Fd(theirs.get());
  cmd.process.out = base::Stdio::Pipe();
  cmd.process.err = base::Stdio::Pipe();
  cmd.process.die_with_parent = true;  // this thread waits for it to the end
  cmd.stop = kill;
  cmd.on_stdout = [splitter](std::string_view chunk) { splitter->Feed(chunk); };
  cmd.on_stderr = [errs](std::string_view chunk) { errs->Append(chunk); };
  auto tree = proctree::Tree::Start(std::move(cmd));
  theirs.reset();
  if (!tree) return base::Fail(base::Errorf("it didn't start: %v", tree.error()));

  // The end of the output (or the process tree's end) closes the queue; the
  // probe's end stops the waiting.
  std::thread watcher([&] {
    (void)tree->Wait();
    splitter->Finish();
  });
  auto sub = limit.stop().OnRaise([&queue] { queue.Abandon(); });

  Awaited outcome = [&]() -> Awaited {
    // A server that has already ended (its input is gone) is answered by
    // its end of output below, with its error output, not by the write.
    if (auto w = writeLine(ours.get(), kInitialize); !w && !w.error().Is(kInputGone)) return w.error();
    Awaited init = awaitAnswer(queue, limit.stop(), 1);
    if (!std::holds_alternative<std::string>(init)) return init;
    (void)writeLine(ours.get(), kInitialized);
    (void)writeLine(ours.get(), kToolsList);
    return awaitAnswer(queue, limit.stop(), 2);
  }();

  queue.Abandon();
  sub.Reset();
  ours.reset();
  stopGroup(&*tree, kill);
  watcher.join();

  if (auto* line = std::get_if<std::string>(&outcome)) return toolNames(*line);
  if (auto* err = std::get_if<base::Error>(&outcome)) return base::Fail(*err);
  if (std::holds_alternative<TimedOut>(outcome)) {
    return base::Fail("it didn't answer within 2 minutes" + tail(errs->Text()));
  }
  return base::Fail("it stopped" + tail(errs->Text()));
}

nlohmann::json probeAnswer(const std::string& name, const base::Result<std::vector<std::string>>& r) {
  nlohmann::json out = {{"name", name}, {"ok", r.has_value()}};
  if (r) {
    out["tools"] = nlohmann::json::array();
    for (const auto& t : *r) out["tools"].push_back(t);
  } else {
    out["message"] = r.error().message();
  }
  return out;
}

nlohmann::json vaultTest(ServerStore& store, const std::string& name) {
  auto res = store.Test(name);
  return {{"name", name}, {"ok", res.ok()}, {"message", res.message()}};
}

}  // namespace

base::Result<nlohmann::json> Tool::testServer(const base::Stop& stop, const std::string& cwd, const Args& a) {
  if (!Servers) return base::Fail(std::string("MCP servers aren't available on this computer"));
  std::string name(base::TrimSpace(a.Name));
  if (name.empty()) return base::Fail(std::string("name is required"));

  auto remotes = customRemotes();
  if (auto it = remotes.find(name); it != remotes.end()) {
    const auto& spec = it->second;
    const nlohmann::json* auth = base::GetMember(spec, "auth");
    if (auth && base::GetString(*auth, "type") == "bearer") return vaultTest(*Servers, name);
    return probeAnswer(name, probeRemote(stop, base::GetString(spec, "url").value_or("")));
  }
  if (ConfigDir.empty()) return base::Fail(std::string("can't find this computer's settings folder"));

  auto spec = integrations::ResolveUserServer(ConfigDir, cwd, name);
  if (!spec) {
    if (spec.error().Is(integrations::kNoServer)) return vaultTest(*Servers, name);
    return base::Fail(spec.error());
  }
  if (auto url = base::GetString(*spec, "url")) return probeAnswer(name, probeRemote(stop, *url));

  auto launch = integrations::StdioCommand(ConfigDir, *spec, [](const std::string& var) {
    return base::Getenv(var.c_str());
  });
  if (!launch) return nlohmann::json{{"name", name}, {"ok", false}, {"message", launch.error().message()}};
  return probeAnswer(name, probeLocal(stop, launch->argv, launch->env, Env));
}

}  // namespace quenlor::integrationtool
