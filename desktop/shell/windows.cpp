#include "desktop/shell/windows.h"

#include <glib.h>

#include <array>
#include <utility>

#include "pkg/base/platform.h"

namespace quenlor::desktop::shell {
namespace {

constexpr std::array<std::pair<const char*, const char*>, 6> kPanes = {{
    {"files", "Files"},
    {"terminal", "Terminal"},
    {"git", "Git"},
    {"preview", "Preview"},
    {"tasks", "Tasks"},
    {"ports", "Ports & Sites"},
}};

base::Status SpawnAsync(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* err = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the program itself.
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return base::Fail(msg);
  }
  return base::Ok();
}

}  // namespace

WindowSpec MainWindowSpec() {
  WindowSpec w;
  w.label = kMainLabel;
  w.page = "index.html";
  w.title = "Quenlor";
  w.width = 440;
  w.height = 620;
  w.visible = false;
  return w;
}

WindowSpec TrayWindowSpec() {
  WindowSpec w;
  w.label = kTrayLabel;
  w.page = "tray/index.html";
  w.title = "Quenlor";
  w.width = 400;
  w.height = 600;
  w.resizable = false;
  w.decorated = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.visible = false;
  return w;
}

std::optional<WindowSpec> PaneWindowSpec(const std::string& pane) {
  for (const auto& [id, title] : kPanes) {
    if (pane != id) continue;
    WindowSpec w;
    w.label = std::string(kPanePrefix) + id;
    w.page = std::string("index.html?pane=") + id;
    w.title = std::string("Quenlor \u2014 ") + title;
    w.width = 900;
    w.height = 680;
    w.min_width = 420;
    w.min_height = 320;
    return w;
  }
  return std::nullopt;
}

Windows::Windows(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.launch) deps_.launch = SpawnAsync;
}

void Windows::ShowMainWindow() {
  if (!deps_.shell->HasWindow(kMainLabel)) return;
  (void)deps_.shell->Show(kMainLabel);
  (void)deps_.shell->Focus(kMainLabel);
}

void Windows::ShowMainView(std::optional<std::string> view, std::optional<std::string> anchor) {
  ShowMainWindow();
  if (!view && !anchor) return;
  if (!deps_.shell->HasWindow(kMainLabel)) return;
  nlohmann::json payload = {{"view", view ? nlohmann::json(*view) : nlohmann::json()},
                            {"anchor", anchor ? nlohmann::json(*anchor) : nlohmann::json()}};
  deps_.shell->Emit("desktop://open-view", payload);
}

void Windows::HideTrayWindow() {
  if (deps_.shell->HasWindow(kTrayLabel)) (void)deps_.shell->Hide(kTrayLabel);
}

void Windows::ShowTrayWindow() {
  if (!deps_.shell->HasWindow(kTrayLabel)) {
    if (!deps_.shell->CreateWindow(TrayWindowSpec())) return;
  }
  (void)deps_.shell->Center(kTrayLabel);
  (void)deps_.shell->Show(kTrayLabel);
  (void)deps_.shell->Focus(kTrayLabel);
}

void Windows::OnTrayBlur() {
  if (deps_.is_paired && deps_.is_paired()) HideTrayWindow();
}

void Windows::OnWindowEvent(WindowEvent& ev) {
  const bool kept = ev.label == kMainLabel || ev.label == kTrayLabel;
  switch (ev.kind) {
    case WindowEvent::Kind::kCloseRequested:
      if (kept) {
        ev.prevent_close = true;
        (void)deps_.shell->Hide(ev.label);
      }
      break;
    case WindowEvent::Kind::kFocusChanged:
      if (ev.label == kMainLabel) {
        if (deps_.record_main_focus) deps_.record_main_focus(ev.focused);
      } else if (ev.label == kTrayLabel && !ev.focused) {
        OnTrayBlur();
      }
      break;
    case WindowEvent::Kind::kDestroyed:
      break;
  }
}

void Windows::OnSecondInstance() { ShowMainWindow(); }

base::Status Windows::OpenMainWindow(std::optional<std::string> view, std::optional<std::string> anchor) {
  HideTrayWindow();
  ShowMainView(std::move(view), std::move(anchor));
  return base::Ok();
}

base::Status Windows::OpenPaneWindow(const std::string& pane) {
  auto spec = PaneWindowSpec(pane);
  if (!spec) return base::Fail(pane + " can't be opened in its own window");
  if (deps_.shell->HasWindow(spec->label)) {
    (void)deps_.shell->Unminimize(spec->label);
    return deps_.shell->Focus(spec->label);
  }
  return deps_.shell->CreateWindow(*spec);
}

base::Status Windows::AppThemeSet(const std::string& theme) {
  auto current = deps_.load_theme ? deps_.load_theme() : base::Result<std::string>(theme);
  if (!current) return base::Fail(current.error());
  if (*current != theme && deps_.save_theme) {
    if (auto st = deps_.save_theme(theme); !st) return st;
  }
  deps_.shell->Emit("app://theme", theme);
  return base::Ok();
}

nlohmann::json Windows::DesktopHostInfo() const {
  return {{"version", deps_.version}, {"identifier", deps_.identifier}, {"os", base::kOS}, {"isolated", true}};
}

base::Status Windows::OpenPrivacySettings(const std::string& pane) {
  if (pane != "microphone") return base::Ok();
  // The desktop's own settings program, when it has one; a desktop without
  // it has no page to open, which is not an error.
  gchar* found = g_find_program_in_path("gnome-control-center");
  if (!found) return base::Ok();
  g_free(found);
  if (auto st = deps_.launch({"gnome-control-center", "privacy"}); !st) {
    return base::Fail("Couldn't open Settings: " + st.error().message());
  }
  return base::Ok();
}

}  // namespace quenlor::desktop::shell
