#include "agent/cmd/quenlor/notifycmd.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "agent/cmd/quenlor/app.h"
#include "agent/internal/notify/notify.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::cmd {
namespace {

/// Whether s is a plain decimal number: an optional sign, digits with an
/// optional fraction, an optional exponent. No "inf", "nan" or hex forms.
bool IsDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

void addNotifyCmd(CLI::App& root) {
  struct Flags {
    std::string message, title;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = root.add_subcommand("notify", "Send a notification to your phone via the running daemon");
  cmd->add_option("message", f->message, "the message")->required();
  cmd->add_option("--title", f->title, "notification title");
  SetRun(cmd, [f]() -> base::Status {
    // The configuration's socket, never QUENLOR_NOTIFY_SOCKET: this is the
    // daemon of the configuration the user named (or the default one).
    auto cfg = loadConfig();
    if (!cfg) return base::Fail(cfg.error());
    return notify::Send(G().stop, cfg->SocketPath(), f->title, f->message);
  });
}

void newAlertCmd(CLI::App& root) {
  auto a = std::make_shared<notify::Alert>();
  a->Level = "info";
  CLI::App* cmd = root.add_subcommand("alert", "Send an alert push to your phone via the running daemon");
  cmd->add_option("title", a->Title, "the alert's title")->required();
  cmd->add_option("--body", a->Body, "alert body");
  cmd->add_option("--level", a->Level, "info | high | critical")->capture_default_str();
  cmd->add_option("--key", a->DedupeKey, "dedupe key (repeats with the same key are grouped)");
  cmd->add_option("--link", a->Link, "URL opened when the push is tapped");
  cmd->add_option("--source", a->Source, "source label shown with the alert");
  SetRun(cmd, [a]() -> base::Status {
    if (!a->Level.empty() && a->Level != "info" && a->Level != "high" && a->Level != "critical")
      return base::Fail("--level must be info, high or critical");
    return notify::SendAlert(G().stop, clientSocketPath(), *a);
  });
}

void newStorageCmd(CLI::App& root) {
  CLI::App* storage = root.add_subcommand("storage", "Disk space on this computer");
  SetRun(storage, [storage]() -> base::Status {
    // Its usage line starts with the program's name, as --help's does.
    std::cout << storage->help(storage->get_parent()->get_name());
    return base::Ok();
  });

  auto need = std::make_shared<std::string>();
  CLI::App* makeRoom = storage->add_subcommand(
      "make-room", "Free space for a big install or build (only things that are rebuilt on their own)");
  makeRoom->add_option("--need", *need,
                       "space to make room for, e.g. 2GB or 500MB (default: a typical package install)");
  SetRun(makeRoom, [need]() -> base::Status {
    auto bytes = parseBytes(*need);
    if (!bytes) return base::Fail(bytes.error());
    auto detail = notify::MakeRoom(G().stop, clientSocketPath(), *bytes);
    if (!detail) return base::Fail(detail.error());
    if (!detail->empty()) std::cout << *detail << "\n" << std::flush;
    return base::Ok();
  });
}

}  // namespace

void addNotifyCommands(CLI::App& root) {
  addNotifyCmd(root);
  newAlertCmd(root);
  newStorageCmd(root);
}

std::string clientSocketPath() {
  std::string env = base::Getenv("QUENLOR_NOTIFY_SOCKET");
  if (!env.empty() && G().configPath.empty()) return env;
  auto cfg = loadConfig();
  if (!cfg) return "";
  return cfg->SocketPath();
}

base::Result<uint64_t> parseBytes(std::string_view text) {
  std::string s(base::TrimSpace(text));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string whole = s;
  if (s.empty()) return uint64_t{0};
  static constexpr struct {
    std::string_view unit;
    double factor;
  } kUnits[] = {{"GB", 1073741824.0}, {"G", 1073741824.0}, {"MB", 1048576.0}, {"M", 1048576.0},
                {"KB", 1024.0},       {"K", 1024.0},       {"B", 1.0}};
  double factor = 1;
  for (const auto& u : kUnits) {
    if (base::HasSuffix(s, u.unit)) {
      s = std::string(base::TrimSpace(std::string_view(s).substr(0, s.size() - u.unit.size())));
      factor = u.factor;
      break;
    }
  }
  auto notASize = [&] { return base::Fail(base::Errorf("--need: %q isn't a size like 2GB", s)); };
  if (!IsDecimal(s)) return notASize();
  double v = std::strtod(s.c_str(), nullptr);
  if (std::isnan(v) || v < 0) return notASize();
  double bytes = v * factor;
  // 2^64: the first value that no longer fits.
  if (!(bytes < 18446744073709551616.0)) return base::Fail(base::Errorf("--need: %q is too large", whole));
  return static_cast<uint64_t>(bytes);
}

}  // namespace quenlor::cmd
