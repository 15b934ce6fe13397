// Test helper: a private Dovecot IMAP server on 127.0.0.1 with one mailbox.
//
// Everything it uses is in a temporary folder of its own: its
// configuration, its run and state folders, the mail (Maildir) and the
// password file with the mailbox's user and app password. It serves IMAP
// over TLS with a certificate made for it by openssl (CertFile(), for the
// client to trust), on a port held by the test (HeldPort), and it is no
// system service: it runs as the current user, or as "nobody" when that is
// root (Dovecot's sign-in processes refuse to run as root). Needs Debian's
// dovecot-imapd (scripts/install-deps installs it): Unavailable() says what
// is missing.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::testsupport {

class Dovecot {
 public:
  struct Options {
    std::string user = "me@example.test";
    /// The mailbox's app password; a random one when empty.
    std::string password;
  };

  /// "" when the server can run here, else what is missing.
  static std::string Unavailable();
  /// Starts the server and waits until it accepts connections.
  static base::Result<std::unique_ptr<Dovecot>> Start(Options options);

  /// Stops the server and its processes.
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_.Port(); }
  const std::string& User() const { return options_.user; }
  const std::string& Password() const { return options_.password; }
  /// The server's certificate (PEM), issued for 127.0.0.1 and localhost.
  std::string CertFile() const { return dir_.Join("cert.pem"); }

  /// Delivers a message (its whole text, headers first) to the mailbox's
  /// INBOX through Dovecot's local delivery agent, as a mail server would.
  base::Status Deliver(const std::string& message) const;
  /// What the server logged so far.
  std::string Log() const;

 private:
  Dovecot() = default;
  base::Command AsServerUser(std::string program, std::vector<std::string> args) const;

  TempDir dir_;
  HeldPort port_;
  Options options_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string account_;  // the server's user name
  std::unique_ptr<base::Process> server_;
};

}  // namespace quenlor::testsupport
