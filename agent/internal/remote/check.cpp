// Reading what the install job's commands answer on the other computer.
#include <re2/re2.h>

#include "agent/internal/remote/internal.h"
#include "pkg/base/strings.h"

namespace quenlor::remote::internal {

std::optional<CheckInfo> ParseCheck(std::string_view answer) {
  auto w = base::Fields(answer);
  if (w.size() < 10) return std::nullopt;
  CheckInfo c;
  c.Kernel = std::string(w[0]);
  c.OS = c.Kernel == "Darwin" ? "macos" : c.Kernel == "Linux" ? "linux" : "";
  c.Arch = std::string(w[1]);
  c.Root = w[2] == "0";
  c.SignedIn = w[4] == "signed-in";
  c.MacDesktopApp = w[5] == "desktop-app";
  c.HasDesktop = w[6] == "has-desktop";
  c.SudoNeedsPassword = w[7] == "sudo-pw";
  c.HasPackageManager = w[8] == "pkg";
  c.DeviceID = w[9] == "none" ? "" : std::string(w[9]);
  return c;
}

std::string CheckInfo::DesktopBlocker() const {
  if (OS == "macos") return "";
  if (!HasDesktop) return "it has no desktop to show the app on";
  if (Arch != "x86_64" && Arch != "amd64") return "the desktop app for Linux is x64 only";
  if (!HasPackageManager) return "it has neither apt nor dnf for the app's package";
  return "";
}

bool CheckInfo::SignInStillValid(const std::optional<std::vector<std::string>>& active) const {
  if (!SignedIn) return false;
  if (!active) return true;
  if (DeviceID.empty()) return false;
  for (const auto& id : *active) {
    if (id == DeviceID) return true;
  }
  return false;
}

std::string DownloadError(std::string_view answer, std::string_view url) {
  std::string code;
  std::string_view a = base::TrimSpace(answer);
  if (auto at = a.find("fail "); at != std::string_view::npos) {
    auto words = base::Fields(a.substr(at + 5));
    if (!words.empty()) code = std::string(words[0]);
  }
  std::string_view host = url;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (base::HasPrefix(host, scheme)) {
      host.remove_prefix(scheme.size());
      break;
    }
  }
  host = host.substr(0, host.find('/'));
  if (code.empty() || code == "000") {
    return "That computer couldn't reach " + std::string(host) +
           " to download the installer. Check its internet connection, firewall or proxy.";
  }
  return "The installer download failed (" + std::string(url) + " answered " + code + "). Try again in a few minutes.";
}

std::string SudoError(const std::vector<std::string>& lines) {
  static const RE2 bad_pw("(?i)incorrect password|Sorry, try again|no password was provided");
  static const RE2 no_sudo("(?i)not in the sudoers|not allowed to (run|execute) sudo|may not run sudo");
  std::string text = base::Join(lines, '\n');
  if (RE2::PartialMatch(text, bad_pw)) return "That password didn't work for sudo on the computer. Check it and try again.";
  if (RE2::PartialMatch(text, no_sudo)) {
    return "That user can't use sudo, which installing the desktop app needs. Sign in as a user that can, or choose "
           "Background only.";
  }
  return "";
}

}  // namespace quenlor::remote::internal
