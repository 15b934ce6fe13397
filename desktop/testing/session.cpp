#include "desktop/testing/session.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>

#include "pkg/base/file.h"
#include "testsupport/line_reader.h"

extern char** environ;

namespace quenlor::desktop::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> EnvWith(const std::string& key, const std::string& value) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    if (!std::string_view(*e).starts_with(key + "=")) env.emplace_back(*e);
  }
  env.push_back(key + "=" + value);
  return env;
}

// A server of the session's that tells where it listens in the first line it
// prints: started with that line read.
struct Server {
  base::Process process;
  std::string line;
};
base::Result<Server> StartServer(const std::string& program, std::vector<std::string> args,
                                 std::chrono::milliseconds deadline) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.out = base::Stdio::Pipe();
  cmd.die_with_parent = true;
  auto p = base::Process::Start(cmd);
  if (!p) return base::Fail(p.error().Wrap("start " + program));
  auto line = testsupport::LineReader(p->fd(base::Process::Stream::kOut)).Next(deadline);
  if (!line) {
    p->Terminate(std::chrono::seconds(10));
    return base::Fail(line.error().Wrap(program));
  }
  return Server{std::move(*p), std::move(*line)};
}

}  // namespace

base::Result<std::unique_ptr<Display>> Display::Start() { return Start(1280, 800); }

base::Result<std::unique_ptr<Display>> Display::Start(uint32_t width, uint32_t height) {
  return Start(Options{.width = width, .height = height});
}

base::Result<std::unique_ptr<Display>> Display::Start(const Options& options) {
  std::unique_ptr<Display> d(new Display());
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  std::vector<std::string> args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen, "-noreset"};
  if (options.without_shm) args.insert(args.end(), {"-extension", "MIT-SHM"});
  if (options.without_composite) args.insert(args.end(), {"-extension", "Composite"});
  auto server = StartServer("Xvfb", std::move(args), std::chrono::seconds(60));
  if (!server) return base::Fail(server.error());
  d->server_.emplace(std::move(server->process));
  d->name_ = ":" + server->line;
  return d;
}

Display::~Display() {
  if (server_) server_->Terminate(std::chrono::seconds(10));
}

namespace {

// Whether the root of the display carries _NET_SUPPORTING_WM_CHECK naming a
// window that exists (the window manager's check window).
bool HasWindowManager(xcb_connection_t* c) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const char* name = "_NET_SUPPORTING_WM_CHECK";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  if (!atom) return false;
  xcb_get_property_reply_t* prop =
      xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
  free(atom);
  bool ok = false;
  if (prop && xcb_get_property_value_length(prop) == 4) {
    const xcb_window_t check = *static_cast<xcb_window_t*>(xcb_get_property_value(prop));
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, check), nullptr);
    ok = a != nullptr;
    free(a);
  }
  free(prop);
  return ok;
}

// Whether window is in the root's _NET_CLIENT_LIST.
bool InClientList(xcb_connection_t* c, xcb_window_t window) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const char* name = "_NET_CLIENT_LIST";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  if (!atom) return false;
  xcb_get_property_reply_t* prop = xcb_get_property_reply(
      c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1u << 16), nullptr);
  free(atom);
  bool found = false;
  if (prop && prop->format == 32) {
    const auto* v = static_cast<const xcb_window_t*>(xcb_get_property_value(prop));
    for (int i = 0; i < xcb_get_property_value_length(prop) / 4; i++) found = found || v[i] == window;
  }
  free(prop);
  return found;
}

}  // namespace

base::Result<std::unique_ptr<WindowManager>> WindowManager::Start(const std::string& display) {
  std::unique_ptr<WindowManager> wm(new WindowManager());
  const std::string rc =
      wm->dir_.Write("rc.xml",
                     "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                     "</openbox_config>\n");
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return base::Fail("openbox: can't open display " + display);
  }
  base::Command cmd;
  cmd.program = "openbox";
  cmd.args = {"--sm-disable", "--config-file", rc};
  cmd.env = base::EnvironWith({{"DISPLAY", display},
                               {"HOME", wm->dir_.path()},
                               {"XDG_CONFIG_HOME", wm->dir_.Join("config")},
                               {"XDG_CACHE_HOME", wm->dir_.Join("cache")}});
  cmd.die_with_parent = true;
  auto p = base::Process::Start(cmd);
  if (!p) {
    xcb_disconnect(c);
    return base::Fail(p.error().Wrap("start openbox"));
  }
  wm->process_.emplace(std::move(*p));
  const bool up = testsupport::WaitUntil([&] { return HasWindowManager(c) || wm->process_->TryWait().has_value(); },
                                         std::chrono::seconds(60));
  bool ok = up && HasWindowManager(c);
  if (ok) {
    // openbox names its check window before its event loop runs: a window
    // that it takes into its client list shows that it manages windows now.
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    // A map request that comes while openbox starts may be dropped with its
    // start-up queue: asked again until the window is taken.
    ok = false;
    for (int i = 0; i < 300 && !ok; i++) {
      xcb_map_window(c, probe);
      xcb_flush(c);
      ok = testsupport::WaitUntil([&] { return InClientList(c, probe); }, std::chrono::milliseconds(200));
    }
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    ok = ok && testsupport::WaitUntil([&] { return !InClientList(c, probe); }, std::chrono::seconds(60));
  }
  xcb_disconnect(c);
  if (!ok) return base::Fail("openbox didn't take the display " + display);
  return wm;
}

WindowManager::~WindowManager() {
  if (process_) process_->Terminate(std::chrono::seconds(10));
}

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  const std::string config = bus->dir_.Write(
      "bus.conf",
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type><listen>unix:dir=" +
          bus->dir_.path() +
          "</listen>"
          "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  auto daemon = StartServer("dbus-daemon", {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"},
                            std::chrono::seconds(30));
  if (!daemon) return base::Fail(daemon.error());
  bus->daemon_.emplace(std::move(daemon->process));
  bus->address_ = daemon->line;
  return bus;
}

PrivateBus::~PrivateBus() {
  if (daemon_) daemon_->Terminate(std::chrono::seconds(10));
}

base::Result<GVariant*> PrivateBus::Call(const std::string& dest, const std::string& path, const std::string& iface,
                                         const std::string& method, GVariant* args, const char* reply_type) const {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    std::string why = error->message;
    g_clear_error(&error);
    return base::Fail("connect to the bus: " + why);
  }
  GVariant* r = g_dbus_connection_call_sync(c, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            20000, nullptr, &error);
  std::string why = error ? error->message : "";
  g_clear_error(&error);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  if (!r) return base::Fail(method + ": " + why);
  return r;
}

bool PrivateBus::HasOwner(const std::string& name) const {
  auto r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", name.c_str()), "(b)");
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(*r, "(b)", &has);
  g_variant_unref(*r);
  return has;
}

bool PrivateBus::WaitOwner(const std::string& name, bool want, std::chrono::milliseconds deadline) const {
  return testsupport::WaitUntil([&] { return HasOwner(name) == want; }, deadline);
}

base::Result<std::unique_ptr<Mock>> Mock::Start(const PrivateBus& bus, const std::string& template_name,
                                                const std::string& bus_name) {
  std::unique_ptr<Mock> mock(new Mock(bus, bus_name));
  base::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {"-m", "dbusmock", "--template", template_name};
  auto env = EnvWith("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // A template that puts itself on the system bus (logind's) lands here too.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DBUS_SYSTEM_BUS_ADDRESS="); });
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus.address());
  cmd.env = std::move(env);
  cmd.err = base::Stdio::Inherit();
  cmd.die_with_parent = true;
  auto p = base::Process::Start(cmd);
  if (!p) return base::Fail(p.error());
  mock->process_.emplace(std::move(*p));
  if (!bus.WaitOwner(bus_name, true)) return base::Fail("dbusmock did not take " + bus_name);
  return mock;
}

base::Result<std::unique_ptr<Keyring>> Keyring::Start(const PrivateBus& bus) {
  std::unique_ptr<Keyring> k(new Keyring());
  const std::string runtime = k->home_.Join("run");
  if (mkdir(runtime.c_str(), 0700) != 0) return base::Fail("make the keyring's runtime folder");
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    const std::string_view v(*e);
    if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME=") ||
        v.starts_with("XDG_RUNTIME_DIR=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  env.push_back("HOME=" + k->home_.path());
  env.push_back("XDG_DATA_HOME=" + k->home_.Join(".local/share"));
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  base::Command cmd;
  cmd.program = "gnome-keyring-daemon";
  cmd.args = {"--foreground", "--unlock", "--components=secrets"};
  cmd.env = std::move(env);
  cmd.in = base::Stdio::Pipe();
  cmd.err = base::Stdio::Inherit();
  cmd.die_with_parent = true;
  auto p = base::Process::Start(cmd);
  if (!p) return base::Fail(p.error());
  k->daemon_.emplace(std::move(*p));
  // --unlock reads the login keyring's password from standard input.
  const bool told = base::WriteFull(k->daemon_->fd(base::Process::Stream::kIn), "\n");
  k->daemon_->CloseFd(base::Process::Stream::kIn);
  if (!told) return base::Fail("gnome-keyring-daemon did not read its password");
  if (!bus.WaitOwner("org.freedesktop.secrets", true)) {
    return base::Fail("gnome-keyring-daemon did not take org.freedesktop.secrets");
  }
  return k;
}

Keyring::~Keyring() {
  if (daemon_) daemon_->Terminate(std::chrono::seconds(10));
}

base::Result<std::vector<Mock::Call>> Mock::Calls(const std::string& path) const {
  auto r = bus_.Call(name_, path, "org.freedesktop.DBus.Mock", "GetCalls", nullptr, "(a(tsav))");
  if (!r) return base::Fail(r.error());
  std::vector<Call> calls;
  GVariant* list = g_variant_get_child_value(*r, 0);
  for (gsize i = 0; i < g_variant_n_children(list); i++) {
    guint64 at = 0;
    const char* method = nullptr;
    GVariant* args = nullptr;
    g_variant_get_child(list, i, "(t&s@av)", &at, &method, &args);
    Call call{method, {}};
    for (gsize k = 0; k < g_variant_n_children(args); k++) {
      GVariant* boxed = g_variant_get_child_value(args, k);
      GVariant* v = g_variant_get_variant(boxed);
      call.text_args.push_back(g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr)
                                                                              : std::string());
      g_variant_unref(v);
      g_variant_unref(boxed);
    }
    calls.push_back(std::move(call));
    g_variant_unref(args);
  }
  g_variant_unref(list);
  g_variant_unref(*r);
  return calls;
}

bool Mock::Stop() {
  if (!process_) return true;
  process_->Terminate(std::chrono::seconds(10));
  process_.reset();
  return bus_.WaitOwner(name_, false);
}

Mock::~Mock() { Stop(); }

base::Result<std::unique_ptr<GuiSession>> GuiSession::Start() {
  auto display = Display::Start();
  if (!display) return base::Fail(display.error());
  auto bus = PrivateBus::Start();
  if (!bus) return base::Fail(bus.error());
  std::unique_ptr<GuiSession> s(new GuiSession(std::move(*display), std::move(*bus)));

  setenv("DISPLAY", s->display().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", s->bus().c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);  // the private bus has no accessibility bus
  setenv("GSETTINGS_BACKEND", "memory", 1);
  unsetenv("WAYLAND_DISPLAY");
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail("GTK cannot open the display " + s->display());
  return s;
}

GuiSession::~GuiSession() = default;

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

}  // namespace quenlor::desktop::testing
