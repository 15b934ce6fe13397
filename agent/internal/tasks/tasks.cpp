#include "agent/internal/tasks/tasks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::tasks {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Handler> handlers;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: tasks may be asked for during exit
  return *r;
}

// The head of every task script: CI=1, and npm/npx through their .cmd shims
// where a Windows shell without bash runs the script.
constexpr std::string_view kHead =
    "export CI=1; if case \"$(uname -s 2>/dev/null)\" in MINGW*|MSYS*|CYGWIN*) true ;; *) false ;; esac && "
    "! command -v bash >/dev/null 2>&1; then npm() { npm.cmd \"$@\"; }; npx() { npx.cmd \"$@\"; }; fi; ";

std::string Wrap(const Plan& plan, std::string_view script, bool terminal) {
  std::string out(kHead);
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

}  // namespace

void Register(const std::string& name, Handler handler) {
  auto& r = registry();
  std::unique_lock l(r.mu);
  if (!r.handlers.emplace(name, std::move(handler)).second) {
    std::fprintf(stderr, "tasks: duplicate task %s\n", name.c_str());
    std::abort();
  }
}

std::vector<std::string> Names() {
  auto& r = registry();
  std::shared_lock l(r.mu);
  std::vector<std::string> out;
  for (const auto& [name, _] : r.handlers) out.push_back(name);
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

base::Result<Plan> Build(Request req) {
  Handler h;
  {
    auto& r = registry();
    std::shared_lock l(r.mu);
    auto it = r.handlers.find(req.Name);
    if (it == r.handlers.end()) {
      return base::Fail(base::Format("this computer doesn't know the task %q \u2014 update the Quenlor desktop app",
                                     req.Name));
    }
    h = it->second;
  }
  if (req.Opts.empty()) req.Opts = "{}";
  auto plan = h(req);  // outside the lock: handlers may ask for Names
  if (!plan) return plan;
  if (plan->Shell.empty() == plan->Argv.empty()) return base::Fail(req.Name + ": task returned no command");
  return plan;
}

base::Result<Cmd> Command(const std::vector<std::string>& argv, const std::string& dir, bool terminal) {
  auto parsed = Parse(argv);
  if (!parsed) return base::Fail(parsed.error());
  auto plan = Build({parsed->Name, parsed->Opts, dir, terminal});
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
    if (eq == std::string::npos || eq == 0) continue;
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

std::string ShQuote(std::string_view s) {
  return base::ShellQuote(s);
}

}  // namespace quenlor::tasks
