// The SSH half of package remote (libssh): reading a host key without
// signing in, signing in only to the confirmed key, and running commands.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "agent/internal/remote/internal.h"
#include "pkg/base/strings.h"
#include "pkg/base/base64.h"

namespace quenlor::remote {

using internal::kClosed;
using internal::kDenied;
using internal::kPasswordOff;

namespace {

constexpr const char* kProbeUser = "quenlor-probe";

void InitLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// The socket under a session. A stop's callback or Close may shut it from
// another thread at any time, also while the session goes, so it is shut
// and closed under one lock.
struct Sock {
  std::mutex mu;
  int fd = -1;
  std::atomic<bool> shut{false};

  void Shutdown() {
    std::lock_guard<std::mutex> lk(mu);
    shut = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void CloseFd() {
    std::lock_guard<std::mutex> lk(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// One SSH client session over a socket of ours. The socket is handed to
// libssh as a duplicate, so that a shutdown of ours (a stop, Close) ends
// whatever libssh waits for from any thread.
struct Session {
  ssh_session s = nullptr;
  std::shared_ptr<Sock> sock = std::make_shared<Sock>();

  ~Session() {
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    sock->CloseFd();
  }
  bool shut() const { return sock->shut; }
};

// A libssh session set up over the connected socket fd (taken over).
base::Result<std::unique_ptr<Session>> NewSession(int fd, std::string_view host, int port, std::string_view user) {
  InitLibssh();
  auto sess = std::make_unique<Session>();
  sess->sock->fd = fd;
  int lib_fd = ::dup(fd);
  sess->s = ssh_new();
  if (lib_fd < 0 || !sess->s) {
    if (lib_fd >= 0) ::close(lib_fd);
    return base::Fail("couldn't set up the SSH client");
  }
  socket_t sock = lib_fd;
  std::string h(host), u(user);
  int p = port;
  int no = 0;
  long timeout = 60;
  ssh_options_set(sess->s, SSH_OPTIONS_FD, &sock);
  ssh_options_set(sess->s, SSH_OPTIONS_HOST, h.c_str());
  ssh_options_set(sess->s, SSH_OPTIONS_PORT, &p);
  ssh_options_set(sess->s, SSH_OPTIONS_USER, u.c_str());
  ssh_options_set(sess->s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(sess->s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(sess->s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(sess->s, SSH_OPTIONS_TIMEOUT, &timeout);
  return sess;
}

// The error of a failed libssh call: the stop's when our shutdown caused it,
// else an error of the given kind with libssh's words kept for the log.
base::Error SessionError(const Session& sess, const base::Stop& stop, std::string_view what, std::string_view kind) {
  if (stop.Raised()) return internal::StopError();
  std::string text = std::string(what);
  if (const char* m = ssh_get_error(sess.s); m && *m) text += ": " + std::string(m);
  return base::Error(text).WithKind(std::string(kind));
}

struct ServerKey {
  std::string fingerprint, type;
};

std::optional<ServerKey> KeyOf(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return std::nullopt;
  // The key's wire encoding (RFC 4253), which libssh gives as Base64.
  char* b64 = nullptr;
  std::optional<ServerKey> out;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
    auto blob = base::Base64Decode(b64);
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    if (blob) out = ServerKey{internal::FingerprintOfBlob(*blob), type ? type : ""};
    ssh_string_free_char(b64);
  }
  ssh_key_free(key);
  return out;
}

// Asked for a passphrase: the key is encrypted and none was given.
int NoteEncrypted(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

base::Result<ssh_key> ParseKey(const Auth& auth) {
  bool encrypted = false;
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(auth.PrivateKey.c_str(),
                                         auth.Passphrase.empty() ? nullptr : auth.Passphrase.c_str(),
                                         auth.Passphrase.empty() ? NoteEncrypted : nullptr, &encrypted, &key);
  if (rc == SSH_OK && key) return key;
  if (key) ssh_key_free(key);
  if (encrypted) return base::Fail("That key is protected by a passphrase. Enter it too.");
  return base::Fail("That doesn't look like a private key (paste the whole file, including the BEGIN and END lines).");
}

// A question of keyboard-interactive sign-in that asks for the password:
// not echoed, and its text says so. Anything else gets an empty answer.
bool AsksPassword(const char* prompt, char echo) {
  return !echo && prompt && base::ToLower(prompt).find("password") != std::string::npos;
}

}  // namespace

base::Result<HostKey> Probe(const base::Stop& stop, std::string_view host, int port) {
  auto fd = internal::Dial(stop, host, port,
                           std::chrono::duration_cast<std::chrono::milliseconds>(internal::kConnectTimeout));
  if (!fd) return base::Fail(Friendly(fd.error()));
  auto sess = NewSession(*fd, host, port, kProbeUser);
  if (!sess) return base::Fail(sess.error());
  Session* raw = sess->get();
  auto sub = stop.OnRaise([sock = raw->sock] { sock->Shutdown(); });
  HostKey out;
  int rc = ssh_connect(raw->s);
  std::optional<ServerKey> key = rc == SSH_OK ? KeyOf(raw->s) : std::nullopt;
  if (!key) {
    base::Error e = SessionError(*raw, stop, "ssh: handshake failed", kClosed);
    return base::Fail(Friendly(e));
  }
  sub.Reset();
  sess->reset();
  out.Fingerprint = key->fingerprint;
  out.Type = key->type;
  if (auto banner = internal::ReadBanner(stop, host, port)) out.Banner = *banner;
  return out;
}

namespace {

struct ChannelState {
  const std::function<void(std::string_view)>* sink = nullptr;
  bool closed = false;
  int exit = -1;
};

int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
  auto* st = static_cast<ChannelState*>(userdata);
  (*st->sink)(std::string_view(static_cast<const char*>(data), len));
  return static_cast<int>(len);
}
void OnClose(ssh_session, ssh_channel, void* userdata) { static_cast<ChannelState*>(userdata)->closed = true; }
void OnExit(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<ChannelState*>(userdata)->exit = status;
}

class SshConn final : public Conn {
 public:
  explicit SshConn(std::unique_ptr<Session> sess) : sess_(std::move(sess)) {}

  base::Result<int> Stream(std::string_view command, std::string_view input,
                           const std::function<void(std::string_view)>& sink) override;
  void Close() override { sess_->sock->Shutdown(); }

 private:
  std::unique_ptr<Session> sess_;
  std::mutex run_mu_;  // one command at a time: a libssh session is not thread-safe
};

base::Result<int> SshConn::Stream(std::string_view command, std::string_view input,
                                  const std::function<void(std::string_view)>& sink) {
  std::lock_guard<std::mutex> lk(run_mu_);
  Session& sess = *sess_;
  const base::Stop none;
  auto fail = [&](std::string_view what) {
    if (sess.shut()) return base::Fail(base::Error("the connection was closed").WithKind(std::string(kClosed)));
    return base::Fail(SessionError(sess, none, what, kClosed));
  };
  if (sess.shut()) return fail("");
  ssh_channel ch = ssh_channel_new(sess.s);
  if (!ch) return fail("ssh: open a session");
  std::unique_ptr<ssh_channel_struct, void (*)(ssh_channel)> hold(ch, ssh_channel_free);
  if (ssh_channel_open_session(ch) != SSH_OK) return fail("ssh: open a session");
  ChannelState st;
  st.sink = &sink;
  ssh_channel_callbacks_struct cb{};
  cb.userdata = &st;
  cb.channel_data_function = OnData;
  cb.channel_close_function = OnClose;
  cb.channel_exit_status_function = OnExit;
  ssh_callbacks_init(&cb);
  ssh_set_channel_callbacks(ch, &cb);
  std::string cmd(command);
  if (ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) return fail("ssh: run the command");
  bool fed = true;
  for (size_t off = 0; off < input.size();) {
    int n = ssh_channel_write(ch, input.data() + off, static_cast<uint32_t>(input.size() - off));
    if (n <= 0) {
      if (sess.shut()) return fail("ssh: write the command's input");
      // A command that ends before it has read its input (one that fails at
      // once) closes the channel under the write: its output and its exit
      // status are still the answer, read below. A broken connection ends
      // the reading as well.
      fed = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (fed) ssh_channel_send_eof(ch);
  ssh_event ev = ssh_event_new();
  std::unique_ptr<ssh_event_struct, void (*)(ssh_event)> hold_ev(ev, ssh_event_free);
  ssh_event_add_session(ev, sess.s);
  bool broken = false;
  while (!st.closed) {
    if (ssh_event_dopoll(ev, 1000) == SSH_ERROR || sess.shut()) {
      broken = true;
      break;
    }
  }
  ssh_event_remove_session(ev, sess.s);
  ssh_remove_channel_callbacks(ch, &cb);
  if (broken) return fail("ssh: the command's session ended");
  ssh_channel_close(ch);
  return st.exit;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Connect(const base::Stop& stop, std::string_view host, int port, const Auth& auth,
                                            std::string_view want) {
  if (auth.User.empty()) return base::Fail("enter the username to sign in with");
  ssh_key key = nullptr;
  if (!auth.PrivateKey.empty()) {
    auto k = ParseKey(auth);
    if (!k) return base::Fail(k.error());
    key = *k;
  }
  std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> hold_key(key, ssh_key_free);
  if (!key && auth.Password.empty()) return base::Fail("enter a password or a private key");

  auto fd = internal::Dial(stop, host, port,
                           std::chrono::duration_cast<std::chrono::milliseconds>(internal::kConnectTimeout));
  if (!fd) return base::Fail(Friendly(fd.error()));
  auto made = NewSession(*fd, host, port, auth.User);
  if (!made) return base::Fail(made.error());
  std::unique_ptr<Session> sess = std::move(*made);
  Session* raw = sess.get();
  auto sub = stop.OnRaise([sock = raw->sock] { sock->Shutdown(); });

  if (ssh_connect(raw->s) != SSH_OK)
    return base::Fail(Friendly(SessionError(*raw, stop, "ssh: handshake failed", kClosed)));
  auto server_key = KeyOf(raw->s);
  if (!server_key) return base::Fail(Friendly(SessionError(*raw, stop, "ssh: handshake failed", kClosed)));
  // Nothing of the user's goes to a server other than the confirmed one.
  if (server_key->fingerprint != want) return base::Fail(ErrHostKeyChanged());

  // SSH_AUTH_ERROR: the connection itself failed (or our stop shut it).
  auto auth_error = [&](int) { return SessionError(*raw, stop, "ssh: sign-in failed", kClosed); };
  int rc = ssh_userauth_none(raw->s, nullptr);
  if (rc == SSH_AUTH_ERROR) return base::Fail(Friendly(auth_error(rc)));
  const int methods = rc == SSH_AUTH_SUCCESS ? 0 : ssh_userauth_list(raw->s, nullptr);
  if (rc != SSH_AUTH_SUCCESS && key && (methods & SSH_AUTH_METHOD_PUBLICKEY)) {
    rc = ssh_userauth_publickey(raw->s, nullptr, key);
    if (rc == SSH_AUTH_ERROR) return base::Fail(Friendly(auth_error(rc)));
  }
  if (rc != SSH_AUTH_SUCCESS && !auth.Password.empty() && (methods & SSH_AUTH_METHOD_PASSWORD)) {
    rc = ssh_userauth_password(raw->s, nullptr, auth.Password.c_str());
    if (rc == SSH_AUTH_ERROR) return base::Fail(Friendly(auth_error(rc)));
  }
  if (rc != SSH_AUTH_SUCCESS && !auth.Password.empty() && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
    rc = ssh_userauth_kbdint(raw->s, nullptr, nullptr);
    // A server that keeps asking is bounded: a few rounds are all a sign-in takes.
    for (int round = 0; rc == SSH_AUTH_INFO && round < 8; ++round) {
      int n = ssh_userauth_kbdint_getnprompts(raw->s);
      for (int i = 0; i < n; ++i) {
        char echo = 0;
        const char* prompt = ssh_userauth_kbdint_getprompt(raw->s, static_cast<unsigned>(i), &echo);
        const char* answer = AsksPassword(prompt, echo) ? auth.Password.c_str() : "";
        ssh_userauth_kbdint_setanswer(raw->s, static_cast<unsigned>(i), answer);
      }
      rc = ssh_userauth_kbdint(raw->s, nullptr, nullptr);
    }
    if (rc == SSH_AUTH_ERROR) return base::Fail(Friendly(auth_error(rc)));
  }
  if (rc != SSH_AUTH_SUCCESS) {
    if (stop.Raised()) return base::Fail(Friendly(internal::StopError()));
    const bool password_methods = methods & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE);
    base::Error e = base::Error("ssh: unable to authenticate")
                        .WithKind(std::string(password_methods || auth.Password.empty() ? kDenied : kPasswordOff));
    return base::Fail(Friendly(e));
  }
  sub.Reset();
  return std::make_unique<SshConn>(std::move(sess));
}

}  // namespace quenlor::remote
