#include "testsupport/dovecot.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "pkg/base/dial.h"
#include "pkg/base/file.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {

namespace fs = std::filesystem;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kLDA = "/usr/lib/dovecot/dovecot-lda";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr auto kToolLimit = std::chrono::seconds(60);
constexpr auto kStartLimit = std::chrono::seconds(60);

Status Run(base::Command cmd, std::string_view input = {}) {
  const std::string name = cmd.program;
  base::CaptureOptions o;
  o.timeout = kToolLimit;
  o.input = input;
  auto out = base::RunCapture(std::move(cmd), o);
  if (!out) return Fail(out.error());
  if (!out->status.ok()) return Fail(name + " failed (" + out->status.ToString() + "): " + out->err + out->out);
  return base::Ok();
}

// Every folder above path must let the server's user through.
bool Traversable(fs::path p) {
  for (p = p.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

}  // namespace

std::string Dovecot::Unavailable() {
  if (::access(kDovecot, X_OK) != 0 || ::access(kLDA, X_OK) != 0)
    return "no Dovecot IMAP server (Debian package dovecot-imapd; scripts/install-deps installs it)";
  if (::access("/usr/bin/openssl", X_OK) != 0) return "the Dovecot rig needs /usr/bin/openssl";
  if (geteuid() == 0 && ::access(kSetpriv, X_OK) != 0) return std::string("the Dovecot rig needs ") + kSetpriv;
  return "";
}

base::Command Dovecot::AsServerUser(std::string program, std::vector<std::string> args) const {
  base::Command cmd;
  if (geteuid() == 0) {
    cmd.program = kSetpriv;
    cmd.args = {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups", "--",
                std::move(program)};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  } else {
    cmd.program = std::move(program);
    cmd.args = std::move(args);
  }
  return cmd;
}

Result<std::unique_ptr<Dovecot>> Dovecot::Start(Options options) {
  if (auto why = Unavailable(); !why.empty()) return Fail(why);
  std::unique_ptr<Dovecot> d(new Dovecot());
  d->options_ = std::move(options);
  if (d->options_.password.empty()) {
    auto r = base::RandomHex(12);
    if (!r) return Fail(r.error());
    d->options_.password = *r;
  }
  const passwd* pw = geteuid() == 0 ? getpwnam("nobody") : getpwuid(geteuid());
  if (!pw) return Fail(geteuid() == 0 ? "no user nobody to run Dovecot as" : "the current user has no passwd entry");
  d->uid_ = pw->pw_uid;
  d->gid_ = pw->pw_gid;
  d->account_ = pw->pw_name;
  const group* gr = getgrgid(d->gid_);
  if (!gr) return Fail("the group " + std::to_string(d->gid_) + " has no name");
  const std::string group_name = gr->gr_name;
  const fs::path root = d->dir_.path();
  if (geteuid() == 0 && !Traversable(root))
    return Fail("the temp folder " + root.string() + " is not reachable by the user nobody");

  const std::string cert = d->CertFile(), key = d->dir_.Join("key.pem");
  base::Command req;
  req.program = "/usr/bin/openssl";
  req.args = {"req",    "-x509", "-newkey", "ec",   "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-days", "2",       "-subj", "/CN=localhost", "-addext",
              "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert};
  if (auto st = Run(std::move(req)); !st) return Fail(st.error());

  for (const char* sub : {"run", "state", "mail"}) fs::create_directories(root / sub);
  auto write = [&](const std::string& name, const std::string& text) {
    return base::WriteFileAtomic(d->dir_.Join(name), text, 0600);
  };
  if (auto st = write("users", d->options_.user + ":{PLAIN}" + d->options_.password + "\n"); !st)
    return Fail(st.error());
  const std::string dir = root.string(), uid = std::to_string(d->uid_), gid = std::to_string(d->gid_);
  // Dovecot runs unprivileged, so every service runs as the server's user,
  // unconfined (no chroot), and the mail belongs to that user too.
  const std::string conf =
      "base_dir = " + dir + "/run\n"
      "state_dir = " + dir + "/state\n"
      "log_path = /dev/stderr\n"
      "info_log_path = /dev/stderr\n"
      "protocols = imap\n"
      "listen = 127.0.0.1\n"
      "ssl = required\n"
      "ssl_cert = <" + cert + "\n"
      "ssl_key = <" + key + "\n"
      "auth_mechanisms = plain login\n"
      "auth_failure_delay = 0\n"
      "mailbox_idle_check_interval = 1 secs\n"
      "default_internal_user = " + d->account_ + "\n"
      "default_internal_group = " + group_name + "\n"
      "default_login_user = " + d->account_ + "\n"
      "mail_location = maildir:" + dir + "/mail/%u\n"
      "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + dir + "/users\n}\n"
      "userdb {\n  driver = static\n  args = uid=" + uid + " gid=" + gid + " home=" + dir + "/mail/%u\n}\n"
      "service imap-login {\n  chroot =\n"
      "  inet_listener imap {\n    port = 0\n  }\n"
      "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " + std::to_string(d->Port()) +
      "\n    ssl = yes\n  }\n}\n"
      "service anvil {\n  chroot =\n}\n";
  if (auto st = write("dovecot.conf", conf); !st) return Fail(st.error());
  if (geteuid() == 0) {
    ::chmod(root.c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(root)) (void)::chown(e.path().c_str(), d->uid_, d->gid_);
    (void)::chown(root.c_str(), d->uid_, d->gid_);
  }

  const int log = ::open(d->dir_.Join("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return Fail("open the server's log: " + std::string(strerror(errno)));
  base::Command cmd = d->AsServerUser(kDovecot, {"-F", "-c", d->dir_.Join("dovecot.conf")});
  cmd.out = base::Stdio::Fd(log);
  cmd.err = base::Stdio::Fd(log);
  auto p = base::Process::Start(cmd);
  ::close(log);
  if (!p) return Fail(p.error());
  d->server_ = std::make_unique<base::Process>(std::move(*p));
  // The held port refuses connections until Dovecot listens on it.
  const bool up = WaitUntil(
      [&] {
        if (d->server_->TryWait()) return true;
        return base::DialTCP(d->Host(), d->Port()).has_value();
      },
      kStartLimit);
  if (!up || !base::DialTCP(d->Host(), d->Port())) return Fail("dovecot did not start: " + d->Log());
  return d;
}

Dovecot::~Dovecot() {
  if (server_) server_->Terminate(std::chrono::seconds(5));
}

Status Dovecot::Deliver(const std::string& message) const {
  return Run(AsServerUser(kLDA, {"-c", dir_.Join("dovecot.conf"), "-d", options_.user}), message);
}

std::string Dovecot::Log() const { return base::ReadFile(dir_.Join("log")).value_or(""); }

}  // namespace quenlor::testsupport
