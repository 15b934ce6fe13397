// Test support for the desktop modules: a private X display (Xvfb) and a
// private D-Bus session bus, started by the test itself so that no test
// reaches the user's real display, bus or notification server; services
// mocked on that bus; and GTK run over the two. The servers end with the
// thread that started them (and with the object that owns them). GTK tests
// run on the thread that started the session (the process's main thread
// under gtest).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

typedef struct _GVariant GVariant;

namespace quenlor::desktop::testing {

/// An Xvfb server on a display number it picks itself (-displayfd), taking
/// no TCP connections.
class Display {
 public:
  /// A 1280x800 screen.
  static base::Result<std::unique_ptr<Display>> Start();
  /// A screen of this size (24-bit).
  static base::Result<std::unique_ptr<Display>> Start(uint32_t width, uint32_t height);
  struct Options {
    uint32_t width = 1280;
    uint32_t height = 800;
    /// Without the MIT-SHM extension (clients read pixels through the
    /// connection).
    bool without_shm = false;
    /// Without the Composite extension (no window's contents can be kept
    /// off the screen).
    bool without_composite = false;
  };
  static base::Result<std::unique_ptr<Display>> Start(const Options& options);
  ~Display();
  /// ":<n>"
  const std::string& name() const { return name_; }

 private:
  Display() = default;
  std::optional<base::Process> server_;
  std::string name_;
};

/// openbox managing a display, with a configuration of its own (no user
/// rc, no session manager). Started once openbox has set
/// _NET_SUPPORTING_WM_CHECK on the root; ends with the object.
class WindowManager {
 public:
  static base::Result<std::unique_ptr<WindowManager>> Start(const std::string& display);
  ~WindowManager();

 private:
  WindowManager() = default;
  testsupport::TempDir dir_;
  std::optional<base::Process> process_;
};

/// A dbus-daemon of the session type on a socket in a temporary folder.
/// Nothing is activated on it: a service runs only when a test starts it.
class PrivateBus {
 public:
  static base::Result<std::unique_ptr<PrivateBus>> Start();
  ~PrivateBus();
  const std::string& address() const { return address_; }
  /// Calls a method on a connection of its own (so that the calling thread
  /// need not run a main loop, and a service of this very process can be
  /// called from a thread other than its main one). args is consumed when
  /// floating; the reply is the caller's to unref, or the error's text.
  base::Result<GVariant*> Call(const std::string& dest, const std::string& path, const std::string& iface,
                               const std::string& method, GVariant* args, const char* reply_type) const;
  /// Whether the name has an owner now; false when the bus cannot be asked.
  bool HasOwner(const std::string& name) const;
  /// Waits until the name has an owner (want true) or none (want false).
  bool WaitOwner(const std::string& name, bool want,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

 private:
  PrivateBus() = default;
  testsupport::TempDir dir_;
  std::optional<base::Process> daemon_;
  std::string address_;
};

/// python3-dbusmock running one of its templates on a bus (a template meant
/// for the system bus, such as logind, runs on this one too).
class Mock {
 public:
  /// Starts the template (a name of dbusmock's or the path of a .py file)
  /// and waits until it owns bus_name.
  static base::Result<std::unique_ptr<Mock>> Start(const PrivateBus& bus, const std::string& template_name,
                                                   const std::string& bus_name);
  ~Mock();
  /// A method call the mock received: its name and its arguments, the text
  /// ones as they are and every other one as an empty text.
  struct Call {
    std::string method;
    std::vector<std::string> text_args;
  };
  /// The calls the object at path received, in order.
  base::Result<std::vector<Call>> Calls(const std::string& path) const;
  /// Ends the mock and waits until its name is gone from the bus.
  bool Stop();

 private:
  Mock(const PrivateBus& bus, std::string name) : bus_(bus), name_(std::move(name)) {}
  const PrivateBus& bus_;
  std::string name_;
  std::optional<base::Process> process_;
};

/// gnome-keyring-daemon as the Secret Service of a bus, in a home folder of
/// its own: its login keyring, the default collection, made and unlocked
/// with an empty password.
class Keyring {
 public:
  /// Starts the daemon and waits until it owns "org.freedesktop.secrets".
  static base::Result<std::unique_ptr<Keyring>> Start(const PrivateBus& bus);
  /// Ends the daemon.
  ~Keyring();
  /// The folder of the daemon's keyring files.
  std::string keyrings() const { return home_.Join(".local/share/keyrings"); }

 private:
  Keyring() = default;
  testsupport::TempDir home_;
  std::optional<base::Process> daemon_;
};

/// A Display and a PrivateBus that this process's GTK runs on. One session
/// per process: GLib keeps the first session bus connection for the process's
/// life and raises SIGTERM when that bus goes away, so each test that starts
/// a session runs in a process of its own (ctest runs every case alone).
class GuiSession {
 public:
  /// Starts both, points this process's DISPLAY and DBUS_SESSION_BUS_ADDRESS
  /// at them (with GTK's accessibility bus and dconf left out, and X11 as
  /// GDK's only backend) and initialises GTK.
  static base::Result<std::unique_ptr<GuiSession>> Start();
  ~GuiSession();

  /// ":<n>"
  const std::string& display() const { return display_->name(); }
  /// The session bus's address.
  const std::string& bus() const { return bus_->address(); }
  /// The session bus itself, for calls and mocks on it.
  const PrivateBus& private_bus() const { return *bus_; }

 private:
  GuiSession(std::unique_ptr<Display> display, std::unique_ptr<PrivateBus> bus)
      : display_(std::move(display)), bus_(std::move(bus)) {}
  // The bus ends before the display.
  std::unique_ptr<Display> display_;
  std::unique_ptr<PrivateBus> bus_;
};

/// Runs the GLib main context of this thread until cond holds or the deadline
/// passes; true when cond held. Callable from inside a running loop.
bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(30));

/// Where tests leave what a person may look at (screenshots): the build's
/// artifacts folder.
std::string ArtifactsDir();

}  // namespace quenlor::desktop::testing
