// Package remote's inner parts, shared by its files, its tests and the scan
// benchmark: the dialler, the network listing and scan, and the install
// job's text readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/remote/remote.h"

namespace quenlor::remote::internal {

// Error kinds that Friendly words for the user.
inline constexpr std::string_view kTimeout = "remote.timeout";      ///< a dial, banner or stop limit ran out
inline constexpr std::string_view kNoHost = "remote.no_host";       ///< the name does not resolve
inline constexpr std::string_view kDenied = "remote.auth_denied";   ///< the server refused every method tried
inline constexpr std::string_view kPasswordOff = "remote.password_off";  ///< the server offers no password method
inline constexpr std::string_view kClosed = "remote.closed";        ///< the SSH handshake did not complete

inline constexpr int kScanPorts[] = {22, 2222, 22222};
inline constexpr int kScanWorkers = 96;
inline constexpr auto kDialTimeout = std::chrono::milliseconds(600);
inline constexpr auto kBannerTimeout = std::chrono::milliseconds(1500);
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kNameTimeout = std::chrono::milliseconds(800);
inline constexpr size_t kMaxHosts = 1024;

/// The error a raised stop gives: "context deadline exceeded" of kind kTimeout.
base::Error StopError();

/// A connected TCP socket to host:port within the limit and the stop
/// (brackets around an IPv6 host are taken off). Errors carry the system's
/// errno as code (kind "errno"), or kind kTimeout or kNoHost.
base::Result<int> Dial(const base::Stop& stop, std::string_view host, int port, std::chrono::milliseconds limit);

/// The networks to scan and this computer's own addresses (dotted).
struct LocalNetworks {
  std::vector<Net> nets;
  std::set<std::string> own;
};
LocalNetworks LocalNets();
/// The addresses of one network to scan, in rising order.
std::vector<uint32_t> HostsIn(const Net& n);
std::string Dotted(uint32_t addr);

/// The server's SSH version line, when it sent one within the limits.
std::optional<std::string> ReadBanner(const base::Stop& stop, std::string_view host, int port);
/// Scans the networks given (Scan's work after the listing).
ScanResult ScanNets(const base::Stop& stop, const std::vector<Net>& nets, const std::set<std::string>& own);

/// "SHA256:" and the unpadded Base64 SHA-256 of an SSH public key blob.
std::string FingerprintOfBlob(std::string_view blob);

/// What the check command found on the other computer.
struct CheckInfo {
  std::string Kernel, Arch, OS;
  bool Root = false, SignedIn = false, MacDesktopApp = false, HasDesktop = false;
  bool SudoNeedsPassword = false, HasPackageManager = false;
  std::string DeviceID;
  /// Why the desktop application cannot go there, or "".
  std::string DesktopBlocker() const;
  bool SignInStillValid(const std::optional<std::vector<std::string>>& active) const;
};
std::optional<CheckInfo> ParseCheck(std::string_view answer);
/// The sentence for a failed download command answer.
std::string DownloadError(std::string_view answer, std::string_view url);
/// The sentence for a failed sudo, judged from the install's output lines, or "".
std::string SudoError(const std::vector<std::string>& lines);

/// The address of the installer script: QUENLOR_REMOTE_INSTALL_URL, else the built-in one.
std::string InstallURL();

}  // namespace quenlor::remote::internal
