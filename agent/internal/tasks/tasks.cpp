#include "agent/internal/tasks/tasks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::tasks {
namespace {

// The head of every task script: CI=1, and npm/npx through their .cmd shims
// where a Windows shell without bash runs the script.
const std::string& Head() {
  static const std::string head = "export CI=1; if " + std::string(kWindowsShellTest) +
                                  " && ! command -v bash >/dev/null 2>&1; then npm() { npm.cmd \"$@\"; }; "
                                  "npx() { npx.cmd \"$@\"; }; fi; ";
  return head;
}

std::string Wrap(const Plan& plan, std::string_view script, bool terminal) {
  std::string out(Head());
  if (!terminal) {
    out += script;
    return out;
  }
  out += "( ";
  out += script;
  out += "\n); rc=$?; ";
  if (!plan.ExitFile.empty()) out += "echo \"$rc\" > " + ShQuote(plan.ExitFile) + "; ";
  out += "echo \"" + std::string(kDoneMarker) + "${rc}__\"; exit $rc";
  return out;
}

// A name that sh can export: a letter or "_", then letters, digits and "_".
// Anything else pasted bare into "export" would be shell text.
bool ShellName(std::string_view k) {
  if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
  for (char c : k) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

const char* TypeName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: return "an object";
    case nlohmann::ordered_json::value_t::array: return "an array";
    case nlohmann::ordered_json::value_t::string: return "a string";
    case nlohmann::ordered_json::value_t::boolean: return "a boolean";
    case nlohmann::ordered_json::value_t::null: return "null";
    default: return "a number";
  }
}

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A whole JSON number as int64; nullopt for fractions, exponents and values
// out of range.
std::optional<int64_t> WholeNumber(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Stores v into one field; the text of the problem otherwise.
std::optional<std::string> Store(std::string_view key, const nlohmann::ordered_json& v, const Opt& field) {
  auto wrong = [&](const char* want) {
    return base::Format("option %q wants %s, not %s", std::string(key), want, TypeName(v));
  };
  return std::visit(
      [&](auto* out) -> std::optional<std::string> {
        using T = std::remove_pointer_t<decltype(out)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return wrong("a string");
          *out = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return wrong("a boolean");
          *out = v.get<bool>();
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
          if (!v.is_number()) return wrong("a whole number");
          auto n = WholeNumber(v);
          if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
            return base::Format("option %q: %s is not a whole number in range", std::string(key), base::EncodeJSON(v));
          }
          *out = static_cast<T>(*n);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!v.is_number()) return wrong("a number");
          *out = v.get<double>();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (!v.is_array()) return wrong("a list of strings");
          std::vector<std::string> list;
          for (const auto& e : v) {
            if (e.is_null()) {
              list.emplace_back();
            } else if (e.is_string()) {
              list.push_back(e.get<std::string>());
            } else {
              return base::Format("option %q wants a list of strings, not one holding %s", std::string(key),
                                  TypeName(e));
            }
          }
          *out = std::move(list);
        } else {
          out->text = base::EncodeJSON(v, {.escape_html = false});
        }
        return std::nullopt;
      },
      field.into);
}

}  // namespace

const Settings& Request::settings() const {
  static const tasks::Settings none;  // a constant: what a request that nobody filled in reads
  return Settings ? *Settings : none;
}

Tasks::Tasks(tasks::Settings s) : settings_(std::move(s)) {
  RegisterCoreTasks(*this);
  RegisterAndroidTasks(*this);
  RegisterStoreTasks(*this);
  RegisterDevTasks(*this);
  RegisterPreviewTasks(*this);
  RegisterHelperTasks(*this);
}

void Tasks::Register(const std::string& name, Handler handler) {
  std::unique_lock l(mu_);
  if (!handlers_.emplace(name, std::move(handler)).second) {
    std::fprintf(stderr, "tasks: duplicate task %s\n", name.c_str());
    std::fflush(stderr);
    std::abort();
  }
}

std::vector<std::string> Tasks::Names() const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;  // std::map keeps byte order
}

base::Result<Parsed> Parse(const std::vector<std::string>& argv) {
  if (argv.size() < 2 || argv[0] != kSentinel || base::TrimSpace(argv[1]).empty()) {
    return base::Fail("which task? (no task name sent)");
  }
  Parsed p{argv[1], "{}"};
  if (argv.size() >= 3 && !base::TrimSpace(argv[2]).empty()) {
    if (!nlohmann::json::accept(argv[2])) return base::Fail(p.Name + ": options aren't valid JSON");
    p.Opts = argv[2];
  }
  if (argv.size() >= 4) return base::Fail(p.Name + ": too many arguments (send choices as one JSON object)");
  return p;
}

base::Result<Plan> Tasks::Build(Request req) const {
  Handler h;
  {
    std::shared_lock l(mu_);
    auto it = handlers_.find(req.Name);
    if (it == handlers_.end()) {
      return base::Fail(base::Format("this computer doesn't know the task %q \u2014 update the Quenlor desktop app",
                                     req.Name));
    }
    h = it->second;
  }
  if (req.Opts.empty()) req.Opts = "{}";
  req.Settings = &settings_;
  auto plan = h(req);  // outside the lock: handlers may ask for Names or Script
  if (!plan) return plan;
  if (plan->Shell.empty() == plan->Argv.empty()) return base::Fail(req.Name + ": task returned no command");
  return plan;
}

base::Result<Cmd> Tasks::Command(const std::vector<std::string>& argv, const std::string& dir, bool terminal) const {
  auto parsed = Parse(argv);
  if (!parsed) return base::Fail(parsed.error());
  auto plan = Build({parsed->Name, parsed->Opts, dir, terminal, nullptr});
  if (!plan) return base::Fail(plan.error());
  if (!terminal) {
    if (!plan->Argv.empty()) {
      return Cmd{plan->Argv[0], {plan->Argv.begin() + 1, plan->Argv.end()}, plan->Env};
    }
    return Cmd{"sh", {"-c", Wrap(*plan, plan->Shell, false)}, plan->Env};
  }
  std::string script;
  for (const auto& kv : plan->Env) {
    auto eq = kv.find('=');
    if (eq == std::string::npos || !ShellName(std::string_view(kv).substr(0, eq))) continue;
    script += "export " + kv.substr(0, eq) + "=" + ShQuote(std::string_view(kv).substr(eq + 1)) + "; ";
  }
  if (!plan->Argv.empty()) {
    for (size_t i = 0; i < plan->Argv.size(); ++i) {
      if (i > 0) script += ' ';
      script += ShQuote(plan->Argv[i]);
    }
  } else {
    script += plan->Shell;
  }
  return Cmd{"sh", {"-c", Wrap(*plan, script, true)}, {}};
}

base::Status Decode(const Request& req, std::initializer_list<Opt> fields) {
  if (base::TrimSpace(req.Opts).empty()) return base::Ok();
  auto bad = [&](std::string_view what) { return base::Fail(req.Name + ": bad options: " + std::string(what)); };
  auto doc = base::ParseOrderedJSON(req.Opts);
  if (!doc) return bad(doc.error().message());
  if (doc->is_null()) return base::Ok();
  if (!doc->is_object()) return bad(base::Format("the options are %s, not an object", TypeName(*doc)));
  for (const auto& [key, value] : doc->items()) {
    if (value.is_null()) continue;
    const Opt* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        field = &f;
        break;
      }
      if (!field && FoldEqual(f.key, key)) field = &f;
    }
    if (!field) continue;
    if (auto problem = Store(key, value, *field)) return bad(*problem);
  }
  return base::Ok();
}

base::Error ErrScriptMissing() { return base::Error(std::string(kScriptMissingText)).WithKind(std::string(kScriptMissingKind)); }

base::Result<std::string> Script(const Settings& s, std::string_view name) {
  if (s.ScriptDir.empty() || name.empty()) return base::Fail(ErrScriptMissing());
  std::string path = base::JoinPath(s.ScriptDir, name);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return base::Fail(ErrScriptMissing());
  return path;
}

base::Result<Plan> NodeScript(const Settings& s, std::string_view name, const std::vector<std::string>& args) {
  auto path = Script(s, name);
  if (!path) return base::Fail(path.error());
  Plan p;
  p.Argv = {"node", *path};
  p.Argv.insert(p.Argv.end(), args.begin(), args.end());
  return p;
}

base::Result<std::string> RuntimeFile(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Fail(base::Format("runtime file %q: not a plain file name", std::string(name)));
  }
  auto dir = base::PrivateRuntimeDir();
  if (!dir) return base::Fail(dir.error());
  return base::JoinPath(*dir, name);
}

std::string ShQuote(std::string_view s) { return base::ShellQuote(s); }

std::string SleepCmd(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  std::string text = res.ec == std::errc() ? std::string(buf, res.ptr) : "0";
  double whole = std::ceil(seconds) + 1;
  long long pings = whole > 1e9 ? 1000000000LL : std::max(2LL, static_cast<long long>(whole));
  return base::Format("{ if command -v sleep >/dev/null 2>&1; then sleep %s; else ping -n %d 127.0.0.1 >/dev/null "
                      "2>&1 || :; fi; }",
                      text, pings);
}

std::string RetryLoop(int times, std::string_view body, std::string_view until) {
  return base::Format("QENN=0; while [ \"$QENN\" -lt %d ]; do %s; %s && break; %s; QENN=$((QENN+1)); done", times,
                      std::string(body), std::string(until), SleepCmd(1));
}

std::string KillPortListeners(int port) {
  if (port < 1 || port > 65535) return "{ :; }";  // no such port: nothing listens on it
  const std::string p = std::to_string(port);
  const std::string query = "\"$QENL\" -ti tcp:" + p + " -sTCP:LISTEN";
  return "{ if " + std::string(kWindowsShellTest) +
         "; then for QENPID in $(netstat -ano | awk -v p=':" + p +
         "' '$1 == \"TCP\" && $3 ~ /:0$/ && length($2) >= length(p) && substr($2, length($2) - length(p) + 1) == p "
         "&& $NF + 0 > 4 && !seen[$NF]++ { print $NF }'); do MSYS2_ARG_CONV_EXCL='*' taskkill /F /T /PID "
         "\"$QENPID\"; done; "
         "else QENL=; for QENC in /usr/sbin/lsof /usr/bin/lsof /bin/lsof lsof; do if \"$QENC\" -v >/dev/null 2>&1; "
         "then QENL=$QENC; break; fi; done; "
         "if [ -n \"$QENL\" ]; then QENP=$(" + query + "); if [ -n \"$QENP\" ]; then kill $QENP; " + SleepCmd(0.4) +
         "; QENP=$(" + query + "); if [ -n \"$QENP\" ]; then kill -9 $QENP; fi; fi; fi; fi; :; } 2>/dev/null";
}

std::string LoginShellCommand(std::string_view inner) {
  const std::string q = ShQuote(inner);
  return "if " + std::string(kWindowsShellTest) + "; then exec sh -c " + q + "; fi; " +
         "exec \"${SHELL:-$(command -v zsh || command -v bash || echo sh)}\" -lic " + q;
}

}  // namespace quenlor::tasks
