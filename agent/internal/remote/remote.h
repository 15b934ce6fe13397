// Package remote: adding another of the user's computers over SSH. This
// header is the connecting half: finding SSH servers on the local networks,
// reading a host key without signing in, signing in only to the confirmed
// host key, and errors worded for the user. The install jobs are in jobs.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::remote {

/// One SSH server the scan found.
struct Found {
  std::string Host;  ///< dotted IPv4
  int Port = 0;
  std::string Banner;  ///< the version line, at most 200 bytes
  std::string OS;      ///< GuessOS of the banner; may be empty
  std::string Name;    ///< reverse name without a final "."; may be empty
};
/// {"host","port","banner","os"?,"name"?}
std::string FoundJSON(const Found& f);

/// A probe's result.
struct HostKey {
  std::string Fingerprint;  ///< "SHA256:" and 43 Base64 characters
  std::string Type;         ///< e.g. "ssh-ed25519"
  std::string Banner;
  std::string OS;  ///< filled by the caller
};
/// {"fingerprint","type","banner","os"?}
std::string HostKeyJSON(const HostKey& k);

/// The sign-in credentials; never logged or stored.
struct Auth {
  std::string User;
  std::string Password;
  std::string PrivateKey;
  std::string Passphrase;
};

/// An IPv4 network to scan: its address and mask, host order.
struct Net {
  uint32_t addr = 0;
  uint32_t mask = 0;
};

/// The error kind of ErrHostKeyChanged (test with Error::Is).
inline constexpr std::string_view kHostKeyChanged = "remote.host_key_changed";
base::Error ErrHostKeyChanged();

/// Servers on this computer's private IPv4 networks, sorted by address and
/// port; with the stop's error ("context deadline exceeded" style text) when
/// the stop ended the scan. Fails with "this computer isn't on a local
/// network" when there is nothing to scan.
struct ScanResult {
  std::vector<Found> found;
  std::optional<base::Error> err;  ///< set when the stop or deadline ended the scan
};
base::Result<ScanResult> Scan(const base::Stop& stop);

/// Reads the host key of host:port without signing in.
base::Result<HostKey> Probe(const base::Stop& stop, std::string_view host, int port);

/// An authenticated SSH connection to the confirmed host key. Runs commands
/// each in a session of its own. Thread-safe for Close. Made by
/// Connect.
class Conn {
 public:
  virtual ~Conn() = default;
  /// Runs the command, feeding it input, and gives standard output and error
  /// together; a non-zero exit status fails (the output is still given through
  /// the error's message context).
  struct Output {
    std::string text;
    int exit = 0;
  };
  base::Result<Output> Run(std::string_view command, std::string_view input = {});
  /// Runs the command and hands each chunk of its combined output to sink as
  /// it arrives; gives the exit status.
  virtual base::Result<int> Stream(std::string_view command, std::string_view input,
                                   const std::function<void(std::string_view)>& sink) = 0;
  /// Closes the connection; a command under way fails.
  virtual void Close() = 0;
};
base::Result<std::unique_ptr<Conn>> Connect(const base::Stop& stop, std::string_view host, int port, const Auth& auth,
                                            std::string_view want);

/// "Raspberry Pi OS", "Ubuntu", ... or "".
std::string GuessOS(std::string_view banner);
/// The user's sentence for a connection error.
base::Error Friendly(const base::Error& e);

}  // namespace quenlor::remote
