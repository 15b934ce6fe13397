// The dev-server and dev-prep tasks, and the run-app mode: a phone app's
// dev server (Metro) on a fixed port, kept alive between Runs through the
// agent's own metro command when the agent's path is known.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/tasks/devtasks.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::tasks {
namespace {

constexpr int kRunAppPort = 19001;

// Keeps the package managers and dev tools from asking questions or
// phoning home; CI is unset again so that the dev servers stay interactive.
constexpr std::string_view kQuietTools =
    "unset CI; export npm_config_yes=true COREPACK_ENABLE_DOWNLOAD_PROMPT=0 NG_CLI_ANALYTICS=false "
    "NUXT_TELEMETRY_DISABLED=1 GATSBY_TELEMETRY_DISABLED=1 DENO_NO_PROMPT=1; export GIT_TERMINAL_PROMPT=0; ";

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string platformFlag(const std::string& platform) {
  if (platform == "ios" || platform == "android") return " --platform=" + platform;
  return "";
}

std::string agentMetro(const std::string& sub, int port) {
  return "\"$QUENLOR_AGENT\" metro " + sub + " --port=" + std::to_string(port);
}

// The dev server's command line, from the app folder.
std::string devCommandLine(const std::string& cli, int port) {
  return "\"${QL_BIN:-node_modules/.bin/" + cli + "}\" start --port=" + std::to_string(port);
}

}  // namespace

std::string devWatchScript(int port, const std::string& platform) {
  return "if [ -n \"$QUENLOR_AGENT\" ]; then \"$QUENLOR_AGENT\" dev-watch --port=" + std::to_string(port) +
         platformFlag(platform) + " 9>&- & fi";
}

std::string devInstallScript(const std::string& cli) {
  std::string s;
  // The first folder-and-name path from here up to the project folder (or /).
  s += "ql_up() { qlud=$PWD; while :; do if [ -e \"$qlud/$1\" ]; then printf '%s\\n' \"$qlud/$1\"; return 0; fi; "
       "if [ \"$qlud\" = \"$QL_ROOT\" ] || [ \"$qlud\" = / ] || [ -z \"$qlud\" ]; then return 1; fi; "
       "qlud=$(dirname \"$qlud\"); done; }; ";
  s += "INSTALL='npm install --no-audit --no-fund'; ";
  s += "ql_up yarn.lock >/dev/null && INSTALL='yarn install'; ";
  s += "ql_up pnpm-lock.yaml >/dev/null && INSTALL='pnpm install'; ";
  s += "{ ql_up bun.lockb || ql_up bun.lock; } >/dev/null && INSTALL='bun install'; ";
  // npm leaves half-renamed package folders behind after a failed install.
  s += "ql_fix() { qlnm=$(ql_up node_modules) || return 0; find \"$qlnm\" -mindepth 1 -maxdepth 2 -type d "
       "-name '.*-\?\?\?\?\?\?\?\?' -prune -exec rm -rf {} + >/dev/null 2>&1; return 0; }; ";
  s += "ql_room() { if [ -n \"$QUENLOR_AGENT\" ]; then \"$QUENLOR_AGENT\" storage make-room >/dev/null 2>&1; fi; "
       "return 0; }; ";
  s += "ql_stale() { qlm=; for qlf in node_modules/.quenlor-deps node_modules/.package-lock.json "
       "node_modules/.modules.yaml node_modules/.yarn-state.yml node_modules/.yarn-integrity; do "
       "qlp=$(ql_up \"$qlf\") || continue; if [ -z \"$qlm\" ] || [ \"$qlp\" -nt \"$qlm\" ]; then qlm=$qlp; fi; done; "
       "[ -n \"$qlm\" ] || return 1; for qlf in package.json package-lock.json yarn.lock pnpm-lock.yaml bun.lockb "
       "bun.lock; do qlp=$(ql_up \"$qlf\") || continue; [ \"$qlp\" -nt \"$qlm\" ] && return 0; done; return 1; }; ";
  const std::string bin = "QL_BIN=$(ql_up " + ShQuote("node_modules/.bin/" + cli) + ")";
  s += bin + "; ";
  s += "if [ -z \"$QL_BIN\" ] || ql_stale; then echo '[quenlor] installing packages'; ql_room; qlok=0; "
       "if $INSTALL; then qlok=1; else ql_room; case \"$INSTALL\" in npm*) ql_fix ;; esac; "
       "$INSTALL && qlok=1; fi; "
       "if [ \"$qlok\" = 1 ]; then mkdir -p node_modules && touch node_modules/.quenlor-deps; fi; "
       "echo '[quenlor] packages done'; " +
       bin + "; fi";
  return s;
}

std::string devStartScript(const std::string& cli, int port) {
  return devInstallScript(cli) + "; " + devCommandLine(cli, port);
}

std::string keptMetroScript(const std::string& cli, int port, const std::string& platform, bool warm) {
  const std::string owner = " --owner=\"$QLOWN\"";
  const std::string pf = platformFlag(platform);
  std::string s = "QLOWN=$$; if [ -r /proc/$$/winpid ]; then QLOWN=$(cat /proc/$$/winpid); fi; ";
  if (warm) {
    s += agentMetro("lock", port) + owner + " --nowait >/dev/null 2>&1 || exit 0; ";
    s += agentMetro("check", port) + " >/dev/null 2>&1; qlst=$?; ";
    s += "case $qlst in 11) " + agentMetro("unlock", port) + owner + "; exit 0 ;; 0|13) " + agentMetro("unlock", port) +
         owner + "; exec \"$QUENLOR_AGENT\" dev-watch --port=" + std::to_string(port) + pf + " ;; esac; ";
    s += devInstallScript(cli) + "; ";
    s += "QLMP=$(" + agentMetro("start", port) + pf + " --detach -- " + devCommandLine(cli, port) + ") || { " +
         agentMetro("unlock", port) + owner + "; exit 1; }; ";
    s += agentMetro("unlock", port) + owner + "; ";
    s += "exec \"$QUENLOR_AGENT\" dev-watch --port=" + std::to_string(port) + pf + " --parent=\"$QLMP\"";
    return s;
  }
  s += "if ! " + agentMetro("lock", port) + owner + " --nowait >/dev/null 2>&1; then echo '[quenlor] installing packages'; " +
       agentMetro("lock", port) + owner + "; echo '[quenlor] packages done'; fi; ";
  s += "if " + agentMetro("check", port) + pf + " --wait=2m >/dev/null 2>&1; then echo " +
       ShQuote("[quenlor] the app's dev server is already running") + "; " + devWatchScript(port, platform) + "; " +
       agentMetro("unlock", port) + owner + "; exec " + agentMetro("follow", port) + pf + "; fi; ";
  s += KillPortListeners(port) + "; " + SleepCmd(1) + "; " + devWatchScript(port, platform) + "; ";
  s += devInstallScript(cli) + "; ";
  s += "exec " + agentMetro("start", port) + pf + " --release" + owner + " -- " + devCommandLine(cli, port);
  return s;
}

base::Result<Plan> runAppPlan(const std::string& project, const devServerOpts& o) {
  if (!o.Custom.empty()) return base::Fail("Run App starts the app's own dev server; it takes no custom command");
  auto target = cleanTarget(o.Target);
  if (!target) return base::Fail(target.error());
  const std::string folder = target->empty() ? project : base::JoinPath(project, *target);
  if (!base::IsDir(folder)) return base::Fail(base::Format("the folder %q isn't in this project", *target));
  const std::string app = trimSlashes(*target + "/" + appdetect::Detect(folder).AppDir);
  const std::string cli = appdetect::At(app.empty() ? project : base::JoinPath(project, app)).Type == "react-native"
                              ? "react-native"
                              : "expo";

  const bool keep = base::Getenv("QUENLOR_KEEP_METRO") != "0";
  Plan plan;
  if (o.Warm && !keep) {
    plan.Shell = "exit 0";
    return plan;
  }
  std::string s(kQuietTools);
  s += "QL_ROOT=$PWD; ";
  if (!app.empty()) s += "cd " + ShQuote(app) + " || exit 1; ";
  const int port = o.Port == 0 ? kRunAppPort : static_cast<int>(o.Port);
  if (keep) {
    s += "if [ -n \"$QUENLOR_AGENT\" ]; then " + keptMetroScript(cli, port, o.Platform, o.Warm) + "; fi; ";
    if (o.Warm) {
      plan.Shell = s + "exit 0";
      return plan;
    }
  }
  s += KillPortListeners(port) + "; " + SleepCmd(1) + "; " + devWatchScript(port, o.Platform) + "; " +
       devStartScript(cli, port);
  plan.Shell = s;
  return plan;
}

base::Result<Plan> devServerTask(const Request& r) {
  devServerOpts o;
  if (auto st = Decode(r, {{"mode", &o.Mode},
                           {"target", &o.Target},
                           {"port", &o.Port},
                           {"platform", &o.Platform},
                           {"custom", &o.Custom},
                           {"warm", &o.Warm}});
      !st) {
    return base::Fail(st.error());
  }
  if (r.Dir.empty()) return base::Fail("which project? (no project folder sent)");
  if (static_cast<unsigned long long>(o.Port) > 65535) {
    return base::Fail(base::Format("port %d isn't a valid port", o.Port));
  }
  if (o.Mode == "run-app") return runAppPlan(r.Dir, o);
  if (o.Mode == "website") return websitePlan(r.Dir, r.Terminal, o);
  return base::Fail(base::Format("dev-server: unknown mode %q", o.Mode));
}

base::Result<Plan> devPrepTask(const Request& r) {
  struct {
    std::string target, kind;
  } o;
  if (auto st = Decode(r, {{"target", &o.target}, {"kind", &o.kind}}); !st) return base::Fail(st.error());
  if (r.Dir.empty()) return base::Fail("which project? (no project folder sent)");
  auto t = resolveWebTarget(r.Dir, o.target);
  if (!t) return base::Fail(t.error());
  std::string command;
  if (o.kind == "build") {
    command = t->Build;
  } else if (o.kind == "install") {
    command = t->Install;
  } else {
    return base::Fail(base::Format("dev-prep: unknown kind %q", o.kind));
  }
  if (command.empty()) return base::Fail(base::Format("quenlor.json has no %s command for this website", o.kind));
  std::string s(kQuietTools.substr(0, kQuietTools.size() - std::string_view("export GIT_TERMINAL_PROMPT=0; ").size()));
  if (!t->RunDir.empty()) s += "cd " + ShQuote(t->RunDir) + " || exit 1; ";
  s += command;
  Plan plan;
  plan.Shell = s;
  return plan;
}

}  // namespace quenlor::tasks
