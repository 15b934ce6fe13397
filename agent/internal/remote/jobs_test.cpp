// Whole install jobs against the real sshd rig: the installer comes from a
// loopback TLS stand-in of the maker's service, and the "quenlor" program it
// installs is a stand-in script that registers and runs as the real one.
#include "agent/internal/remote/jobs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"
#include "testsupport/sshd.h"
#include "testsupport/standin.h"

namespace quenlor::remote {
namespace {

using testsupport::Sshd;
using testsupport::StandIn;

// The agent program the installer puts in ~/.local/bin: "register" takes the
// token from standard input and saves a device id and token as the real one
// does; "run --wait-login" stays up as the service would.
const char* kAgentStandIn = R"SH(#!/bin/sh
case "$1" in
register)
  cat > "$HOME/register-input"
  mkdir -p "$HOME/.config/quenlor"
  printf 'device_id = "dev-new"\ndevice_token = "devtok"\n' > "$HOME/.config/quenlor/config.toml"
  echo "Registered this computer. Device ID dev-new (saved)"
  ;;
run)
  while :; do sleep 1; done
  ;;
esac
)SH";

std::string Installer(const std::string& tail) {
  return std::string(
             "echo \"==> Downloading Quenlor\"\n"
             "printf 'fetch 10%%\\rfetch 55%%\\rfetch 100%%\\n\\n   \\n'\n"
             "mkdir -p \"$HOME/.local/bin\"\n"
             "cat > \"$HOME/.local/bin/quenlor\" <<'AGENT'\n") +
         kAgentStandIn + "AGENT\nchmod +x \"$HOME/.local/bin/quenlor\"\necho \"==> Setting up the service\"\n" + tail;
}
const std::string kStartsService =
    "(setsid \"$HOME/.local/bin/quenlor\" run --wait-login </dev/null >/dev/null 2>&1 &)\necho \"installed with $*\"\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RemoteJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Sshd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto s = Sshd::Start(options_);
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    web_ = std::make_unique<StandIn>(StandIn::Options{.tls = true});
    web_->Route("GET", "/install.sh", [this](const StandIn::Request&) {
      std::lock_guard<std::mutex> lk(mu_);
      return StandIn::Reply(200, script_);
    });
    web_->Route("GET", "/install.sh.sha256", [this](const StandIn::Request&) {
      std::lock_guard<std::mutex> lk(mu_);
      if (published_.empty()) return StandIn::Reply(404, "not found\n");
      return StandIn::Reply(200, published_ + "  install.sh\n");
    });
    // The other computer's curl trusts the stand-in's certificate.
    sshd_->WriteHome("stand-in-ca.pem", ReadFile(web_->CAFile()));
    sshd_->WriteHome(".curlrc", "cacert = \"" + sshd_->Home() + "/stand-in-ca.pem\"\n");
    url_ = std::make_unique<testsupport::ScopedEnv>("QUENLOR_REMOTE_INSTALL_URL", web_->URL() + "/install.sh");
    log_ = std::make_shared<testsupport::LogRecords>();
    jobs_ = std::make_unique<Jobs>(base::Logger(log_));
  }
  void TearDown() override {
    jobs_.reset();
    if (!sshd_ || !log_) return;
    for (const auto& e : log_->Entries()) {
      for (const std::string& secret : {sshd_->Password(), std::string("phone-token-1"), std::string("sudo-secret")}) {
        EXPECT_EQ(e.line.find(secret), std::string::npos) << e.line;
      }
    }
  }
  /// What the service publishes beside the script.
  enum class Digest { kRight, kWrong, kNone };
  void Serve(const std::string& script, Digest digest = Digest::kNone) {
    std::lock_guard<std::mutex> lk(mu_);
    script_ = script;
    published_ = digest == Digest::kRight   ? base::HexEncode(base::Sha256(script))
                 : digest == Digest::kWrong ? std::string(64, '0')
                                            : std::string();
  }
  Request Req() {
    Request r;
    r.Host = " " + sshd_->Host() + " ";
    r.Port = sshd_->Port();
    r.Fingerprint = sshd_->Fingerprint();
    r.Token = " phone-token-1 \n";
    r.auth = {sshd_->User(), sshd_->Password(), "", ""};
    return r;
  }
  // Waits until the job has ended (or cond holds) and gives its status.
  Status Wait(const std::string& id, const std::function<bool(const Status&)>& cond = nullptr) {
    Status last;
    testsupport::WaitUntil(
        [&] {
          auto s = jobs_->Get(id);
          if (!s) return false;
          last = *s;
          if (cond) return cond(last);
          return last.Phase == "done" || last.Phase == "failed";
        },
        std::chrono::seconds(120));
    return last;
  }

  Sshd::Options options_;
  std::unique_ptr<Sshd> sshd_;
  std::unique_ptr<StandIn> web_;
  std::unique_ptr<testsupport::ScopedEnv> url_;
  std::shared_ptr<testsupport::LogRecords> log_;
  std::unique_ptr<Jobs> jobs_;
  std::mutex mu_;
  std::string script_, published_;
};

TEST_F(RemoteJob, BackgroundAgentToDone) {
  Serve(Installer(kStartsService));
  Request r = Req();
  r.Email = "me@example.test";
  r.Desktop = true;  // no desktop there: the background agent instead
  auto id = jobs_->Start(r);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 12u);
  EXPECT_TRUE(jobs_->Busy());
  Status s = Wait(*id);
  EXPECT_EQ(s.Phase, "done") << s.Error << "\n" << sshd_->Log();
  EXPECT_EQ(s.Host, sshd_->Host());
  EXPECT_EQ(s.OS, "linux");
  EXPECT_EQ(s.DeviceID, "dev-new");
  EXPECT_FALSE(s.Already);
  EXPECT_EQ(s.Message, "Connected.");
  EXPECT_EQ(s.Warning, "Installed the background version (no window), since it has no desktop to show the app on.");
  EXPECT_EQ(s.Lines, (std::vector<std::string>{"==> Downloading Quenlor", "fetch 100%", "==> Setting up the service",
                                               "installed with --no-power"}));
  EXPECT_FALSE(jobs_->Busy());
  EXPECT_EQ(ReadFile(sshd_->Home() + "/register-input"), "phone-token-1\n");
  EXPECT_EQ(ReadFile(sshd_->Home() + "/.config/quenlor/account.json"), "{\"email\":\"me@example.test\"}\n");
  auto started = log_->Entries();
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front().msg, "remote install started");
  EXPECT_EQ(started.front().attrs["job"], *id);
}

TEST_F(RemoteJob, FailingInstallerLeavesItsLastLine) {
  Serve("echo '==> Unpacking'\necho 'error: no space left on the disk' >&2\nexit 1\n");
  auto id = jobs_->Start(Req());
  ASSERT_TRUE(id);
  Status s = Wait(*id);
  EXPECT_EQ(s.Phase, "failed");
  EXPECT_EQ(s.StoppedAt, "installing");
  EXPECT_EQ(s.Error, "the installer stopped: error: no space left on the disk");
  EXPECT_EQ(s.Message, "Unpacking");
  EXPECT_EQ(s.Lines, (std::vector<std::string>{"==> Unpacking", "error: no space left on the disk"}));

  // Only the last 60 lines stay, and a line longer than 1 MiB is dropped.
  Serve(
      "echo '==> Unpacking'\ni=1; while [ $i -le 70 ]; do echo \"step $i\"; i=$((i+1)); done\n"
      "head -c 1100000 /dev/zero | tr '\\0' x; echo\necho 'error: out of room'\nexit 1\n");
  auto many = jobs_->Start(Req());
  ASSERT_TRUE(many);
  s = Wait(*many);
  EXPECT_EQ(s.Error, "the installer stopped: error: out of room");
  ASSERT_EQ(s.Lines.size(), 60u);
  EXPECT_EQ(s.Lines.front(), "step 12");
  EXPECT_EQ(s.Lines[58], "step 70");
}

TEST_F(RemoteJob, CancelDuringTheRunningCheck) {
  Serve(Installer("echo 'no service here'\n"));
  auto id = jobs_->Start(Req());
  ASSERT_TRUE(id);
  Status starting = Wait(*id, [](const Status& s) { return s.Phase == "starting" || s.Phase == "failed"; });
  ASSERT_EQ(starting.Phase, "starting") << starting.Error;
  EXPECT_TRUE(jobs_->Busy());
  jobs_->Cancel(*id);
  Status s = Wait(*id);
  EXPECT_EQ(s.Phase, "failed");
  EXPECT_EQ(s.Error, "context canceled");
  EXPECT_EQ(s.StoppedAt, "starting");
  EXPECT_FALSE(jobs_->Busy());
}

TEST_F(RemoteJob, AlreadySignedInOrStale) {
  Serve(Installer(kStartsService));
  struct {
    std::string name;
    std::optional<std::vector<std::string>> active;
    bool already;
  } cases[] = {
      {"active", std::vector<std::string>{"x", "dev-old"}, true},
      {"unknown to the phone", std::nullopt, true},
      {"stale", std::vector<std::string>{"x"}, false},
      {"no active computers", std::vector<std::string>{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sshd_->Home() + "/register-input");
    sshd_->WriteHome(".config/quenlor/config.toml", "device_id = \"dev-old\"\ndevice_token = \"tok\"\n");
    Request r = Req();
    r.ActiveDevices = c.active;
    auto id = jobs_->Start(r);
    ASSERT_TRUE(id);
    Status s = Wait(*id);
    EXPECT_EQ(s.Phase, "done") << s.Error;
    EXPECT_EQ(s.Already, c.already);
    EXPECT_EQ(s.DeviceID, c.already ? "" : "dev-new");
    EXPECT_EQ(std::filesystem::exists(sshd_->Home() + "/register-input"), !c.already);
  }
}

class RemoteNoShellJob : public RemoteJob {
 protected:
  void SetUp() override {
    options_.shell = "/bin/false";  // signs in, but runs no command (as a Windows server's shell would not)
    RemoteJob::SetUp();
  }
};

TEST_F(RemoteNoShellJob, CommandsThatCannotRunEndTheCheck) {
  auto id = jobs_->Start(Req());
  ASSERT_TRUE(id);
  Status s = Wait(*id);
  EXPECT_EQ(s.Phase, "failed");
  EXPECT_EQ(s.StoppedAt, "checking");
  EXPECT_EQ(s.Error,
            "Signed in, but couldn't run commands there. Windows isn't supported over SSH yet: install the Quenlor "
            "desktop app on it instead.");
}

class RemoteDesktopJob : public RemoteJob {
 protected:
  void SetUp() override {
    options_.desktop_session = true;
    RemoteJob::SetUp();
    if (!sshd_) return;
    sshd_->WriteHome("bin/sudo",
                     "#!/bin/sh\n[ \"$1\" = -n ] && { echo 'sudo: a password is required' >&2; exit 1; }\n"
                     "cat > \"$HOME/sudo-input\"\nshift 3\nexec \"$@\"\n",
                     0755);
    sshd_->WriteHome(".ssh/environment", "PATH=" + sshd_->Home() + "/bin:/usr/bin:/bin\n", 0600);
  }
};

// The desktop files go in as root: the installer comes over verified HTTPS,
// and where a digest is published or set up, only an installer with that
// SHA-256 goes on to sudo, which gets the password on its standard input.
TEST_F(RemoteDesktopJob, InstallerRunsAsRootOnlyOverVerifiedHTTPSAndWithItsDigest) {
  const std::string script = "echo \"==> Desktop files $*\"\n";
  std::string right = base::HexEncode(base::Sha256(script));
  std::string rightUpper = right;
  for (char& ch : rightUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string kMismatch =
      "The downloaded installer didn't match its published SHA-256 digest, so it wasn't run. Try again in a few "
      "minutes.";
  struct Case {
    const char* name;
    Digest published;
    std::string configured;  // QUENLOR_REMOTE_INSTALL_SHA256
    std::string url;         // "" for the stand-in's HTTPS address
    bool untrusted = false;  // the other computer does not trust the stand-in
    std::string error;       // "" when the installer runs
    std::string logged;      // the record of the digest check
  } cases[] = {
      {"no digest published or set up", Digest::kNone, "", "", false, "",
       "remote installer has no digest to check; its HTTPS download vouches for it"},
      {"the published digest matches", Digest::kRight, "", "", false, "", "remote installer matches its digest"},
      {"the published digest differs", Digest::kWrong, "", "", false, kMismatch, ""},
      {"a digest set up matches", Digest::kNone, rightUpper, "", false, "",
       "remote installer matches its digest"},
      {"a digest set up wins over the published one", Digest::kRight, std::string(64, 'a'), "", false, kMismatch,
       ""},
      {"a plain HTTP address", Digest::kNone, "", "http://127.0.0.1:9/install.sh", false,
       "The installer's address http://127.0.0.1:9/install.sh isn't HTTPS, so it wasn't downloaded.", ""},
      {"a certificate the computer does not trust", Digest::kNone, "", "", true,
       "That computer couldn't reach 127.0.0.1:" + std::to_string(web_->Port()) +
           " to download the installer. Check its internet connection, firewall or proxy.",
       ""},
  };
  const std::string curlrc = ReadFile(sshd_->Home() + "/.curlrc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<testsupport::LogRecords>();
    jobs_ = std::make_unique<Jobs>(base::Logger(log_));
    Serve(script, c.published);
    std::filesystem::remove(sshd_->Home() + "/sudo-input");
    sshd_->WriteHome(".curlrc", c.untrusted ? "" : curlrc);
    testsupport::ScopedEnv configured("QUENLOR_REMOTE_INSTALL_SHA256", c.configured);
    std::optional<testsupport::ScopedEnv> url;
    if (!c.url.empty()) url.emplace("QUENLOR_REMOTE_INSTALL_URL", c.url);
    Request r = Req();
    r.Desktop = true;
    r.SudoPassword = "sudo-secret\r\n";
    auto id = jobs_->Start(r);
    ASSERT_TRUE(id);
    Status s = Wait(*id);
    EXPECT_EQ(s.Phase, "failed");
    if (c.error.empty()) {
      // It ran, through sudo with the password on its input (a stand-in
      // sudo first on the user's PATH records what it got); this computer
      // has no desktop application's agent to register with after that.
      EXPECT_EQ(s.Lines, (std::vector<std::string>{"==> Desktop files --desktop-files"})) << s.Error;
      EXPECT_EQ(ReadFile(sshd_->Home() + "/sudo-input"), "sudo-secret\n");
      EXPECT_EQ(s.StoppedAt, "signing_in");
      EXPECT_EQ(s.Error, "signing in didn't work: the desktop app's agent wasn't found");
    } else {
      EXPECT_EQ(s.StoppedAt, "installing");
      EXPECT_EQ(s.Error, c.error);
      EXPECT_TRUE(s.Lines.empty());
      EXPECT_FALSE(std::filesystem::exists(sshd_->Home() + "/sudo-input"));
      if (c.error == kMismatch) {
        EXPECT_FALSE(std::filesystem::exists(sshd_->Home() + "/.quenlor-install.sh"));
      }
    }
    if (!c.logged.empty()) {
      auto checked = log_->Attrs(c.logged);
      ASSERT_EQ(checked.size(), 1u);
      EXPECT_EQ(checked[0]["job"], *id);
      if (c.published == Digest::kRight || !c.configured.empty()) {
        EXPECT_EQ(checked[0]["digest"], c.configured.empty() ? "published" : "configured");
      }
    }
  }
}

}  // namespace
}  // namespace quenlor::remote
