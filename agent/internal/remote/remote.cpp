// Texts of package remote: JSON of its results, the operating system that a
// banner names, and the user's sentences for connection errors.
#include "agent/internal/remote/remote.h"

#include <cerrno>

#include "agent/internal/remote/internal.h"
#include "pkg/base/digest.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/base64.h"

namespace quenlor::remote {

std::string FoundJSON(const Found& f) {
  nlohmann::ordered_json j;
  j["host"] = f.Host;
  j["port"] = f.Port;
  j["banner"] = f.Banner;
  base::PutIfSet(j, "os", f.OS);
  base::PutIfSet(j, "name", f.Name);
  return base::EncodeJSON(j);
}

std::string HostKeyJSON(const HostKey& k) {
  nlohmann::ordered_json j;
  j["fingerprint"] = k.Fingerprint;
  j["type"] = k.Type;
  j["banner"] = k.Banner;
  base::PutIfSet(j, "os", k.OS);
  return base::EncodeJSON(j);
}

base::Error ErrHostKeyChanged() {
  return base::Error(
             "This computer's SSH fingerprint is different from the one you confirmed. That can mean it was "
             "reinstalled, or that something is intercepting the connection. Quenlor won't connect; check the "
             "fingerprint on the computer (ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub).")
      .WithKind(std::string(kHostKeyChanged));
}

std::string GuessOS(std::string_view banner) {
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"raspbian", "Raspberry Pi OS"}, {"ubuntu", "Ubuntu"},   {"debian", "Debian"},
      {"freebsd", "FreeBSD"},          {"windows", "Windows"}, {"dropbear", "Linux (Dropbear)"},
  };
  std::string lower = base::ToLower(banner);
  for (const auto& [word, os] : kWords) {
    if (lower.find(word) != std::string::npos) return std::string(os);
  }
  return "";
}

base::Error Friendly(const base::Error& e) {
  if (e.Is(kHostKeyChanged)) return e;
  int code = 0;
  if (const base::Error* sys = e.Find("errno")) code = sys->code();
  if (e.Is(internal::kTimeout) || code == ETIMEDOUT) {
    return base::Error(
        "Timed out. Check the address, and that a firewall (or your cloud provider's security group) lets SSH "
        "through on that port.");
  }
  if (code == ECONNREFUSED) {
    return base::Error(
        "Connection refused: nothing is listening on that port. Check the port, and that SSH is on (on a Mac: "
        "System Settings > General > Sharing > Remote Login).");
  }
  if (e.Is(internal::kNoHost)) return base::Error("That address doesn't exist. Check the spelling.");
  if (code == EHOSTUNREACH || code == ENETUNREACH || code == EHOSTDOWN) {
    return base::Error("Can't reach that address from this computer's network.");
  }
  if (e.Is(internal::kPasswordOff)) {
    return base::Error(
        "This computer has SSH password sign-in turned off. Turn it on there (PasswordAuthentication yes in "
        "/etc/ssh/sshd_config), or install the Quenlor desktop app on it and sign in.");
  }
  if (e.Is(internal::kDenied)) return base::Error("The username, password or key wasn't accepted.");
  if (e.Is(internal::kClosed) || code == ECONNRESET || code == EPIPE) {
    return base::Error(
        "The computer closed the connection. It may not be an SSH server, or it limits who can connect.");
  }
  return base::Error("couldn't connect: " + e.message());
}

namespace internal {

base::Error StopError() { return base::Error("context deadline exceeded").WithKind(std::string(kTimeout)); }

std::string FingerprintOfBlob(std::string_view blob) {
  return "SHA256:" + base::Base64Encode(base::Sha256(blob), {.url = false, .pad = false});
}

}  // namespace internal
}  // namespace quenlor::remote
