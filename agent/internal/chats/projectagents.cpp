#include "agent/internal/chats/projectagents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <toml++/toml.h>

#include "agent/internal/chats/toolscripts.h"
#include "agent/internal/exec/lookpath.h"
#include "agent/internal/exec/toolchain.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::chats {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// git and the Claude program answer at once; the limits only keep a hung
// one from holding every later set-up.
constexpr auto kGitLimit = 30s;
constexpr auto kClaudeLimit = 60s;

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::vector<std::string> OurEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// A file's text; a missing file reads as empty.
base::Result<std::string> ReadOrEmpty(const std::string& file) {
  auto text = base::ReadFile(file);
  if (!text && text.error().Is(base::kNotFound)) return std::string();
  return text;
}

base::Result<base::Output> RunGit(const std::string& dir, std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.dir = dir;
  return base::RunCapture(std::move(cmd), kGitLimit);
}

// A JSON string as TOML reads it too: JSON's escapes are TOML's, but TOML
// also refuses a raw DEL inside a basic string.
json HookRecord(std::string command) {
  return json{{"type", "command"}, {"command", std::move(command)}, {"timeout", 30}};
}

}  // namespace

ProjectAgents::ProjectAgents(std::string notify_socket, std::shared_ptr<const framework::Guides> guides,
                             base::Logger log)
    : notify_socket_(std::move(notify_socket)),
      guides_(std::move(guides)),
      log_(std::move(log)) {}

void ProjectAgents::SetupUnder(const std::string& root, const base::Stop* stop) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Folders themselves, not links to folders elsewhere.
    std::error_code sec;
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (stop && stop->Raised()) return;
    const std::string dir = base::JoinPath(root, name);
    if (base::ExistsNoFollow(base::JoinPath(dir, ".git"))) Setup(dir);
  }
}

void ProjectAgents::Setup(const std::string& dir) {
  std::lock_guard lk(mu_);
  if (dir.empty()) return;
  const base::Logger log = log_.handler() ? log_ : base::DefaultLogger();
  if (auto st = projectagents::Setup(dir, notify_socket_, guides_.get(), log); !st)
    log.Debug("project agent setup skipped", {{"dir", dir}, {"err", st.error().message()}});
}

namespace projectagents {

base::Status Setup(const std::string& dir, const std::string& notify_socket, const framework::Guides* guides,
                   const base::Logger& log) {
  const std::string bridge = ClaudeBridgePath(log);
  if (bridge.empty()) return base::Fail("Quenlor's chat files aren't on this computer");
  const std::string bridge_dir = base::DirName(bridge);

  // The tool environment names the guide (it writes the guides when needed).
  const std::map<std::string, std::string> env = ToolEnv(notify_socket, guides, log);
  const auto guide_it = env.find("QUENLOR_GUIDE");
  if (guide_it == env.end() || guide_it->second.empty()) return base::Fail("no guide");
  const std::string& guide_path = guide_it->second;
  auto guide = base::ReadFile(guide_path);
  if (!guide) return base::Fail(guide.error().Wrap("read guide"));

  const std::string agents_dir = base::JoinPath(dir, ".quenlor/agents");
  if (auto st = base::MkdirAll(agents_dir, 0755); !st) return st;
  if (auto w = WriteIfChanged(base::JoinPath(agents_dir, "QUENLOR.md"), *guide, 0644); !w) return base::Fail(w.error());

  json env_obj = json::object();
  for (const auto& [k, v] : env) env_obj[k] = v;
  const std::string env_file = base::JoinPath(agents_dir, "env.json");
  if (auto w = WriteIfChanged(env_file, base::EncodeJSON(env_obj, {.indent = 2}), 0600); !w)
    return base::Fail(w.error());

  const std::string node = NodeBinary();
  const std::string hook = Slashed(base::JoinPath(bridge_dir, "project-hook.mjs"));
  const std::string env_path = Slashed(env_file);

  if (auto st = UpsertMarkedBlock(base::JoinPath(dir, "CLAUDE.local.md"), kGuideImport); !st) return st;

  json server = {{"type", "stdio"},
                 {"command", node},
                 {"args", {Slashed(base::JoinPath(bridge_dir, "desk-mcp.mjs")), "--project"}},
                 {"env", env_obj}};

  // One git call answers for the three files whose being tracked matters.
  const std::vector<std::string> tracked = TrackedAmong(dir, {".mcp.json", ".codex/config.toml", ".codex/hooks.json"});
  auto is_tracked = [&](std::string_view rel) { return std::find(tracked.begin(), tracked.end(), rel) != tracked.end(); };
  const bool mcp_tracked = is_tracked(".mcp.json");
  if (auto st = MergeClaudeSettings(base::JoinPath(dir, ".claude/settings.local.json"), node, hook, env_path,
                                    !mcp_tracked);
      !st)
    return st;

  std::vector<std::string> excludes = {"/.quenlor/agents/", "/CLAUDE.local.md", "/.claude/settings.local.json"};
  if (mcp_tracked) {
    AddLocalClaudeServer(dir, bridge_dir, server, log);
  } else {
    if (auto st = MergeMCPJSON(base::JoinPath(dir, ".mcp.json"), server); !st) return st;
    excludes.push_back("/.mcp.json");
  }

  const bool codex_tracked = is_tracked(".codex/config.toml") || is_tracked(".codex/hooks.json");
  if (auto st = SetupCodexProject(dir, *guide, node, hook, env_path, server, codex_tracked); !st) {
    log.Debug("codex project setup skipped", {{"dir", dir}, {"err", st.error()}});
  } else {
    excludes.push_back("/.codex/config.toml");
    excludes.push_back("/.codex/hooks.json");
  }

  AddGitExcludes(dir, excludes);
  return base::Ok();
}

std::map<std::string, std::string> ToolEnv(const std::string& notify_socket, const framework::Guides* guides,
                                           const base::Logger& log) {
  std::map<std::string, std::string> env;
  for (const std::string& kv : ToolScriptEnv(log, notify_socket, guides)) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos && eq + 1 < kv.size()) env[kv.substr(0, eq)] = Slashed(kv.substr(eq + 1));
  }
  if (auto exe = base::ExecutablePath(); exe && !exe->empty()) env["QUENLOR_AGENT"] = Slashed(*exe);
  return env;
}

std::string NodeBinary() {
  if (auto path = base::EnvPath(exec::ToolchainEnv())) {
    if (auto node = base::LookPath("node", *path)) return Slashed(*node);
  }
  if (auto found = exec::LookPath("node", OurEnv())) return Slashed(*found);
  return "node";
}

base::Result<bool> WriteIfChanged(const std::string& path, std::string_view bytes, mode_t mode) {
  if (auto old = base::ReadFile(path); old && *old == bytes) return false;
  if (auto st = base::MkdirAll(base::DirName(path), 0755); !st) return base::Fail(st.error());
  if (auto st = base::WriteFileVia(path + ".quenlor-tmp", path, bytes, mode); !st) return base::Fail(st.error());
  return true;
}

base::Status UpsertMarkedBlock(const std::string& file, std::string_view inner) {
  // A file that exists but cannot be read is left alone: a block built
  // from nothing would replace the user's text.
  auto read = ReadOrEmpty(file);
  if (!read) return base::Fail(read.error());
  std::string text = std::move(*read);
  const std::string block =
      std::string(kBeginMarker) + "\n" + std::string(inner) + "\n" + std::string(kEndMarker) + "\n";

  // The text from `from` to `to`, with one line feed right after it, becomes the block.
  auto replace = [&](size_t from, size_t to) {
    if (to < text.size() && text[to] == '\n') ++to;
    text.replace(from, to - from, block);
  };
  const size_t begin = text.find(kBeginMarker);
  if (begin != std::string::npos) {
    const size_t end = text.find(kEndMarker, begin);
    if (end != std::string::npos) {
      replace(begin, end + kEndMarker.size());
    } else {
      // The end marker is gone: the begin line, and the import line when it
      // follows, become the whole block again.
      size_t to = begin + kBeginMarker.size();
      if (to < text.size() && text[to] == '\n') {
        size_t next_end = text.find('\n', to + 1);
        std::string_view next =
            std::string_view(text).substr(to + 1, (next_end == std::string::npos ? text.size() : next_end) - to - 1);
        if (next == inner) to = next_end == std::string::npos ? text.size() : next_end;
      }
      replace(begin, to);
    }
  } else if (size_t end = text.find(kEndMarker); end != std::string::npos) {
    // Only an end marker is left: the block takes its place.
    replace(end, end + kEndMarker.size());
  } else {
    if (!text.empty()) {
      if (text.back() != '\n') text += '\n';
      text += '\n';
    }
    text += block;
  }
  auto w = WriteIfChanged(file, text, 0644);
  if (!w) return base::Fail(w.error());
  return base::Ok();
}

base::Result<json> ReadJSONObject(const std::string& file) {
  auto text = ReadOrEmpty(file);
  if (!text) return base::Fail(text.error());
  if (base::TrimSpace(*text).empty()) return json::object();
  // Bytes that are not UTF-8 would come back repaired, and the user's
  // file rewritten with the repair.
  if (!base::ValidUTF8(*text)) return base::Fail(file + ": not valid UTF-8");
  auto parsed = base::ParseJSON(*text);
  if (!parsed) return base::Fail(parsed.error().Wrap(file));
  if (!parsed->is_object()) return base::Fail(file + ": not a JSON object");
  return std::move(*parsed);
}

base::Result<bool> WriteJSONObject(const std::string& file, const json& obj, mode_t mode) {
  return WriteIfChanged(file, base::EncodeJSON(obj, {.indent = 2}) + "\n", mode);
}

bool IsQuenlorHook(const json& element) {
  return base::EncodeJSON(element).find("project-hook.mjs") != std::string::npos;
}

base::Status MergeClaudeSettings(const std::string& file, const std::string& node, const std::string& hook,
                                 const std::string& env_file, bool enable_mcp_json) {
  auto read = ReadJSONObject(file);
  if (!read) return base::Fail(read.error());
  json settings = std::move(*read);
  json hooks = json::object();
  if (auto it = settings.find("hooks"); it != settings.end() && it->is_object()) hooks = *it;

  const std::string prefix = base::ShellQuote(node) + " " + base::ShellQuote(hook);
  const std::string env = base::ShellQuote(env_file);
  for (const char* mode : {"session", "prompt"}) {
    const char* event = std::string_view(mode) == "session" ? "SessionStart" : "UserPromptSubmit";
    json list = json::array();
    if (auto it = hooks.find(event); it != hooks.end() && it->is_array()) {
      for (const json& el : *it)
        if (!IsQuenlorHook(el)) list.push_back(el);
    }
    json records = json::array();
    if (std::string_view(mode) == "session") {
      records.push_back(HookRecord(prefix + " session " + env));
    } else {
      for (int slot = 0; slot <= 5; ++slot) records.push_back(HookRecord(prefix + " prompt " + env + " " + std::to_string(slot)));
    }
    list.push_back(json{{"hooks", std::move(records)}});
    hooks[event] = std::move(list);
  }
  settings["hooks"] = std::move(hooks);

  if (enable_mcp_json) {
    json enabled = json::array();
    if (auto it = settings.find("enabledMcpjsonServers"); it != settings.end() && it->is_array()) enabled = *it;
    if (std::find(enabled.begin(), enabled.end(), json("quenlor")) == enabled.end()) enabled.push_back("quenlor");
    settings["enabledMcpjsonServers"] = std::move(enabled);
  }
  auto w = WriteJSONObject(file, settings, 0644);
  if (!w) return base::Fail(w.error());
  return base::Ok();
}

base::Status MergeMCPJSON(const std::string& file, const json& server) {
  auto read = ReadJSONObject(file);
  if (!read) return base::Fail(read.error());
  json obj = std::move(*read);
  json servers = json::object();
  if (auto it = obj.find("mcpServers"); it != obj.end() && it->is_object()) servers = *it;
  servers["quenlor"] = server;
  obj["mcpServers"] = std::move(servers);
  auto w = WriteJSONObject(file, obj, 0644);
  if (!w) return base::Fail(w.error());
  return base::Ok();
}

void AddLocalClaudeServer(const std::string& dir, const std::string& bridge_dir, const json& server,
                          const base::Logger& log) {
  auto home = base::HomeDir();
  if (!home) return;
  json user = json::object();
  if (auto text = base::ReadFile(base::JoinPath(*home, ".claude.json"))) {
    if (auto parsed = base::ParseJSON(*text); parsed && parsed->is_object()) user = std::move(*parsed);
  }
  const json* projects = base::GetMember(user, "projects");
  const json* project = projects ? base::GetMember(*projects, dir) : nullptr;
  const json* servers = project ? base::GetMember(*project, "mcpServers") : nullptr;
  const json* ours = servers ? base::GetMember(*servers, "quenlor") : nullptr;
  if (ours && !ours->is_null()) return;

  base::Command cmd;
  cmd.program = BundledClaude(bridge_dir);
  if (cmd.program.empty()) cmd.program = "claude";
  cmd.args = {"mcp", "add-json", "--scope", "local", "quenlor", base::EncodeJSON(server)};
  cmd.dir = dir;
  auto ran = base::RunCapture(std::move(cmd), kClaudeLimit);
  if (ran && ran->status.ok()) return;
  std::string err = ran ? ran->status.ToString() : ran.error().message();
  std::string out = ran ? std::string(base::TrimSpace(ran->out + ran->err)) : "";
  log.Debug("claude mcp add-json failed", {{"dir", dir}, {"err", err}, {"out", out}});
}

std::string BundledClaude(const std::string& bridge_dir) {
  const std::string scope = base::JoinPath(bridge_dir, "node_modules/@anthropic-ai");
  std::error_code ec;
  fs::directory_iterator it(scope, ec);
  if (ec) return "";
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (base::HasPrefix(name, "claude-agent-sdk-")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string program = base::JoinPath(base::JoinPath(scope, name), "claude");
    struct stat st;
    if (::stat(program.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return program;
  }
  return "";
}

std::vector<std::string> TrackedAmong(const std::string& dir, const std::vector<std::string>& rels) {
  std::vector<std::string> args = {"ls-files", "-z", "--"};
  args.insert(args.end(), rels.begin(), rels.end());
  auto ran = RunGit(dir, std::move(args));
  std::vector<std::string> out;
  if (!ran || !ran->status.ok()) return out;
  const std::vector<std::string> listed = base::Split(ran->out, '\0');
  // A path is tracked when git lists it, or files below it as a pathspec would match them.
  for (const std::string& rel : rels) {
    for (const std::string& l : listed) {
      if (l == rel || base::HasPrefix(l, rel + "/")) {
        out.push_back(rel);
        break;
      }
    }
  }
  return out;
}

void AddGitExcludes(const std::string& dir, const std::vector<std::string>& patterns) {
  auto ran = RunGit(dir, {"rev-parse", "--git-common-dir"});
  if (!ran || !ran->status.ok()) return;
  std::string common(base::TrimSpace(ran->out));
  if (common.empty()) return;
  if (common[0] != '/') common = base::JoinPath(dir, common);
  const std::string info = base::JoinPath(common, "info");
  const std::string file = base::JoinPath(info, "exclude");

  // One that cannot be read is left as it is.
  auto read = ReadOrEmpty(file);
  if (!read) return;
  std::string text = std::move(*read);
  std::vector<std::string> lines;
  for (const std::string& line : base::Split(text, '\n')) lines.emplace_back(base::TrimSpace(line));
  auto listed = [&](std::string_view s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };

  std::vector<std::string> missing;
  for (const std::string& p : patterns)
    if (!listed(p) && std::find(missing.begin(), missing.end(), p) == missing.end()) missing.push_back(p);
  if (missing.empty()) return;

  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!listed(kExcludeHeader)) text += std::string(kExcludeHeader) + "\n";
  for (const std::string& p : missing) text += p + "\n";
  if (!base::MkdirAll(info, 0755)) return;
  (void)WriteIfChanged(file, text, 0644);
}

bool Ours(const std::string& file) {
  auto text = base::ReadFile(file);
  if (!text) return text.error().Is(base::kNotFound);
  std::string_view head = *text;
  if (base::HasSuffix(file, ".json")) {
    head = head.substr(0, 600);
  } else if (size_t lf = head.find('\n'); lf != std::string_view::npos) {
    head = head.substr(0, lf);
  }
  return head.find(kCodexMark) != std::string_view::npos;
}

std::string CodexConfig(std::string_view guide, const std::map<std::string, std::string>& env,
                        const std::string& node, const std::vector<std::string>& args) {
  // toml++ quotes every key and string as TOML reads them back (a key
  // "A.B" stays one key, a space or a quote in one is no harm).
  auto inlineTable = [](const std::map<std::string, std::string>& m) {
    toml::table t;
    for (const auto& [k, v] : m) t.insert(k, v);
    t.is_inline(true);
    return t;
  };
  toml::array argv;
  for (const std::string& a : args) argv.push_back(a);
  toml::table server{{"command", node},
                     {"args", std::move(argv)},
                     {"env", inlineTable(env)},
                     {"startup_timeout_sec", 20},
                     {"tool_timeout_sec", 600}};
  toml::table doc{{"developer_instructions", std::string(guide)},
                  {"shell_environment_policy", toml::table{{"set", inlineTable(env)}}},
                  {"mcp_servers", toml::table{{"quenlor", std::move(server)}}}};
  std::ostringstream out;
  out << "# " << kCodexSentence << "\n";
  out << toml::toml_formatter(doc, toml::format_flags::none) << "\n";
  return out.str();
}

std::string CodexHooks(const std::string& node, const std::string& hook, const std::string& env_file) {
  json record = {{"type", "command"},
                 {"command", base::ShellQuote(node) + " " + base::ShellQuote(hook) + " prompt " +
                                 base::ShellQuote(env_file)},
                 {"timeout", 30},
                 {"additionalContextLimit", 0}};
  json obj = {{"description", std::string(kCodexSentence)},
              {"hooks", {{"UserPromptSubmit", json::array({json{{"hooks", json::array({record})}}})}}}};
  return base::EncodeJSON(obj, {.indent = 2}) + "\n";
}

base::Status SetupCodexProject(const std::string& dir, const std::string& guide, const std::string& node,
                               const std::string& hook, const std::string& env_file, const json& server,
                               bool tracked) {
  const std::string config_file = base::JoinPath(dir, ".codex/config.toml");
  const std::string hooks_file = base::JoinPath(dir, ".codex/hooks.json");
  if (!Ours(config_file) || !Ours(hooks_file) || tracked) return base::Fail("the project has its own Codex settings");

  std::map<std::string, std::string> env;
  if (const json* e = base::GetMember(server, "env"); e && e->is_object()) {
    for (const auto& [k, v] : e->items())
      if (v.is_string()) env[k] = v.get<std::string>();
  }
  std::vector<std::string> args;
  if (const json* a = base::GetMember(server, "args"); a && a->is_array()) {
    for (const json& v : *a)
      if (v.is_string()) args.push_back(v.get<std::string>());
  }

  if (auto w = WriteIfChanged(config_file, CodexConfig(guide, env, node, args), 0644); !w)
    return base::Fail(w.error());
  if (auto w = WriteIfChanged(hooks_file, CodexHooks(node, hook, env_file), 0644); !w) return base::Fail(w.error());
  return base::Ok();
}

}  // namespace projectagents
}  // namespace quenlor::chats
