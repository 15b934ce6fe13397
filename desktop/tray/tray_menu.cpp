#include "desktop/tray/tray_menu.h"

#include "pkg/base/file.h"

namespace quenlor::desktop::tray {
namespace {

void Call(const std::function<void()>& f) {
  if (f) f();
}

void Post(const Actions& a, std::function<void()> work) {
  if (a.post) {
    a.post(std::move(work));
  } else {
    work();
  }
}

void WriteStderr(const Actions& a, std::string_view line) {
  if (a.write_stderr) {
    a.write_stderr(line);
  } else {
    base::WriteFull(2, line);
  }
}

}  // namespace

std::vector<MenuItem> BuildTrayMenu(const std::optional<std::string>& ready_version) {
  std::vector<MenuItem> menu{{"open", "Open Quenlor"}};
  if (ready_version) menu.push_back({"update", "Restart to Update (" + *ready_version + ")"});
  menu.insert(menu.end(), {{},
                           {"start", "Start Agent"},
                           {"stop", "Stop Agent"},
                           {"restart", "Restart Agent"},
                           {},
                           {"config", "Open Config"},
                           {},
                           {"quit", "Quit"}});
  return menu;
}

void OnTrayMenu(const Actions& a, std::string_view id) {
  if (id == "open") {
    Call(a.show_main_window);
  } else if (id == "start") {
    Post(a, [a] { Call(a.start_agent); });
  } else if (id == "stop") {
    Post(a, [a] { Call(a.stop_agent); });
  } else if (id == "restart") {
    Post(a, [a] { Call(a.restart_agent); });
  } else if (id == "update") {
    Post(a, [a] {
      if (!a.install_update) return;
      if (auto st = a.install_update(); !st) WriteStderr(a, "[updates] " + st.error().message() + "\n");
    });
  } else if (id == "config") {
    Post(a, [a] {
      if (!a.config_dir || !a.open_path) return;
      if (auto dir = a.config_dir()) (void)a.open_path(base::JoinPath(*dir, "config.toml"));
    });
  } else if (id == "quit") {
    Post(a, [a] {
      Call(a.stop_agent);
      if (a.exit_app) a.exit_app(0);
    });
  }
}

void OnTrayIcon(const Actions& a, const IconEvent& e) {
  if (e.kind == IconEvent::Kind::kClick && e.button == IconEvent::Button::kLeft && e.state == IconEvent::State::kUp) {
    Call(a.show_main_window);
  }
}

}  // namespace quenlor::desktop::tray
