// Test helper: a real OpenSSH server on 127.0.0.1 with a throwaway user.
//
// sshd runs as root inside a private mount namespace of its own, where
// /etc/passwd, /etc/shadow, /etc/group and /etc/pam.d are bind-mounted
// copies that add the test's user (home in the test's temp folder, shell
// /bin/sh, a password hash made by `openssl passwd -6`), so the machine's
// own files are never touched. The host key is its own (ssh-keygen), the
// port one held by the test (HeldPort), and the sign-in methods are chosen
// per server; ~/.ssh/environment is read (PermitUserEnvironment). Needs root, /usr/sbin/sshd and unshare: Unavailable()
// says why not when they are missing, for GTEST_SKIP.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::testsupport {

class Sshd {
 public:
  struct Options {
    bool password = true;  ///< PasswordAuthentication
    bool pubkey = true;    ///< PubkeyAuthentication
    bool kbdint = false;   ///< KbdInteractiveAuthentication (through PAM's password question)
    /// The user's login shell, which runs every command of a session.
    std::string shell = "/bin/sh";
    /// The user's password; a random one when empty.
    std::string user_password;
    /// The server's sessions see an X11 desktop session file in
    /// /usr/share/xsessions, and no Wayland session (an overlay in its mount
    /// namespace); without it they see no desktop session at all.
    bool desktop_session = false;
    /// Lines of the user's authorized_keys.
    std::vector<std::string> authorized_keys;
  };

  /// A key pair made by ssh-keygen -t ed25519.
  struct KeyPair {
    std::string private_key;  ///< the whole text of the key file
    std::string public_line;  ///< "ssh-ed25519 AAAA... comment"
    std::string fingerprint;  ///< ssh-keygen -lf's "SHA256:..." of it
  };

  /// "" when the rig can run here, else the reason it cannot.
  static std::string Unavailable();
  /// Starts the server and waits until it listens.
  static base::Result<std::unique_ptr<Sshd>> Start(Options options);
  /// A new key pair, encrypted with the passphrase when it is not empty.
  static base::Result<KeyPair> NewKey(const std::string& passphrase = "");

  /// Stops the server and every process of its user.
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_.Port(); }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  /// The user's home folder (owned by the user).
  const std::string& Home() const { return home_; }
  uid_t Uid() const { return uid_; }
  /// ssh-keygen -lf's fingerprint of the current host key ("SHA256:...").
  const std::string& Fingerprint() const { return fingerprint_; }
  /// The current host key's public line.
  const std::string& HostKeyLine() const { return host_key_line_; }

  /// Restarts the server on the same port with a new host key.
  base::Status ChangeHostKey();
  /// Writes a file below the home folder (parents made), owned by the user,
  /// with the mode; gives its path.
  std::string WriteHome(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
  /// What sshd wrote to its standard error so far (its log).
  std::string Log() const;
  /// Waits until the log holds the text.
  bool WaitLog(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  Sshd() = default;
  base::Status MakeHostKey();
  base::Status Run();
  void Halt();

  struct Server;
  TempDir dir_;
  HeldPort port_;
  Options options_;
  std::string user_, password_, home_, fingerprint_, host_key_line_;
  uid_t uid_ = 0;
  int generation_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace quenlor::testsupport
