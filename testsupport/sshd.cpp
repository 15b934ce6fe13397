#include "testsupport/sshd.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/base/process.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {

namespace fs = std::filesystem;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr auto kToolLimit = std::chrono::seconds(60);

Result<std::string> RunTool(std::vector<std::string> argv) {
  base::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto out = base::RunCapture(std::move(cmd), kToolLimit);
  if (!out) return Fail(out.error());
  if (!out->status.ok()) return Fail(argv.front() + " failed (" + out->status.ToString() + "): " + out->err);
  return out->out;
}

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("read " + path + ": cannot open");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The "SHA256:..." word of `ssh-keygen -lf <pub>`.
Result<std::string> KeygenFingerprint(const std::string& pub) {
  auto out = RunTool({"ssh-keygen", "-lf", pub});
  if (!out) return Fail(out.error());
  auto words = base::Fields(*out);
  if (words.size() < 2) return Fail("ssh-keygen -lf: unexpected answer " + *out);
  return std::string(words[1]);
}

// A user id that the machine's passwd does not name, so that the processes
// of this server's user are only its own.
uid_t FreeUid() {
  for (;;) {
    uint16_t r = 0;
    (void)base::RandomFill(&r, sizeof r);
    uid_t uid = 61000 + r % 4000;
    if (getpwuid(uid) == nullptr) return uid;
  }
}

// Every folder from path up to "/" must let other users through, or the
// user's session cannot reach its home.
bool Traversable(fs::path p) {
  for (p = p.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

void KillUserProcesses(uid_t uid) {
  // Only a user of the rig's own: before one is made (a start that failed
  // early) there is nothing of its to end, and uid 0 would be everyone's.
  if (uid < 61000) return;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    auto pid = base::ParseInt(e.path().filename().string());
    if (!pid) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
}

}  // namespace

struct Sshd::Server {
  base::Process proc;
  std::thread reader;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string log;
  bool ended = false;
  // Ends the reader: sshd's children for connections still open hold its
  // standard error after sshd itself has gone.
  int halt = ::eventfd(0, EFD_CLOEXEC);

  explicit Server(base::Process p) : proc(std::move(p)) {}
  ~Server() { ::close(halt); }
};

std::string Sshd::Unavailable() {
  if (geteuid() != 0) return "the sshd rig needs root (it runs sshd in a private mount namespace)";
  if (::access(kSshd, X_OK) != 0) return "no OpenSSH server at /usr/sbin/sshd (Debian package openssh-server)";
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/ssh-keygen", "/usr/bin/openssl"}) {
    if (::access(tool, X_OK) != 0) return std::string("the sshd rig needs ") + tool;
  }
  return "";
}

Result<Sshd::KeyPair> Sshd::NewKey(const std::string& passphrase) {
  TempDir dir;
  std::string path = dir.Join("key");
  auto made = RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "quenlor-client", "-f", path});
  if (!made) return Fail(made.error());
  KeyPair kp;
  auto priv = ReadAll(path);
  auto pub = ReadAll(path + ".pub");
  auto fp = KeygenFingerprint(path + ".pub");
  if (!priv || !pub || !fp) return Fail("read the new key pair");
  kp.private_key = *priv;
  kp.public_line = std::string(base::TrimSpace(*pub));
  kp.fingerprint = *fp;
  return kp;
}

Result<std::unique_ptr<Sshd>> Sshd::Start(Options options) {
  if (auto why = Unavailable(); !why.empty()) return Fail(why);
  std::unique_ptr<Sshd> s(new Sshd());
  s->options_ = std::move(options);
  const fs::path root = s->dir_.path();
  ::chmod(root.c_str(), 0755);
  if (!Traversable(root / "x")) return Fail("the temp folder " + root.string() + " is not reachable by other users");

  s->uid_ = FreeUid();
  s->user_ = "qt" + std::to_string(s->uid_);
  s->password_ = s->options_.user_password;
  if (s->password_.empty()) {
    auto r = base::RandomHex(8);
    if (!r) return Fail(r.error());
    s->password_ = *r;
  }
  s->home_ = (root / "home" / s->user_).string();
  fs::create_directories(fs::path(s->home_) / ".ssh");

  // The account files the server sees, copies of the machine's with the user added.
  auto hash = RunTool({"openssl", "passwd", "-6", s->password_});
  if (!hash) return Fail(hash.error());
  fs::create_directories(root / "etc" / "pam.d");
  for (const char* f : {"passwd", "group", "shadow"}) {
    auto text = ReadAll(std::string("/etc/") + f);
    if (!text) return Fail(text.error());
    std::string add;
    const std::string id = std::to_string(s->uid_);
    if (std::string(f) == "passwd")
      add = s->user_ + ":x:" + id + ":" + id + ":quenlor test:" + s->home_ + ":" + s->options_.shell + "\n";
    if (std::string(f) == "group") add = s->user_ + ":x:" + id + ":\n";
    if (std::string(f) == "shadow")
      add = s->user_ + ":" + std::string(base::TrimSpace(*hash)) + ":19000:0:99999:7:::\n";
    if (!text->empty() && text->back() != '\n') *text += "\n";
    std::ofstream(root / "etc" / f) << *text << add;
  }
  ::chmod((root / "etc" / "shadow").c_str(), 0640);
  std::ofstream(root / "etc" / "pam.d" / "sshd") << "auth required pam_unix.so\n"
                                                 << "account required pam_unix.so\n"
                                                 << "session required pam_unix.so\n"
                                                 << "password required pam_unix.so\n";
  std::string keys;
  for (const auto& k : s->options_.authorized_keys) keys += k + "\n";
  s->WriteHome(".ssh/authorized_keys", keys, 0600);
  ::chmod((fs::path(s->home_) / ".ssh").c_str(), 0700);
  ::chown((fs::path(s->home_) / ".ssh").c_str(), s->uid_, s->uid_);
  ::chown(s->home_.c_str(), s->uid_, s->uid_);

  if (auto st = s->MakeHostKey(); !st) return Fail(st.error());
  if (auto st = s->Run(); !st) return Fail(st.error());
  return s;
}

Sshd::~Sshd() {
  Halt();
  KillUserProcesses(uid_);
}

Status Sshd::MakeHostKey() {
  std::string path = dir_.Join("host_key_" + std::to_string(++generation_));
  auto made = RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "quenlor-test-host", "-f", path});
  if (!made) return Fail(made.error());
  auto fp = KeygenFingerprint(path + ".pub");
  if (!fp) return Fail(fp.error());
  auto line = ReadAll(path + ".pub");
  if (!line) return Fail(line.error());
  fingerprint_ = *fp;
  host_key_line_ = std::string(base::TrimSpace(*line));
  const auto yes = [](bool b) { return b ? "yes" : "no"; };
  std::ofstream(dir_.Join("sshd_config")) << "ListenAddress 127.0.0.1:" << Port() << "\n"
                                          << "HostKey " << path << "\n"
                                          << "PidFile none\n"
                                          << "UsePAM yes\n"
                                          << "PasswordAuthentication " << yes(options_.password) << "\n"
                                          << "KbdInteractiveAuthentication " << yes(options_.kbdint) << "\n"
                                          << "PubkeyAuthentication " << yes(options_.pubkey) << "\n"
                                          << "AuthorizedKeysFile " << home_ << "/.ssh/authorized_keys\n"
                                          << "StrictModes no\nUseDNS no\nPermitRootLogin no\nPrintMotd no\n"
                                          << "AllowUsers " << user_ << "\n"
                                          << "PermitUserEnvironment yes\n"
                                          << "MaxStartups 200\nMaxSessions 50\nLoginGraceTime 120\n";
  return base::Ok();
}

Status Sshd::Run() {
  const std::string etc = dir_.Join("etc");
  using base::ShellQuote;
  std::string script = "set -e; mount --bind " + ShellQuote(etc + "/passwd") + " /etc/passwd; mount --bind " +
                       ShellQuote(etc + "/shadow") + " /etc/shadow; mount --bind " + ShellQuote(etc + "/group") +
                       " /etc/group; mount --bind " + ShellQuote(etc + "/pam.d") +
                       " /etc/pam.d; mount -t tmpfs tmpfs /run; mkdir -m 755 /run/sshd; ";
  if (options_.desktop_session) {
    // An X11 session only: a machine without Wayland sessions still has a desktop.
    fs::create_directories(dir_.Join("share/xsessions"));
    std::ofstream(dir_.Join("share/xsessions/quenlor-test.desktop")) << "[Desktop Entry]\nName=Test\n";
    script += "mount -t overlay overlay -o lowerdir=" + ShellQuote(dir_.Join("share")) + ":/usr/share /usr/share; ";
  } else {
    // No desktop, whatever sessions this machine's own packages brought.
    for (const char* d : {"/usr/share/xsessions", "/usr/share/wayland-sessions"}) {
      script += std::string("if [ -d ") + d + " ]; then mount -t tmpfs tmpfs " + d + "; fi; ";
    }
  }
  script += std::string("exec ") + kSshd + " -D -e -f " + ShellQuote(dir_.Join("sshd_config"));
  base::Command cmd;
  cmd.program = "/usr/bin/unshare";
  cmd.args = {"-m", "--propagation", "private", "/bin/sh", "-c", script};
  cmd.err = base::Stdio::Pipe();
  auto p = base::Process::Start(cmd);
  if (!p) return Fail(p.error());
  server_ = std::make_unique<Server>(std::move(*p));
  Server* srv = server_.get();
  int fd = srv->proc.TakeFd(base::Process::Stream::kErr);
  srv->reader = std::thread([srv, fd] {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {srv->halt, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
      ssize_t n = p[1].revents ? 0 : ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lk(srv->mu);
      if (n <= 0) {
        srv->ended = true;
        srv->cv.notify_all();
        break;
      }
      srv->log.append(buf, static_cast<size_t>(n));
      srv->cv.notify_all();
    }
    ::close(fd);
  });
  const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(Port());
  std::unique_lock<std::mutex> lk(srv->mu);
  bool ok = srv->cv.wait_for(lk, std::chrono::seconds(60),
                             [&] { return srv->ended || srv->log.find(ready) != std::string::npos; });
  if (!ok || srv->log.find(ready) == std::string::npos) {
    std::string log = srv->log;
    lk.unlock();
    Halt();
    return Fail("sshd did not start: " + log);
  }
  return base::Ok();
}

void Sshd::Halt() {
  if (!server_) return;
  server_->proc.Terminate(std::chrono::seconds(5));
  uint64_t one = 1;
  (void)!::write(server_->halt, &one, sizeof one);
  if (server_->reader.joinable()) server_->reader.join();
  server_.reset();
}

Status Sshd::ChangeHostKey() {
  Halt();
  if (auto st = MakeHostKey(); !st) return st;
  return Run();
}

std::string Sshd::WriteHome(const std::string& rel, const std::string& content, mode_t mode) const {
  fs::path p = fs::path(home_) / rel;
  for (fs::path d = p.parent_path(); d.string().size() > home_.size(); d = d.parent_path()) {
    if (!fs::exists(d)) {
      fs::create_directories(d);
    }
  }
  for (fs::path d = p.parent_path(); d.string().size() > home_.size(); d = d.parent_path()) {
    ::chown(d.c_str(), uid_, uid_);
  }
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
  ::chown(p.c_str(), uid_, uid_);
  return p.string();
}

std::string Sshd::Log() const {
  if (!server_) return "";
  std::lock_guard<std::mutex> lk(server_->mu);
  return server_->log;
}

bool Sshd::WaitLog(const std::string& text, std::chrono::milliseconds deadline) const {
  if (!server_) return false;
  std::unique_lock<std::mutex> lk(server_->mu);
  return server_->cv.wait_for(lk, deadline, [&] { return server_->log.find(text) != std::string::npos; });
}

}  // namespace quenlor::testsupport
