#include "agent/internal/integrations/cli.h"

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/vault.h"
#include "agent/internal/proctree/proctree.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

extern char** environ;

namespace quenlor::integrations {

namespace {

/// How much of a run's output is kept: the last part, which is what the
/// messages show (a sign-in address or status comes near the end).
constexpr size_t kMaxOutput = 256 << 10;
constexpr size_t kTailBytes = 300;

struct CLILauncher {
  std::vector<std::string> base;
  std::vector<std::string> statusArgs;
  std::vector<std::string> startArgs;
  std::shared_ptr<const RE2> urlRe;
  std::function<std::vector<std::string>(const std::string& code)> completeArgs;
  std::function<std::pair<bool, std::string>(std::string_view out)> parseStatus;
};

const RE2& AnsiRe() {
  static const RE2 re("\x1b\\[[0-9;?]*[ -/]*[@-~]");
  return re;
}

std::string StripAnsi(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, AnsiRe(), "");
  return out;
}

std::pair<bool, std::string> FirebaseParseStatus(std::string_view out) {
  std::string_view text = out;
  size_t open = out.find('{');
  if (open != std::string_view::npos) {
    size_t close = out.rfind('}');
    if (close != std::string_view::npos && close >= open) text = out.substr(open, close - open + 1);
  }
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) return {false, ""};
  auto status = base::GetString(*doc, "status");
  auto* result = base::GetMember(*doc, "result");
  if (!status || *status != "success" || !result || !result->is_array() || result->empty()) return {false, ""};
  std::string account;
  if (auto* user = base::GetMember((*result)[0], "user")) account = base::GetString(*user, "email").value_or("");
  return {true, account};
}

std::optional<CLILauncher> LauncherFor(const ManagerOptions& opts, const std::string& provider) {
  if (provider != "firebase") return std::nullopt;
  CLILauncher l;
  l.base = {"npx", "-y", "firebase-tools@15"};
  l.statusArgs = {"login:list", "--json"};
  l.startArgs = {"login", "--no-localhost", "--non-interactive"};
  l.urlRe = std::make_shared<const RE2>("https://" + RE2::QuoteMeta(opts.FirebaseLoginHost) + "/login\\?\\S+");
  l.completeArgs = [](const std::string& code) { return std::vector<std::string>{"login", code, "--non-interactive"}; };
  l.parseStatus = FirebaseParseStatus;
  return l;
}

/// The agent's environment with each toolchain entry replacing the first
/// entry of its name, or appended.
std::vector<std::string> CLIEnv(const ManagerOptions& opts) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  if (!opts.ToolchainEnv) return env;
  for (const auto& entry : opts.ToolchainEnv()) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string prefix = entry.substr(0, eq + 1);
    bool replaced = false;
    for (auto& cur : env) {
      if (base::HasPrefix(cur, prefix)) {
        cur = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(entry);
  }
  return env;
}

struct CLIRun {
  std::string output;  ///< stdout and stderr as they came, the last kMaxOutput bytes
  base::Status status;
};

/// Runs the tool with stdin from /dev/null; the stop kills its whole
/// process group.
CLIRun RunCLI(const base::Stop& stop, const ManagerOptions& opts, const CLILauncher& l,
              const std::vector<std::string>& args) {
  auto out = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  auto add = [out, mu](std::string_view chunk) {
    std::lock_guard lk(*mu);
    out->append(chunk);
    if (out->size() > kMaxOutput) out->erase(0, out->size() - kMaxOutput);
  };
  proctree::Command cmd;
  cmd.process.program = l.base.front();
  cmd.process.args.assign(l.base.begin() + 1, l.base.end());
  cmd.process.args.insert(cmd.process.args.end(), args.begin(), args.end());
  cmd.process.env = CLIEnv(opts);
  cmd.process.in = base::Stdio::Null();
  cmd.process.out = base::Stdio::Pipe();
  cmd.process.err = base::Stdio::Pipe();
  cmd.stop = stop;
  cmd.on_stdout = add;
  cmd.on_stderr = add;
  CLIRun run;
  auto ended = proctree::Run(std::move(cmd));
  if (!ended) {
    run.status = base::Fail(ended.error());
  } else if (!ended->ok()) {
    run.status = base::Fail(ended->ToString());
  }
  std::lock_guard lk(*mu);
  run.output = *out;
  return run;
}

/// The output without escape sequences, trimmed, cut to its last 300 bytes
/// (at a character boundary) behind "…".
std::string OutputTail(std::string_view out) {
  std::string clean = StripAnsi(out);
  std::string_view t = base::TrimSpace(clean);
  // Protocol texts must be valid UTF-8, whatever the tool printed.
  if (t.size() <= kTailBytes) return base::RepairUTF8(t);
  size_t cut = t.size() - kTailBytes;
  while (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) ++cut;
  return "…" + base::RepairUTF8(t.substr(cut));
}

std::pair<bool, std::string> LauncherStatus(const base::Stop& stop, const ManagerOptions& opts, const CLILauncher& l) {
  return l.parseStatus(RunCLI(stop, opts, l, l.statusArgs).output);
}

base::Error NoLauncher() { return InvalidArg("no CLI sign-in for this provider"); }

}  // namespace

base::Result<v1::CliLoginStatusResult> Manager::CliLoginStatus(const base::Stop& stop, const std::string& provider) {
  auto l = LauncherFor(options_, provider);
  if (!l) return base::Fail(NoLauncher());
  auto [signed_in, account] = LauncherStatus(stop, options_, *l);
  v1::CliLoginStatusResult r;
  r.set_signed_in(signed_in);
  r.set_account(base::RepairUTF8(account));
  r.set_message(signed_in ? "signed in on this PC" : "not signed in — run the guided sign-in to connect");
  return r;
}

base::Result<v1::CliLoginStartResult> Manager::CliLoginStart(const base::Stop& stop, const std::string& provider) {
  auto l = LauncherFor(options_, provider);
  if (!l) return base::Fail(NoLauncher());
  CLIRun run = RunCLI(stop, options_, *l, l->startArgs);
  std::string clean = StripAnsi(run.output);
  std::string url;
  if (RE2::PartialMatch(clean, "(" + l->urlRe->pattern() + ")", &url)) {
    v1::CliLoginStartResult r;
    r.set_url(base::RepairUTF8(url));
    return r;
  }
  if (!run.status) return base::Fail("could not start sign-in: " + OutputTail(run.output));
  return base::Fail("sign-in did not produce a URL: " + OutputTail(run.output));
}

base::Result<v1::CliLoginCompleteResult> Manager::CliLoginComplete(const base::Stop& stop,
                                                                   const std::string& provider,
                                                                   const std::string& /*session_id*/,
                                                                   const std::string& code) {
  auto l = LauncherFor(options_, provider);
  if (!l) return base::Fail(NoLauncher());
  std::string trimmed(base::TrimSpace(code));
  if (trimmed.empty()) return base::Fail(InvalidArg("authorization code is required"));
  CLIRun run = RunCLI(stop, options_, *l, l->completeArgs(trimmed));
  auto [signed_in, account] = LauncherStatus(stop, options_, *l);
  v1::CliLoginCompleteResult r;
  if (signed_in) {
    r.set_ok(true);
    r.set_account(base::RepairUTF8(account));
    r.set_message("signed in");
    return r;
  }
  std::string tail = OutputTail(run.output);
  r.set_ok(false);
  r.set_message(!tail.empty() ? tail
                              : "sign-in didn't complete — double-check the code and the session ID, then try again.");
  return r;
}

base::Status Manager::CliLoginCancel(const std::string&, const std::string&) { return {}; }

}  // namespace quenlor::integrations
