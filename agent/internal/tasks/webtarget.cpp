// Website targets: which command runs a folder's dev server, which commands
// install and build it, where they run and on which port the site answers;
// the website plan that runs it; and the port finder that announces the
// port a dev server really listens on when its command does not say.
#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/tasks/devtasks.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/base64.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::tasks {
namespace {

constexpr size_t kMaxJSONFile = 1u << 20;

constexpr std::string_view kWebQuietTools =
    "unset CI; export npm_config_yes=true COREPACK_ENABLE_DOWNLOAD_PROMPT=0 NG_CLI_ANALYTICS=false "
    "NUXT_TELEMETRY_DISABLED=1 GATSBY_TELEMETRY_DISABLED=1 DENO_NO_PROMPT=1; ";

constexpr std::string_view kWinShell =
    "case \"$(uname -s 2>/dev/null)\" in MINGW*|MSYS*|CYGWIN*) true ;; *) false ;; esac";

const RE2& portRE() {
  static const RE2 re(R"((?i)(?:--port[= ]|(?:^|\s)-p[= ]|\bport[= ]|:)(\d{2,5})\b)");
  return re;
}
const RE2& nodeRE() {
  static const RE2 re(R"(^\s*(?:npm|npx|pnpm|yarn|bun|bunx|node)\b)");
  return re;
}
const RE2& staticRE() {
  static const RE2 re(
      R"(^\s*(?:(?:npx|bunx|pnpm\s+dlx)\s+(?:-y\s+|--yes\s+)?(?:serve|http-server|static-server)\b|python3?\s+-m\s+http\.server\b|php\s+-S\b|ruby\s+-run\s+-e\s*httpd\b|caddy\s+file-server\b))");
  return re;
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string str(const nlohmann::json* obj, const char* key) {
  if (!obj || !obj->is_object()) return "";
  auto v = base::GetString(*obj, key);
  return v ? std::string(base::TrimSpace(*v)) : "";
}

// A whole number from 1 to 65535, else 0.
int validPort(const nlohmann::json* obj) {
  if (!obj || !obj->is_object()) return 0;
  auto it = obj->find("port");
  if (it == obj->end() || !it->is_number()) return 0;
  double v = it->get<double>();
  if (v < 1 || v > 65535 || v != static_cast<double>(static_cast<long long>(v))) return 0;
  return static_cast<int>(v);
}

std::optional<bool> boolOf(const nlohmann::json* obj, const char* key) {
  if (!obj || !obj->is_object()) return std::nullopt;
  return base::GetBool(*obj, key);
}

std::string exitMarker() { return "printf '\\n__QUENLOR_EXIT__ %s\\n' \"$QENRC\""; }

// Where the dev command's run ends: stop the finder, print the exit marker,
// then leave (outside a terminal) or hand the terminal an interactive shell
// for ten minutes.
std::string ending(bool terminal) {
  std::string s = "ql_pf_stop; " + exitMarker() + "; ";
  if (!terminal) return s + "exit \"$QENRC\"";
  // The watchdog looks once a second whether the shell still runs, so it
  // neither outlives the terminal nor signals a process id reused later.
  return s + "( qlwd=0; while [ \"$qlwd\" -lt 600 ] && kill -0 $$; do " + SleepCmd(1) +
         "; qlwd=$((qlwd+1)); done; kill -0 $$ && kill -HUP $$ && " + SleepCmd(5) +
         " && kill -0 $$ && kill -KILL $$ ) >/dev/null 2>&1 & exec sh";
}

std::string depsRefresh(bool terminal) {
  std::string s = "if [ -f package.json ]; then M=; for qlf in node_modules/.quenlor-deps node_modules/.package-lock.json "
                  "node_modules/.modules.yaml node_modules/.yarn-state.yml node_modules/.yarn-integrity; do "
                  "if [ -e \"$qlf\" ] && { [ -z \"$M\" ] || [ \"$qlf\" -nt \"$M\" ]; }; then M=$qlf; fi; done; "
                  "NEED=0; if [ -z \"$M\" ]; then NEED=1; else for qlf in package.json package-lock.json yarn.lock "
                  "pnpm-lock.yaml bun.lockb bun.lock; do if [ -e \"$qlf\" ] && [ \"$qlf\" -nt \"$M\" ]; then NEED=1; "
                  "fi; done; fi; "
                  "if [ \"$NEED\" = 1 ]; then echo '> Dependencies changed - installing...'; "
                  "if [ -f pnpm-lock.yaml ]; then pnpm install; elif [ -f yarn.lock ]; then yarn install; "
                  "elif [ -f bun.lockb ] || [ -f bun.lock ]; then bun install; else npm install; fi; QENRC=$?; "
                  "if [ \"$QENRC\" = 0 ]; then mkdir -p node_modules && touch node_modules/.quenlor-deps; "
                  "echo '[quenlor] packages done'; else echo '[quenlor] installing dependencies failed'; ";
  s += ending(terminal);
  s += "; fi; fi; fi";
  return s;
}

}  // namespace

base::Result<std::string> cleanTarget(std::string_view target) {
  std::string s(base::TrimSpace(target));
  for (auto& c : s)
    if (c == '\\') c = '/';
  s = trimSlashes(s);
  if (s == ".") s.clear();
  if (s.empty()) return s;
  std::string c = safepath::Clean(s);
  if (c == ".." || base::HasPrefix(c, "../") || s.front() == '/' || c.find(':') != std::string::npos) {
    return base::Fail(base::Format("the folder %q isn't inside the project", s));
  }
  if (c == ".") c.clear();
  return c;
}

std::optional<nlohmann::json> readJSONObject(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxJSONFile) {
    return std::nullopt;
  }
  auto text = base::ReadFile(path, kMaxJSONFile + 1);
  if (!text || text->size() > kMaxJSONFile) return std::nullopt;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

bool isScanChild(const std::string& target) {
  auto parts = base::Split(target, '/');
  return parts.size() == 2 && !parts[1].empty() &&
         std::find(appdetect::kTargetScanDirs.begin(), appdetect::kTargetScanDirs.end(), parts[0]) !=
             appdetect::kTargetScanDirs.end();
}

int PortFromCommand(std::string_view command) {
  std::string digits;
  if (!RE2::PartialMatch(command, portRE(), &digits)) return 0;
  auto n = base::ParseInt(digits);
  if (!n || *n < 1 || *n > 65535) return 0;
  return static_cast<int>(*n);
}

base::Result<webTarget> resolveWebTarget(const std::string& project, const std::string& target_in) {
  auto target = cleanTarget(target_in);
  if (!target) return base::Fail(target.error());
  const std::string folder = target->empty() ? project : base::JoinPath(project, *target);
  if (!base::IsDir(folder)) return base::Fail(base::Format("the folder %q isn't in this project", *target));

  auto pj = readJSONObject(base::JoinPath(project, "quenlor.json"));
  bool declares = false;
  const nlohmann::json* entry = nullptr;
  if (pj) {
    auto it = pj->find("targets");
    if (it != pj->end() && it->is_array() && !it->empty()) {
      declares = true;
      for (const auto& el : *it) {
        if (!el.is_object()) continue;
        std::string dir;
        if (auto d = el.find("dir"); d != el.end()) {
          if (!d->is_string()) continue;
          dir = d->get<std::string>();
        }
        auto cd = cleanTarget(dir);
        if (cd && *cd == *target) {
          entry = &el;
          break;
        }
      }
    }
  }
  std::optional<nlohmann::json> own;
  const nlohmann::json* fallback = nullptr;
  if (!target->empty()) {
    own = readJSONObject(base::JoinPath(folder, "quenlor.json"));
    if (own) fallback = &*own;
  } else if (pj) {
    fallback = &*pj;
  }

  webTarget t;
  auto pick = [&](const char* key) {
    std::string v = str(entry, key);
    return v.empty() ? str(fallback, key) : v;
  };
  t.Dev = pick("dev");
  t.Install = pick("install");
  t.Build = pick("build");
  if (auto lr = boolOf(entry, "liveReload")) {
    t.NoLiveReload = !*lr;
  } else if (auto flr = boolOf(fallback, "liveReload")) {
    t.NoLiveReload = !*flr;
  }
  t.Port = validPort(entry);
  if (t.Port == 0) t.Port = validPort(fallback);
  auto root = cleanTarget(pick("root"));
  if (!root) return base::Fail(root.error().Wrap("quenlor.json root"));
  t.RunDir = trimSlashes(*target + "/" + *root);

  if (t.Dev.empty() && !declares && isScanChild(*target) && appdetect::At(folder).Type == "unknown") {
    if (auto pkg = readJSONObject(base::JoinPath(folder, "package.json"))) {
      auto scripts = pkg->find("scripts");
      if (scripts != pkg->end() && scripts->is_object()) {
        if (base::GetString(*scripts, "dev")) {
          t.Dev = "npm run dev";
        } else if (base::GetString(*scripts, "start")) {
          t.Dev = "npm start";
        }
      }
    }
  }
  if (t.Dev.empty()) t.Dev = appdetect::DetectDevCommand(folder).Command;
  return t;
}

std::string websiteWatchScript(int port, bool live, bool is_static) {
  std::string s = "QLDP=$$; if [ -r /proc/$$/winpid ]; then QLDP=$(cat /proc/$$/winpid); fi; ";
  s += "if [ -n \"$QUENLOR_AGENT\" ]; then \"$QUENLOR_AGENT\" dev-watch --website --port=" + std::to_string(port);
  if (live) s += " --live-reload --restart-flag=\"$QLRS\"";
  if (is_static) s += " --static";
  s += " --parent=\"$QLDP\" </dev/null & fi";
  return s;
}

std::string winPortFinder(int declared, int need) {
  // PowerShell, run only under a Windows shell: the process tree of the
  // script's shell, its listening ports, and a pick among several.
  std::string ps = "$ErrorActionPreference='SilentlyContinue'; $ProgressPreference='SilentlyContinue'; ";
  ps += "$root=[int]$env:QL_ROOT_WINPID; $decl=" + std::to_string(declared) + "; $need=" + std::to_string(need) + "; ";
  ps += "$prev=''; $count=0; for ($i=0; $i -lt 300; $i++) { Start-Sleep -Seconds 2; "
        "if (-not (Get-Process -Id $root)) { exit }; "
        "if ($decl -gt 0 -and (Get-NetTCPConnection -State Listen -LocalPort $decl)) { exit }; "
        "$all=Get-CimInstance Win32_Process | Select-Object ProcessId,ParentProcessId; "
        "$set=@{}; $set[$root]=$true; do { $grew=$false; foreach ($p in $all) { "
        "if ($p.ProcessId -ne $PID -and -not $set.ContainsKey([int]$p.ProcessId) -and "
        "$set.ContainsKey([int]$p.ParentProcessId)) { $set[[int]$p.ProcessId]=$true; $grew=$true } } } while ($grew); "
        "$ports=@(Get-NetTCPConnection -State Listen | Where-Object { $set.ContainsKey([int]$_.OwningProcess) } | "
        "ForEach-Object { [int]$_.LocalPort } | Sort-Object -Unique); "
        "if ($ports.Count -eq 0) { $count=0; $prev=''; continue }; $key=($ports -join ' '); "
        "if ($key -eq $prev) { $count++ } else { $count=1; $prev=$key }; if ($count -lt $need) { continue }; "
        "$pick=$ports[0]; if ($ports.Count -gt 1) { $html=$null; $ans=$null; foreach ($p in $ports) { "
        "foreach ($h in @('127.0.0.1','[::1]')) { try { "
        "$r=Invoke-WebRequest -UseBasicParsing -TimeoutSec 2 -MaximumRedirection 0 -Uri ('http://'+$h+':'+$p+'/'); "
        "if (-not $ans) { $ans=$p }; if ($r.Headers['Content-Type'] -like '*text/html*') { $html=$p }; break } "
        "catch { $st=$_.Exception.Response.StatusCode; if ($st) { $c=[int]$st; "
        "if ($c -ge 300 -and $c -lt 400 -and -not $ans) { $ans=$p }; break } } }; if ($html) { break } }; "
        "if ($html) { $pick=$html } elseif ($ans) { $pick=$ans } }; "
        "[Console]::Out.WriteLine('[quenlor] Your website is on http://localhost:' + $pick); exit }";
  std::string utf16;
  for (unsigned char c : ps) {  // the script is ASCII
    utf16 += static_cast<char>(c);
    utf16 += '\0';
  }
  return base::Base64Encode(utf16);
}

std::string portFinder(int declared) {
  const int need = declared > 0 ? 5 : 2;
  const std::string p = std::to_string(declared);
  std::string s = "QLPF=; ql_pf_stop() { if [ -n \"$QLPF\" ]; then kill \"$QLPF\" >/dev/null 2>&1; QLPF=; fi; }; ";
  s += "if " + std::string(kWinShell) + "; then ";
  s += "QL_ROOT_WINPID=$(cat /proc/$$/winpid 2>/dev/null); export QL_ROOT_WINPID; ";
  s += "if [ -n \"$QL_ROOT_WINPID\" ] && command -v powershell.exe >/dev/null 2>&1; then "
       "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand " +
       winPortFinder(declared, need) +
       " </dev/null & QLPF=$!; "
       "ql_pf_stop() { if [ -n \"$QLPF\" ]; then qlpfw=$(cat \"/proc/$QLPF/winpid\" 2>/dev/null); "
       "if [ -n \"$qlpfw\" ]; then MSYS2_ARG_CONV_EXCL='*' taskkill /F /PID \"$qlpfw\" >/dev/null 2>&1; fi; QLPF=; fi; }; "
       "fi; ";
  s += "else ( QLSH=$$; QLL=; for qlc in /usr/sbin/lsof /usr/bin/lsof /bin/lsof lsof; do "
       "if \"$qlc\" -v >/dev/null 2>&1; then QLL=$qlc; break; fi; done; [ -n \"$QLL\" ] || exit 0; ";
  s += "ql_tree() { ps -A -o pid= -o ppid= 2>/dev/null | awk -v root=\"$QLSH\" "
       "'{ p[NR]=$1; q[NR]=$2 } END { s[root]=1; g=1; while (g) { g=0; for (i=1; i<=NR; i++) "
       "if (!(p[i] in s) && (q[i] in s)) { s[p[i]]=1; g=1 } } o=\"\"; for (k in s) o=o (o==\"\" ? \"\" : \",\") k; "
       "print o }'; }; ";
  s += "ql_pick() { qlfirst=; qlok=; for qlp in \"$@\"; do [ -n \"$qlfirst\" ] || qlfirst=$qlp; "
       "qlct=$(curl -s -m 2 -o /dev/null -w '%{http_code} %{content_type}' \"http://localhost:$qlp/\" 2>/dev/null); "
       "case \"$qlct\" in *text/html*) echo \"$qlp\"; return 0 ;; 2??\\ *|3??\\ *) [ -n \"$qlok\" ] || qlok=$qlp ;; "
       "esac; done; echo \"${qlok:-$qlfirst}\"; }; ";
  s += "qlprev=; qlcount=0; qli=0; while [ \"$qli\" -lt 300 ] && kill -0 \"$QLSH\" 2>/dev/null; do "
       "qli=$((qli+1)); " +
       SleepCmd(2) + "; ";
  if (declared > 0) {
    s += "if \"$QLL\" -nP -iTCP:" + p + " -sTCP:LISTEN -t >/dev/null 2>&1; then exit 0; fi; ";
  }
  s += "qlt=$(ql_tree); [ -n \"$qlt\" ] || continue; "
       "qlports=$(\"$QLL\" -nP -a -p \"$qlt\" -iTCP -sTCP:LISTEN -Fn 2>/dev/null | sed -n 's/^n.*:\\([0-9][0-9]*\\)$/\\1/p' "
       "| sort -n -u | tr '\\n' ' ' | sed 's/ *$//'); "
       "if [ -z \"$qlports\" ]; then qlcount=0; qlprev=; continue; fi; "
       "if [ \"$qlports\" = \"$qlprev\" ]; then qlcount=$((qlcount+1)); else qlcount=1; qlprev=$qlports; fi; "
       "[ \"$qlcount\" -ge " +
       std::to_string(need) +
       " ] || continue; set -- $qlports; if [ $# -gt 1 ]; then qlp=$(ql_pick \"$@\"); else qlp=$1; fi; "
       "echo \"[quenlor] Your website is on http://localhost:$qlp\"; exit 0; done ) </dev/null & QLPF=$!; fi";
  return s;
}

base::Result<Plan> websitePlan(const std::string& project, bool terminal, const devServerOpts& o) {
  auto t = resolveWebTarget(project, o.Target);
  if (!t) return base::Fail(t.error());
  std::string command(base::TrimSpace(o.Custom));
  if (command.empty()) command = t->Dev;
  if (command.empty()) {
    return base::Fail(
        "this website has no start command: type one in (e.g. `npm run dev`), or add `dev` to quenlor.json");
  }
  std::string s(kWebQuietTools);
  if (terminal) s += "unset SSH_ASKPASS GIT_ASKPASS; ";
  if (!t->RunDir.empty()) s += "cd " + ShQuote(t->RunDir) + " || exit 1; ";
  s += "\n";
  int port = PortFromCommand(command);
  if (port == 0) port = t->Port;
  if (o.Port >= 1) port = static_cast<int>(o.Port);
  if (port > 0) {
    s += KillPortListeners(port) + "\n";
    s += "export PORT=" + std::to_string(port) + "\n";
  }
  s += portFinder(port) + "\n";
  const bool live = port > 0 && !t->NoLiveReload;
  if (live) {
    auto def = restartFlagDefault();
    if (!def) return base::Fail(def.error());
    s += "QLRS=${QUENLOR_RESTART_FLAG:-" + *def + "}; rm -f \"$QLRS\"\n";
  }
  if (port > 0) s += websiteWatchScript(port, live, RE2::PartialMatch(command, staticRE())) + "\n";
  if (RE2::PartialMatch(command, nodeRE())) s += depsRefresh(terminal) + "\n";
  if (live) {
    s += liveReloadLoop(command, port, terminal);
  } else {
    s += "(\n" + command + "\n) </dev/null; QENRC=$?; " + ending(terminal);
  }
  Plan plan;
  plan.Shell = s;
  return plan;
}

base::Result<std::string> restartFlagDefault() {
  auto dir = base::PrivateRuntimeDir();
  if (!dir) return base::Fail(dir.error().Wrap("live reload"));
  return ShQuote(*dir) + "/restart-$$";
}

}  // namespace quenlor::tasks
