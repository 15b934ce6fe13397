#include "desktop/autostart/autostart.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::autostart {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

bool IsTrue(std::string_view v) { return v == "true" || v == "1"; }
bool IsFalse(std::string_view v) { return v == "false" || v == "0"; }

}  // namespace

base::Result<std::string> ExecValue(const std::string& program) {
  if (program.empty() || program[0] != '/') return base::Fail("the program path " + program + " is not absolute");
  for (unsigned char c : program) {
    if (c < 0x20 || c == 0x7f) return base::Fail("the program path holds a control character");
  }
  std::string arg;
  if (program.find_first_of(kReserved) == std::string::npos) {
    arg = program;
  } else {
    // Quoted in whole; inside the quotes ", `, $ and \ take a backslash.
    arg = "\"";
    for (char c : program) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += '"';
  }
  std::string value;
  for (char c : arg) {
    if (c == '%') {
      value += "%%";  // a field code otherwise
    } else if (c == '\\') {
      value += "\\\\";  // the string value's own escape
    } else {
      value += c;
    }
  }
  return value;
}

base::Result<std::string> LaunchAtLogin::EntryPath() const {
  std::string home = options_.config_home;
  if (home.empty()) {
    auto dir = base::UserConfigDir();
    if (!dir) return base::Fail(dir.error().Wrap("find the autostart folder"));
    home = *dir;
  }
  return base::JoinPath(base::JoinPath(home, "autostart"), kEntryName);
}

base::Result<std::string> LaunchAtLogin::Program() const {
  if (!options_.program.empty()) return options_.program;
  // Inside an AppImage /proc/self/exe is a path in its mount, gone once it ends.
  if (std::string image = base::Getenv("APPIMAGE"); !image.empty()) return image;
  auto exe = base::ExecutablePath();
  if (!exe) return base::Fail(exe.error().Wrap("find the program's path"));
  return *exe;
}

base::Result<bool> LaunchAtLogin::IsEnabled() const {
  auto path = EntryPath();
  if (!path) return base::Fail(path.error());
  auto text = base::ReadFile(*path, 1 << 20);
  if (!text) {
    if (text.error().Is(base::kNotFound)) return false;
    return base::Fail(text.error());
  }
  bool in_entry = false;
  for (const auto& raw : base::Split(*text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, eq)), value = base::TrimSpace(line.substr(eq + 1));
    if (key == "Hidden" && IsTrue(value)) return false;
    if (key == "X-GNOME-Autostart-enabled" && IsFalse(value)) return false;
  }
  return true;
}

base::Status LaunchAtLogin::Enable() const {
  auto path = EntryPath();
  if (!path) return base::Fail(path.error());
  auto program = Program();
  if (!program) return base::Fail(program.error());
  auto exec = ExecValue(*program);
  if (!exec) return base::Fail(exec.error().Wrap("register launch at login"));
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Quenlor\n"
      "Comment=Quenlor desktop application\n"
      "Exec=" + *exec + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (auto st = base::MkdirAll(base::DirName(*path), 0700); !st) return base::Fail(st.error().Wrap("register launch at login"));
  if (auto st = base::WriteFileAtomic(*path, entry, 0644); !st) return base::Fail(st.error().Wrap("register launch at login"));
  return base::Ok();
}

base::Status LaunchAtLogin::Disable() const {
  auto path = EntryPath();
  if (!path) return base::Fail(path.error());
  if (std::remove(path->c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", *path, errno).Wrap("remove launch at login"));
  }
  return base::Ok();
}

bool LaunchAtLoginGet(const LaunchAtLogin& facility) {
  auto enabled = facility.IsEnabled();
  return enabled && *enabled;
}

base::Status LaunchAtLoginSet(const LaunchAtLogin& facility, bool enabled) {
  return enabled ? facility.Enable() : facility.Disable();
}

base::Status RenewIfEnabled(const LaunchAtLogin& facility) {
  auto enabled = facility.IsEnabled();
  if (!enabled) return base::Fail(enabled.error());
  if (!*enabled) return base::Ok();
  return facility.Enable();
}

}  // namespace quenlor::desktop::autostart
