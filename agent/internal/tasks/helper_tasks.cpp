// The helper tasks: short jobs around local models, assistant providers, the
// project and the emulators. Most run a task helper script under node with
// one JSON argument; search-project and sync-incoming run one fixed command;
// the emulator log tasks are short shell scripts.
#include <cstdint>

#include "agent/internal/tasks/helper_tasks.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::tasks {

namespace {

using Json = nlohmann::ordered_json;

// Decodes one UTF-8 sequence at s[i]; gives the code point and its length,
// or length 0 for an invalid sequence.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto [r, n] = base::DecodeRune(s.substr(i));
  if (r == base::kRuneError && n == 1) return {0, 0};
  return {r, n};
}

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Controls, invisible format characters, private-use and non-characters:
// what a terminal or a log would not show.
bool isUnprintableRune(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return true;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return true;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return true;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xE0000 && r <= 0xE007F)) return true;
  return false;
}

// s without white space (Unicode's as well as ASCII's) around it.
std::string_view trimRunes(std::string_view s) {
  for (bool more = true; more && !s.empty();) {
    more = false;
    auto [r, n] = decodeRune(s, 0);
    if (n > 0 && isSpaceRune(r)) s.remove_prefix(n), more = true;
  }
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
      auto [r, len] = decodeRune(s, s.size() - n);
      if (len == n && isSpaceRune(r)) {
        s.remove_suffix(n), more = true;
        break;
      }
    }
  }
  return s;
}

std::string join(const std::vector<std::string_view>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// "can be run": a path names an executable file; a bare name is found on PATH.
constexpr std::string_view kUsable =
    "ql_usable() { case $1 in */*) [ -f \"$1\" ] && [ -x \"$1\" ] ;; *) command -v \"$1\" >/dev/null 2>&1 ;; esac; }; ";

// Calls the shell function `fn` on each adb candidate in turn until one
// succeeds: the PATH's adb, the macOS SDK's and those of ANDROID_HOME and
// ANDROID_SDK_ROOT. A folder variable that is empty gives no candidate (its
// path would otherwise fall back to one below the file system's root).
std::string eachAdb(std::string_view fn) {
  const std::string f(fn);
  return f + " adb || { [ -n \"$HOME\" ] && " + f + " \"$HOME/Library/Android/sdk/platform-tools/adb\"; } || " +
         "{ [ -n \"$ANDROID_HOME\" ] && " + f + " \"$ANDROID_HOME/platform-tools/adb\"; } || " +
         "{ [ -n \"$ANDROID_SDK_ROOT\" ] && " + f + " \"$ANDROID_SDK_ROOT/platform-tools/adb\"; }";
}

}  // namespace

base::Result<std::string> oneOf(std::string_view task, std::string_view field, std::string_view value,
                                std::string_view def, const std::vector<std::string_view>& allowed) {
  if (value.empty() && !def.empty()) return std::string(def);
  for (auto a : allowed) {
    if (value == a) return std::string(value);
  }
  return base::Fail(base::Format("%s: %s must be one of %s (got %q)", task, field, join(allowed, ", "), value));
}

base::Result<std::string> modelName(std::string_view task, std::string_view name) {
  const std::string_view t = trimRunes(name);
  auto refuse = [&] { return base::Fail(base::Format("%s: %q isn't a model name", task, t)); };
  if (t.size() > 200 || t.starts_with("-")) return refuse();
  for (size_t i = 0; i < t.size();) {
    auto [r, n] = decodeRune(t, i);
    if (n == 0 || isSpaceRune(r) || isUnprintableRune(r)) return refuse();
    i += n;
  }
  return std::string(t);
}

base::Result<Plan> nodeTask(const Request& req, std::string_view script, const std::optional<Json>& opts) {
  if (!opts) return NodeScript(req.settings(), script, {});
  // Values decoded from JSON are valid UTF-8; a stray byte is replaced
  // rather than thrown over.
  return NodeScript(req.settings(), script, {opts->dump(-1, ' ', false, Json::error_handler_t::replace)});
}

const RE2& keepAliveRE() {
  static const RE2* re = new RE2(R"(^-?[0-9]+(\.[0-9]+)?(ms|s|m|h)?$)");
  return *re;
}

base::Result<Plan> ollamaChatTask(const Request& req) { return nodeTask(req, "task-ollama-chat.mjs", std::nullopt); }

base::Result<Plan> ollamaPullTask(const Request& req) {
  std::string model;
  if (auto st = Decode(req, {{"model", &model}}); !st) return base::Fail(st.error());
  auto m = modelName(req.Name, model);
  if (!m) return base::Fail(m.error());
  if (m->empty()) return base::Fail(base::Format("%s: which model? (no model name sent)", req.Name));
  return nodeTask(req, "task-ollama-pull.mjs", Json{{"model", *m}});
}

base::Result<Plan> ollamaKeepAliveTask(const Request& req) {
  std::string action, model, keepAlive;
  if (auto st = Decode(req, {{"action", &action}, {"model", &model}, {"keepAlive", &keepAlive}}); !st) {
    return base::Fail(st.error());
  }
  auto a = oneOf(req.Name, "action", action, "", {"pin", "unload-all"});
  if (!a) return base::Fail(a.error());
  if (*a == "unload-all") return nodeTask(req, "task-ollama-keepalive.mjs", Json{{"action", *a}});
  auto m = modelName(req.Name, model);
  if (!m) return base::Fail(m.error());
  if (m->empty()) return base::Fail(base::Format("%s: which model? (no model name sent)", req.Name));
  std::string keep(base::TrimSpace(keepAlive));
  if (keep.empty()) keep = "30m";
  if (!RE2::FullMatch(keep, keepAliveRE())) return base::Fail(base::Format("%s: %q isn't a duration", req.Name, keep));
  return nodeTask(req, "task-ollama-keepalive.mjs", Json{{"action", *a}, {"model", *m}, {"keepAlive", keep}});
}

base::Result<Plan> ollamaLibraryTask(const Request& req) {
  std::string query, sort;
  if (auto st = Decode(req, {{"query", &query}, {"sort", &sort}}); !st) return base::Fail(st.error());
  auto s = oneOf(req.Name, "sort", sort, "popular", {"popular", "newest"});
  if (!s) return base::Fail(s.error());
  const std::string q(base::TruncateUTF8(base::TrimSpace(query), kLibraryQueryMax));
  return nodeTask(req, "task-ollama-library.mjs", Json{{"query", q}, {"sort", *s}});
}

base::Result<Plan> aiAuthStatusTask(const Request& req) { return nodeTask(req, "task-ai-auth.mjs", std::nullopt); }

base::Result<Plan> providerSignoutTask(const Request& req) {
  std::string provider;
  if (auto st = Decode(req, {{"provider", &provider}}); !st) return base::Fail(st.error());
  auto p = oneOf(req.Name, "provider", provider, "", {"claude", "codex", "copilot"});
  if (!p) return base::Fail(p.error());
  return nodeTask(req, "task-provider-signout.mjs", Json{{"provider", *p}});
}

base::Result<Plan> summarizeChangesTask(const Request& req) {
  std::string provider, model, length, context;
  bool staged = false;
  if (auto st = Decode(req, {{"provider", &provider},
                                 {"model", &model},
                                 {"staged", &staged},
                                 {"length", &length},
                                 {"context", &context}});
      !st) {
    return base::Fail(st.error());
  }
  auto p = oneOf(req.Name, "provider", provider, "claude", {"claude", "local", "codex", "copilot"});
  if (!p) return base::Fail(p.error());
  auto l = oneOf(req.Name, "length", length, "normal", {"short", "normal", "detailed"});
  if (!l) return base::Fail(l.error());
  auto c = oneOf(req.Name, "context", context, "standard", {"compact", "standard", "full"});
  if (!c) return base::Fail(c.error());
  auto m = modelName(req.Name, model);
  if (!m) return base::Fail(m.error());
  return nodeTask(req, "task-summarize.mjs",
                  Json{{"provider", *p}, {"model", *m}, {"staged", staged}, {"length", *l}, {"context", *c}});
}

base::Result<Plan> piPromptTask(const Request& req) {
  std::string provider, model;
  if (auto st = Decode(req, {{"provider", &provider}, {"model", &model}}); !st) return base::Fail(st.error());
  auto p = oneOf(req.Name, "provider", provider, "", {"codex", "copilot"});
  if (!p) return base::Fail(p.error());
  auto m = modelName(req.Name, model);
  if (!m) return base::Fail(m.error());
  return nodeTask(req, "task-pi-prompt.mjs", Json{{"provider", *p}, {"model", *m}});
}

base::Result<Plan> cloudModelsCatalogTask(const Request& req) { return nodeTask(req, "task-cloud-models.mjs", std::nullopt); }

base::Result<Plan> skillsTask(const Request& req) {
  std::string action, name, scope, description, content;
  if (auto st = Decode(req, {{"action", &action},
                                 {"name", &name},
                                 {"scope", &scope},
                                 {"description", &description},
                                 {"content", &content}});
      !st) {
    return base::Fail(st.error());
  }
  auto a = oneOf(req.Name, "action", action, "", {"list", "read", "write", "trust", "untrust", "rm"});
  if (!a) return base::Fail(a.error());
  auto s = oneOf(req.Name, "scope", scope, "project", {"project", "user"});
  if (!s) return base::Fail(s.error());
  if (*a != "list" && (name.empty() || name.starts_with("-"))) {
    return base::Fail(base::Format("%s: which skill? (no name sent)", req.Name));
  }
  return nodeTask(req, "task-skills.mjs", Json{{"action", *a},
                                          {"name", name},
                                          {"scope", *s},
                                          {"description", description},
                                          {"content", content}});
}

base::Result<Plan> searchProjectTask(const Request& req) {
  std::string query;
  if (auto st = Decode(req, {{"query", &query}}); !st) return base::Fail(st.error());
  const std::string q(base::TrimSpace(query));
  if (q.empty()) return base::Fail(base::Format("%s: what should I search for?", req.Name));
  Plan p;
  p.Argv = {"/usr/bin/grep",           "-rIl",
            "-i",                      "-F",
            "--exclude-dir=.git",      "--exclude-dir=node_modules",
            "--exclude-dir=.expo",     "--exclude-dir=dist",
            "--exclude-dir=build",     "-e",
            q,                         "."};
  return p;
}

base::Result<Plan> syncIncomingTask(const Request&) {
  Plan p;
  p.Argv = {"git", "for-each-ref", "--format=%(refname)", "--no-merged=HEAD", "refs/quenlor-sync/",
            "refs/quenlor-sync-from/"};
  return p;
}

base::Result<Plan> emulatorLogsTask(const Request& req) {
  std::string platform;
  if (auto st = Decode(req, {{"platform", &platform}}); !st) return base::Fail(st.error());
  if (!platform.empty() && platform != "android" && platform != "ios") {
    return base::Fail(base::Format("%s: platform must be android or ios (got %q)", req.Name, platform));
  }
  const std::string android =
      std::string(kUsable) +
      "ql_logcat() { ql_usable \"$1\" || return 1; qlout=$(\"$1\" -e logcat -d -v brief -t 3000 2>/dev/null) || "
      "return 1; [ -n \"$qlout\" ] || return 1; echo " +
      ShQuote("=== Android logcat (running emulator, last 3000 lines) ===") +
      "; printf '%s\\n' \"$qlout\"; exit 0; }; " + eachAdb("ql_logcat") + "; ";
  const std::string ios =
      "if command -v xcrun >/dev/null 2>&1; then qlout=$(xcrun simctl spawn booted log show --last 2m --style compact "
      "2>/dev/null); if [ -n \"$qlout\" ]; then echo " +
      ShQuote("=== iOS simulator system log (last 2m) ===") + "; printf '%s\\n' \"$qlout\"; exit 0; fi; fi; ";
  Plan p;
  if (platform != "ios") p.Shell += android;
  if (platform != "android") p.Shell += ios;
  p.Shell += "exit 0";
  return p;
}

base::Result<Plan> androidLogcatStreamTask(const Request&) {
  Plan p;
  p.Shell = std::string(kUsable) +
            "ql_stream() { ql_usable \"$1\" || return 1; exec \"$1\" -e logcat -v brief ReactNative:V ReactNativeJS:V "
            "'*:W'; }; " +
            eachAdb("ql_stream") + "; exit 0";
  return p;
}

}  // namespace quenlor::tasks
