// The install jobs: each installs and signs in the agent (or the desktop
// application) on another computer over one SSH connection, on a task of
// its own, with a status the phone polls.
#include "agent/internal/remote/jobs.h"

#include <re2/re2.h>

#include <chrono>
#include <map>
#include <thread>

#include "agent/internal/remote/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/random.h"
#include "pkg/base/retry.h"
#include "pkg/base/strings.h"
#include "pkg/base/threads.h"

#ifndef QUENLOR_REMOTE_INSTALL_URL
#define QUENLOR_REMOTE_INSTALL_URL "https://quenlor.dev/install.sh"
#endif
#ifndef QUENLOR_LAUNCHD_LABEL
#define QUENLOR_LAUNCHD_LABEL "dev.quenlor.agent"
#endif

namespace quenlor::remote {

using Clock = std::chrono::system_clock;
using base::ShellQuote;

namespace internal {

std::string InstallURL() {
  std::string env = base::Getenv("QUENLOR_REMOTE_INSTALL_URL");
  return env.empty() ? QUENLOR_REMOTE_INSTALL_URL : env;
}

}  // namespace internal

namespace {

constexpr auto kJobLimit = std::chrono::minutes(45);
constexpr size_t kKeptLines = 60;
constexpr size_t kMaxLine = 1u << 20;
/// The installed program is looked for until it runs.
constexpr base::RetryPolicy kRunningChecks{.attempts = 10, .pause = std::chrono::seconds(2)};
// Ended jobs leave the table after this long, or when more than this many have ended.
constexpr auto kKeepEnded = std::chrono::hours(6);
constexpr size_t kMaxEnded = 100;

const std::string kScript = "\"$HOME/.quenlor-install.sh\"";

std::string CheckCmd() {
  return "uname -s; uname -m; id -u; [ -x \"$HOME/.local/bin/quenlor\" ] && echo installed || echo missing; grep -qs "
         "'^device_token *= *\"..*\"' \"$HOME/.config/quenlor/config.toml\" \"$HOME/Library/Application "
         "Support/quenlor/config.toml\" && echo signed-in || echo signed-out; [ -d '/Applications/Quenlor.app' ] && "
         "echo desktop-app || echo no-desktop-app; if [ \"$(uname -s)\" = Darwin ] || ls "
         "/usr/share/xsessions/*.desktop "
         "/usr/share/wayland-sessions/*.desktop 2>/dev/null | grep -q .; then echo has-desktop; else echo no-desktop; fi; { [ "
         "\"$(uname -s)\" = Darwin ] || sudo -n true; } >/dev/null 2>&1 && echo sudo-ok || echo sudo-pw; { [ \"$(uname "
         "-s)\" = Darwin ] || command -v apt-get || command -v dnf || command -v yum; } >/dev/null 2>&1 && echo pkg || "
         "echo no-pkg; sed -n 's/^device_id *= *\"\\([^\"][^\"]*\\)\".*/\\1/p' \"$HOME/.config/quenlor/config.toml\" "
         "\"$HOME/Library/Application Support/quenlor/config.toml\" 2>/dev/null | head -n1 | grep . || echo none";
}

// curl's options for the installer's fetches: HTTPS only, redirects
// included, with the peer verified (as curl always does unless told not to).
const std::string kCurlHTTPS = "--proto '=https' --proto-redir '=https'";

std::string FetchScriptCmd(const std::string& path, const std::string& url) {
  const std::string u = ShellQuote(url);
  return "if command -v curl >/dev/null 2>&1; then c=$(curl -sL " + kCurlHTTPS + " -o " + path +
         " -w '%{http_code}' " + u + " 2>/dev/null); else wget -qO " + path + " " + u +
         "; e=$?; if [ $e = 0 ]; then c=200; elif [ $e = 8 ]; then c=error; else c=000; fi; fi; if [ \"$c\" = 200 ]; "
         "then echo ok; else echo \"fail $c\"; fi";
}

// The downloaded script's SHA-256 and the digest published beside it
// (<address>.sha256, "none" when there is none), both as the other
// computer computes and fetches them.
std::string DigestCmd(const std::string& path, const std::string& url) {
  const std::string d = ShellQuote(url + ".sha256");
  return "s=$( { sha256sum " + path + " 2>/dev/null || shasum -a 256 " + path +
         "; } | cut -d' ' -f1); p=$( { curl -fsL " + kCurlHTTPS + " " + d + " 2>/dev/null || wget -qO- " + d +
         "; } | head -c 200 | cut -d' ' -f1); echo \"$s ${p:-none}\"";
}

bool IsDigest(std::string_view s) {
  static const RE2 hex64("[0-9a-f]{64}");
  return RE2::FullMatch(s, hex64);
}

std::string BackgroundInstallCmd(const std::string& url) {
  const std::string u = ShellQuote(url);
  return "export PATH=\"$HOME/.local/bin:$PATH\"; ( curl -fsSL " + u + " 2>/dev/null || wget -qO- " + u +
         " ) | sh -s -- --no-power";
}

const char* kRegisterDesktop =
    "for a in /usr/bin/quenlor-agent /Applications/Quenlor.app/Contents/MacOS/quenlor-agent "
    "\"$HOME/Applications/Quenlor.app/Contents/MacOS/quenlor-agent\"; do [ -x \"$a\" ] && exec \"$a\" register; done; "
    "echo \"the desktop app's agent wasn't found\" >&2; exit 1";
const char* kRegisterBackground = "\"$HOME/.local/bin/quenlor\" register";

std::string AccountFileCmd(const std::string& email) {
  nlohmann::ordered_json j;
  j["email"] = email;
  return "d=\"${XDG_CONFIG_HOME:-$HOME/.config}/quenlor\"; [ \"$(uname -s)\" = Darwin ] && "
         "d=\"$HOME/Library/Application "
         "Support/quenlor\"; mkdir -p \"$d\" && { [ -s \"$d/account.json\" ] || printf '%s\\n' " +
         ShellQuote(base::EncodeJSON(j)) + " > \"$d/account.json\"; }";
}

std::string RestartAgentCmd() {
  return std::string(
             "pkill -f 'quenlor-agent [r]un' 2>/dev/null; systemctl --user restart quenlor 2>/dev/null || "
             "launchctl kickstart -k \"gui/$(id -u)/") +
         QUENLOR_LAUNCHD_LABEL + "\" 2>/dev/null; true";
}

const std::string kDesktopUserCmd = "sh " + kScript + " --desktop-user; rm -f " + kScript;

std::string ProcessCheckCmd(const std::string& pattern) {
  return "pgrep -f '" + pattern + "' >/dev/null && echo yes || echo no";
}

std::string LastOf(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "no output";
  auto nl = t.rfind('\n');
  std::string_view last = base::TrimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1));
  return last.empty() ? "no output" : std::string(last);
}

std::string ErrorOutput(const base::Error& e) {
  // Run's error keeps the command's output as its cause.
  return e.cause() ? e.cause()->message() : e.message();
}

}  // namespace

base::Result<Request> ParseRequest(std::string_view json) {
  auto j = base::ParseJSON(json);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("the install request is not a JSON object");
  Request r;
  auto str = [&](const char* key, std::string& out) -> base::Status {
    const auto* m = base::GetMember(*j, key);
    if (!m || m->is_null()) return base::Ok();
    if (!m->is_string()) return base::Fail(base::Format("%s must be text", key));
    out = m->get<std::string>();
    return base::Ok();
  };
  for (auto [key, out] :
       std::initializer_list<std::pair<const char*, std::string*>>{{"host", &r.Host},
                                                                   {"fingerprint", &r.Fingerprint},
                                                                   {"token", &r.Token},
                                                                   {"sudoPassword", &r.SudoPassword},
                                                                   {"email", &r.Email},
                                                                   {"user", &r.auth.User},
                                                                   {"password", &r.auth.Password},
                                                                   {"privateKey", &r.auth.PrivateKey},
                                                                   {"passphrase", &r.auth.Passphrase}}) {
    if (auto st = str(key, *out); !st) return base::Fail(st.error());
  }
  if (const auto* p = base::GetMember(*j, "port"); p && !p->is_null()) {
    if (!p->is_number_integer() || p->get<int64_t>() < 0 || p->get<int64_t>() > 65535) {
      return base::Fail("port must be a whole number from 0 to 65535");
    }
    r.Port = p->get<int>();
  }
  if (const auto* d = base::GetMember(*j, "desktop"); d && !d->is_null()) {
    if (!d->is_boolean()) return base::Fail("desktop must be true or false");
    r.Desktop = d->get<bool>();
  }
  if (const auto* a = base::GetMember(*j, "activeDevices"); a && !a->is_null()) {
    if (!a->is_array()) return base::Fail("activeDevices must be a list of text");
    std::vector<std::string> ids;
    for (const auto& v : *a) {
      if (!v.is_string()) return base::Fail("activeDevices must be a list of text");
      ids.push_back(v.get<std::string>());
    }
    r.ActiveDevices = std::move(ids);
  }
  return r;
}

std::string StatusJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["id"] = s.ID;
  j["host"] = s.Host;
  j["phase"] = s.Phase;
  base::PutIfSet(j, "message", s.Message);
  base::PutIfSet(j, "lines", s.Lines);
  base::PutIfSet(j, "error", s.Error);
  base::PutIfSet(j, "os", s.OS);
  base::PutIfSet(j, "deviceId", s.DeviceID);
  base::PutIfSet(j, "already", s.Already);
  base::PutIfSet(j, "warning", s.Warning);
  base::PutIfSet(j, "stoppedAt", s.StoppedAt);
  return base::EncodeJSON(j);
}

namespace {

struct Job {
  std::mutex mu;
  Status st;
  base::Stop cancel;
  std::optional<Clock::time_point> ended;

  template <typename F>
  void Set(F&& change) {
    std::lock_guard<std::mutex> lk(mu);
    change(st);
  }
  bool Running() {
    std::lock_guard<std::mutex> lk(mu);
    return st.Phase != "done" && st.Phase != "failed";
  }
};

// Splits a command's output into the job's lines as it arrives.
class LineReader {
 public:
  explicit LineReader(Job& job) : job_(job) {}
  void Add(std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\n') {
        if (!skipping_) Take();
        buf_.clear();
        skipping_ = false;
        continue;
      }
      if (skipping_) continue;
      if (buf_.size() >= kMaxLine) {  // a line past the limit is dropped whole
        buf_.clear();
        skipping_ = true;
        continue;
      }
      buf_.push_back(c);
    }
  }
  void Finish() {
    if (!skipping_ && !buf_.empty()) Take();
    buf_.clear();
  }

 private:
  void Take() {
    std::string_view line = base::TrimSpace(buf_);
    if (auto cr = line.rfind('\r'); cr != std::string_view::npos) line = base::TrimSpace(line.substr(cr + 1));
    if (line.empty()) return;
    job_.Set([&](Status& s) {
      s.Lines.emplace_back(line);
      if (s.Lines.size() > kKeptLines) s.Lines.erase(s.Lines.begin(), s.Lines.end() - kKeptLines);
      if (base::HasPrefix(line, "==> ")) s.Message = std::string(line.substr(4));
    });
  }
  Job& job_;
  std::string buf_;
  bool skipping_ = false;
};

class Runner {
 public:
  Runner(Job& job, const Request& req, const base::Stop& stop, const base::DeadlineStop& limit, base::Logger log)
      : job_(job), req_(req), stop_(stop), limit_(limit), log_(std::move(log)) {}

  base::Status Run();

 private:
  base::Error StopErr() const {
    if (limit_.Expired()) return base::Error("context deadline exceeded").WithKind("timeout");
    return base::Error("context canceled").WithKind("canceled");
  }
  base::Result<std::string> Output(std::string_view cmd, std::string_view input = {}) {
    auto out = conn_->Run(cmd, input);
    if (!out) return base::Fail(out.error());
    return out->text;
  }
  base::Status StreamIn(std::string_view cmd, std::string_view input) {
    LineReader reader(job_);
    auto code = conn_->Stream(cmd, input, [&](std::string_view chunk) { reader.Add(chunk); });
    reader.Finish();
    if (stop_.Raised()) return base::Fail(StopErr());
    if (!code) return base::Fail(code.error());
    if (*code != 0) return base::Fail(base::Error("exit status " + std::to_string(*code)).WithCode(*code));
    return base::Ok();
  }
  std::string LastLine() {
    std::lock_guard<std::mutex> lk(job_.mu);
    for (auto it = job_.st.Lines.rbegin(); it != job_.st.Lines.rend(); ++it) {
      if (!it->empty()) return *it;
    }
    return "no output";
  }
  void Phase(std::string phase, std::string message) {
    job_.Set([&](Status& s) {
      s.Phase = std::move(phase);
      s.Message = std::move(message);
    });
  }
  base::Status InstallDesktop(const internal::CheckInfo& c, const std::string& sudo_pw);
  std::string JobID() {
    std::lock_guard<std::mutex> lk(job_.mu);
    return job_.st.ID;
  }

  Job& job_;
  const Request& req_;
  base::Stop stop_;
  const base::DeadlineStop& limit_;
  base::Logger log_;
  std::shared_ptr<Conn> conn_;
};

base::Status Runner::InstallDesktop(const internal::CheckInfo& c, const std::string& sudo_pw) {
  const std::string url = internal::InstallURL();
  Phase("installing", "Installing the Quenlor app…");
  // The script runs as root next, so it comes over HTTPS only, from a
  // server whose certificate the other computer verifies.
  if (!base::HasPrefix(base::ToLower(url), "https://")) {
    return base::Fail(base::Format("The installer's address %s isn't HTTPS, so it wasn't downloaded.", url));
  }
  auto got = conn_->Run(FetchScriptCmd(kScript, url));
  std::string answer = got ? got->text : ErrorOutput(got.error());
  if (base::TrimSpace(answer) != "ok") return base::Fail(internal::DownloadError(answer, url));

  // A digest that a setting names, or else one the service publishes beside
  // the script, must be the downloaded script's; without either, the
  // verified HTTPS download is what vouches for it.
  std::string want = base::ToLower(base::TrimSpace(base::Getenv("QUENLOR_REMOTE_INSTALL_SHA256")));
  const char* source = want.empty() ? "published" : "configured";
  auto digest = conn_->Run(DigestCmd(kScript, url));
  auto words = digest ? base::Fields(digest->text) : std::vector<std::string_view>{};
  const std::string have = words.empty() ? "" : base::ToLower(words[0]);
  if (want.empty() && words.size() > 1 && IsDigest(base::ToLower(words[1]))) want = base::ToLower(words[1]);
  if (want.empty()) {
    log_.Info("remote installer has no digest to check; its HTTPS download vouches for it", {{"job", JobID()}});
  } else if (!IsDigest(have) || have != want) {
    (void)conn_->Run("rm -f " + kScript);
    return base::Fail(
        "The downloaded installer didn't match its published SHA-256 digest, so it wasn't run. Try again in a few "
        "minutes.");
  } else {
    log_.Info("remote installer matches its digest", {{"job", JobID()}, {"digest", source}});
  }

  std::string cmd = "sh " + kScript + " --desktop-files";
  std::string input;
  if (c.OS == "linux") {
    if (!sudo_pw.empty()) {
      cmd = "sudo -S -p '' " + cmd;
      std::string_view pw = sudo_pw;
      while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.remove_suffix(1);
      input = std::string(pw) + "\n";
    } else {
      cmd = "sudo -n " + cmd;
    }
  }
  if (auto st = StreamIn(cmd, input); !st) {
    std::vector<std::string> lines;
    job_.Set([&](Status& s) { lines = s.Lines; });
    std::string sudo = internal::SudoError(lines);
    if (!sudo.empty()) return base::Fail(sudo);
    return base::Fail(base::Format("the installer stopped: %s", LastLine()));
  }
  return base::Ok();
}

base::Status Runner::Run() {
  auto conn = Connect(stop_, req_.Host, req_.Port, req_.auth, req_.Fingerprint);
  if (!conn) return base::Fail(conn.error());
  conn_ = std::move(*conn);
  // The watcher shares the connection: a cancel may still be running it
  // while the steps end.
  auto watcher = stop_.OnRaise([c = conn_] { c->Close(); });

  Phase("checking", "Checking the computer…");
  auto check = Output(CheckCmd());
  if (!check) {
    if (stop_.Raised()) return base::Fail(StopErr());
    return base::Fail(
        "Signed in, but couldn't run commands there. Windows isn't supported over SSH yet: install the Quenlor desktop "
        "app on it instead.");
  }
  auto info = internal::ParseCheck(*check);
  if (!info) return base::Fail(base::Format("unexpected answer from the computer: %q", base::TrimSpace(*check)));
  if (info->OS.empty()) return base::Fail(base::Format("%s isn't supported yet (Mac and Linux only)", info->Kernel));
  if (info->Root) {
    return base::Fail(
        "You signed in as root. Quenlor runs as a normal user: sign in with your own user (one that can use sudo).");
  }
  std::vector<std::string> notes;
  bool desktop = false;
  if (req_.Desktop) {
    std::string why = info->DesktopBlocker();
    if (!why.empty()) {
      notes.push_back("Installed the background version (no window), since " + why + ".");
    } else {
      desktop = true;
    }
  }
  if (!desktop && info->MacDesktopApp) {
    return base::Fail(
        "This Mac has the Quenlor desktop app. Open it there to connect this Mac instead (it already includes "
        "everything).");
  }
  std::string sudo_pw;
  if (desktop && info->OS == "linux" && info->SudoNeedsPassword) {
    sudo_pw = req_.SudoPassword.empty() ? req_.auth.Password : req_.SudoPassword;
    if (sudo_pw.empty()) {
      return base::Fail(
          "Installing the desktop app needs this computer's password (for sudo). Enter it, or choose Background "
          "only.");
    }
  }
  job_.Set([&](Status& s) { s.OS = info->OS; });

  if (desktop) {
    if (auto st = InstallDesktop(*info, sudo_pw); !st) return st;
  } else {
    Phase("installing", "Installing Quenlor (a few minutes)…");
    if (auto st = StreamIn(BackgroundInstallCmd(internal::InstallURL()), ""); !st) {
      return base::Fail(base::Format("the installer stopped: %s", LastLine()));
    }
  }

  const bool stale = info->SignedIn && !info->SignInStillValid(req_.ActiveDevices);
  if (info->SignedIn && !stale) {
    job_.Set([](Status& s) { s.Already = true; });
  } else {
    Phase("signing_in", "Signing in to your account…");
    std::string token(base::TrimSpace(req_.Token));
    auto reg = conn_->Run(desktop ? kRegisterDesktop : kRegisterBackground, token + "\n");
    if (!reg) {
      return base::Fail(base::Format("signing in didn't work: %s", base::TrimSpace(ErrorOutput(reg.error()))));
    }
    static const RE2 device_id("Device ID (\\S+)");
    std::string id;
    if (RE2::PartialMatch(reg->text, device_id, &id)) job_.Set([&](Status& s) { s.DeviceID = id; });
    if (!req_.Email.empty()) (void)conn_->Run(AccountFileCmd(req_.Email));
    if (stale) (void)conn_->Run(RestartAgentCmd());
  }

  bool check_running = true;
  if (desktop) {
    Phase("starting", "Opening the Quenlor app…");
    auto out = conn_->Run(kDesktopUserCmd);
    std::string text = out ? out->text : ErrorOutput(out.error());
    if (text.find("@@OPENED") == std::string::npos) {
      check_running = false;
      if (text.find("@@NEXT_LOGIN") != std::string::npos) {
        notes.push_back("The Quenlor app opens when you next log in to that " +
                        std::string(info->OS == "macos" ? "Mac" : "computer") + "; it shows up on your phone then.");
      } else {
        notes.push_back("The app is installed, but it didn't open: " + LastOf(text) +
                        ". Open Quenlor on that computer.");
      }
    }
  } else {
    Phase("starting", "Starting Quenlor…");
  }
  if (check_running) {
    const std::string cmd = ProcessCheckCmd(desktop ? "quenlor-agent [r]un" : "quenlor run --wait-[l]ogin");
    const bool running = base::Retry(kRunningChecks, stop_, [&] {
      auto out = conn_->Run(cmd);
      return out && base::TrimSpace(out->text) == "yes";
    });
    if (!running && stop_.Raised()) return base::Fail(StopErr());
    if (!running) {
      if (desktop) {
        notes.push_back("The Quenlor app opened, but it hasn't connected yet. Check it on that computer.");
      } else if (info->OS == "macos") {
        notes.push_back(
            "Quenlor is installed and signed in, but its service didn't start. A Mac starts it when someone logs in: "
            "log in at the Mac once, or turn on automatic login (System Settings > Users & Groups).");
      } else {
        notes.push_back(
            "Quenlor is installed and signed in, but its service didn't start. Run: systemctl --user enable --now "
            "quenlor (and loginctl enable-linger, or Keep running after logout in Computer setup).");
      }
    }
  }
  job_.Set([&](Status& s) {
    std::string w;
    for (const auto& n : notes) w += (w.empty() ? "" : " ") + n;
    s.Warning = w;
    s.Message = "Connected.";
  });
  return base::Ok();
}

}  // namespace

struct Jobs::Impl {
  base::Logger log;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Job>> table;
  base::ThreadSet tasks;

  // Drops ended jobs that are old, and the oldest ended ones beyond the cap.
  void PruneLocked() {
    const auto now = Clock::now();
    std::vector<std::pair<Clock::time_point, std::string>> ended;
    for (auto it = table.begin(); it != table.end();) {
      std::optional<Clock::time_point> at;
      {
        std::lock_guard<std::mutex> lk(it->second->mu);
        at = it->second->ended;
      }
      if (at && now - *at > kKeepEnded) {
        it = table.erase(it);
        continue;
      }
      if (at) ended.emplace_back(*at, it->first);
      ++it;
    }
    if (ended.size() <= kMaxEnded) return;
    std::sort(ended.begin(), ended.end());
    for (size_t i = 0; i + kMaxEnded < ended.size(); ++i) table.erase(ended[i].second);
  }
};

Jobs::Jobs(base::Logger log) : impl_(std::make_shared<Impl>()) { impl_->log = log.Component("remote"); }

Jobs::~Jobs() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (auto& [id, job] : impl_->table) job->cancel.Raise();
  }
  impl_->tasks.JoinAll();
}

base::Result<std::string> Jobs::Start(Request req) {
  req.Host = std::string(base::TrimSpace(req.Host));
  if (req.Host.empty()) return base::Fail("enter the computer's address");
  if (req.Port == 0) req.Port = 22;
  if (req.Fingerprint.empty()) return base::Fail("confirm the computer's fingerprint first");
  if (base::TrimSpace(req.Token).empty()) return base::Fail("sign in to Quenlor on the phone first");
  auto id = base::RandomHex(6);
  if (!id) return base::Fail(id.error());

  auto job = std::make_shared<Job>();
  job->st.ID = *id;
  job->st.Host = req.Host;
  job->st.Phase = "connecting";
  job->st.Message = "Connecting…";
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->PruneLocked();
    impl_->table[*id] = job;
  }
  impl_->log.Info("remote install started", {{"job", *id}, {"host", req.Host}, {"port", req.Port}});
  std::weak_ptr<Impl> weak = impl_;
  impl_->tasks.Go([weak, job, req = std::move(req), log = impl_->log] {
    base::DeadlineStop limit(job->cancel, kJobLimit);
    base::Status result;
    {
      Runner runner(*job, req, limit.stop(), limit, log);
      result = runner.Run();
    }
    std::string id;
    job->Set([&](Status& s) {
      id = s.ID;
      if (result) {
        s.Phase = "done";
      } else {
        s.StoppedAt = s.Phase;
        s.Phase = "failed";
        s.Error = result.error().message();
      }
    });
    {
      std::lock_guard<std::mutex> lk(job->mu);
      job->ended = Clock::now();
    }
    if (auto impl = weak.lock()) impl->log.Info("remote install finished", {{"job", id}, {"ok", result.has_value()}});
  });
  return *id;
}

base::Result<Status> Jobs::Get(const std::string& id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->table.find(id);
    if (it != impl_->table.end()) job = it->second;
  }
  if (!job) return base::Fail("that install isn't running on this computer (it may have restarted)");
  std::lock_guard<std::mutex> lk(job->mu);
  return job->st;
}

void Jobs::Cancel(const std::string& id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->table.find(id);
    if (it != impl_->table.end()) job = it->second;
  }
  if (job) job->cancel.Raise();
}

bool Jobs::Busy() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto& [id, job] : impl_->table) {
    if (job->Running()) return true;
  }
  return false;
}

}  // namespace quenlor::remote
