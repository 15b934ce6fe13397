#include "desktop/shell/testing/gui_session.h"

#include <gtk/gtk.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/strings.h"

namespace quenlor::desktop::shell::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One line a program prints on the pipe, waited for until the deadline.
base::Result<std::string> ReadLine(int fd, const std::string& what, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Fail(what + " printed no line in time");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return base::Fail(what + " ended before printing its line");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

GuiSession::GuiSession(base::Process xvfb, base::Process dbus, std::string display, std::string bus)
    : xvfb_(std::move(xvfb)), dbus_(std::move(dbus)), display_(std::move(display)), bus_(std::move(bus)) {}

base::Result<std::unique_ptr<GuiSession>> GuiSession::Start() {
  base::Command x;
  x.program = "Xvfb";
  x.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24", "-noreset"};
  x.out = base::Stdio::Pipe();
  x.die_with_parent = true;
  auto xvfb = base::Process::Start(x);
  if (!xvfb) return base::Fail(xvfb.error().Wrap("start Xvfb"));
  auto number = ReadLine(xvfb->fd(base::Process::Stream::kOut), "Xvfb", std::chrono::seconds(30));
  if (!number) return base::Fail(number.error());

  base::Command d;
  d.program = "dbus-daemon";
  d.args = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
  d.out = base::Stdio::Pipe();
  d.die_with_parent = true;
  auto dbus = base::Process::Start(d);
  if (!dbus) return base::Fail(dbus.error().Wrap("start dbus-daemon"));
  auto address = ReadLine(dbus->fd(base::Process::Stream::kOut), "dbus-daemon", std::chrono::seconds(30));
  if (!address) return base::Fail(address.error());

  const std::string display = ":" + *number;
  setenv("DISPLAY", display.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  unsetenv("WAYLAND_DISPLAY");
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail("GTK cannot open the display " + display);
  return std::unique_ptr<GuiSession>(new GuiSession(std::move(*xvfb), std::move(*dbus), display, *address));
}

GuiSession::~GuiSession() {
  dbus_.Terminate(std::chrono::seconds(5));
  xvfb_.Terminate(std::chrono::seconds(5));
}

bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Wakes the blocking iteration at least every 50 ms, so the deadline holds.
  guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = cond();
  while (!held && Clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = cond();
  }
  g_source_remove(tick);
  return held;
}

std::string ArtifactsDir() {
  std::string dir = QUENLOR_ARTIFACTS_DIR;
  mkdir(dir.c_str(), 0755);
  return dir;
}

}  // namespace quenlor::desktop::shell::testing
