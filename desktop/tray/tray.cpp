#include "desktop/tray/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstring>

#include "desktop/tray/icons.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"

namespace quenlor::desktop::tray {

struct Tray::Impl {
  TrayDeps deps;
  std::string icon_dir;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // the indicator's, owned by us as well
  std::unique_ptr<ThemeWatcher> watcher;

  ~Impl() {
    if (menu) {
      gtk_widget_destroy(menu);  // its rows point at this Impl: none may outlive it
      g_object_unref(menu);
    }
    if (indicator) g_object_unref(indicator);
  }
};

namespace {

constexpr const char* kItemId = "quenlor-tray-item";

const icons::Entry* IconFor(bool light) {
  const char* name = light ? "tray-black.png" : "tray-white.png";
  for (size_t i = 0; i < icons::kEntryCount; i++) {
    if (icons::kEntries[i].path && std::strcmp(icons::kEntries[i].path, name) == 0) return &icons::kEntries[i];
  }
  return nullptr;
}

// Decodes the image for the theme (so that a broken image is an error here,
// not a blank icon) and writes it where the tray host reads it. The two
// themes have two file names: a host reloads an icon when its name changes.
base::Result<std::string> IconFile(const std::string& dir, bool light) {
  const icons::Entry* icon = IconFor(light);
  if (!icon) return base::Fail("the tray icon image is missing from the program");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  bool ok = loader && gdk_pixbuf_loader_write(loader, icon->data, icon->size, &error) &&
            gdk_pixbuf_loader_close(loader, &error) && gdk_pixbuf_loader_get_pixbuf(loader);
  std::string why = error ? error->message : "no image";
  g_clear_error(&error);
  if (loader) {
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  if (!ok) return base::Fail("decode the tray icon: " + why);
  const std::string path = base::JoinPath(dir, light ? "quenlor-tray-light.png" : "quenlor-tray-dark.png");
  if (auto st = base::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(icon->data), icon->size), 0600);
      !st) {
    return base::Fail(st.error().Wrap("write the tray icon"));
  }
  return path;
}

void OnItem(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
  if (id) OnTrayMenu(impl->deps.actions, id);
}

GtkWidget* BuildMenu(Tray::Impl* impl, GtkWidget** open_item) {
  const auto status = impl->deps.actions.update_status ? impl->deps.actions.update_status() : std::nullopt;
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const auto& row : BuildTrayMenu(status)) {
    GtkWidget* item;
    if (row.separator()) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(row.label.c_str());
      g_object_set_data_full(G_OBJECT(item), kItemId, g_strdup(row.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(OnItem), impl);
      if (row.id == "open") *open_item = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  return menu;
}

void SetMenu(Tray::Impl* impl) {
  GtkWidget* open = nullptr;
  GtkWidget* menu = BuildMenu(impl, &open);
  // The indicator checks its old activation target against the new menu.
  app_indicator_set_secondary_activate_target(impl->indicator, nullptr);
  app_indicator_set_menu(impl->indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(impl->indicator, open);
  if (impl->menu) {
    gtk_widget_destroy(impl->menu);
    g_object_unref(impl->menu);
  }
  impl->menu = menu;
}

}  // namespace

base::Result<std::unique_ptr<Tray>> Tray::Create(TrayDeps deps) {
  if (!deps.run_on_main) return base::Fail("the tray needs the main loop's run_on_main");
  auto impl = std::make_shared<Impl>();
  impl->deps = std::move(deps);
  impl->icon_dir = impl->deps.icon_dir;
  if (impl->icon_dir.empty()) {
    auto runtime = base::PrivateRuntimeDir();
    if (!runtime) return base::Fail(runtime.error().Wrap("create the tray"));
    impl->icon_dir = base::JoinPath(*runtime, "tray");
  }
  if (auto st = base::MkdirAll(impl->icon_dir, 0700); !st) return base::Fail(st.error().Wrap("create the tray"));

  const bool light = impl->deps.light_theme ? impl->deps.light_theme() : false;
  auto icon = IconFile(impl->icon_dir, light);
  if (!icon) return base::Fail(icon.error());

  impl->indicator = app_indicator_new(kTrayId, icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator) return base::Fail("create the tray indicator");
  app_indicator_set_title(impl->indicator, kTooltip);
  SetMenu(impl.get());
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);

  std::weak_ptr<Impl> weak = impl;
  const std::string dir = impl->icon_dir;
  auto light_theme = impl->deps.light_theme;
  auto run_on_main = impl->deps.run_on_main;
  impl->watcher = std::make_unique<ThemeWatcher>(ThemeWatcher::Options{
      .read = light_theme ? light_theme : [] { return false; },
      .start = light,
      .on_change =
          [weak, dir, run_on_main](bool now) {
            auto path = IconFile(dir, now);
            if (!path) return;
            run_on_main([weak, path = *path] {
              if (auto impl = weak.lock()) app_indicator_set_icon_full(impl->indicator, path.c_str(), kTooltip);
            });
          },
      .interval = impl->deps.theme_interval,
      .on_exception = impl->deps.on_exception,
  });
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::~Tray() {
  if (impl_ && impl_->watcher) impl_->watcher->Stop();
}

void Tray::Refresh() {
  std::weak_ptr<Impl> weak = impl_;
  impl_->deps.run_on_main([weak] {
    if (auto impl = weak.lock()) SetMenu(impl.get());
  });
}

std::string Tray::Id() const {
  const char* id = app_indicator_get_id(impl_->indicator);
  return id ? id : "";
}

std::string Tray::Title() const {
  const char* title = app_indicator_get_title(impl_->indicator);
  return title ? title : "";
}

std::string Tray::IconPath() const {
  const char* icon = app_indicator_get_icon(impl_->indicator);
  return icon ? icon : "";
}

std::vector<MenuItem> Tray::ShownMenu() const {
  std::vector<MenuItem> rows;
  GtkMenu* menu = app_indicator_get_menu(impl_->indicator);
  if (!menu) return rows;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* w = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      rows.push_back({});
      continue;
    }
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kItemId));
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    rows.push_back({id ? id : "", label ? label : ""});
  }
  g_list_free(children);
  return rows;
}

bool Tray::Activate(std::string_view id) const {
  GtkMenu* menu = app_indicator_get_menu(impl_->indicator);
  if (!menu) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) {
    const char* item = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), kItemId));
    if (item && id == item) found = GTK_WIDGET(c->data);
  }
  g_list_free(children);
  if (found) gtk_menu_item_activate(GTK_MENU_ITEM(found));
  return found != nullptr;
}

void Tray::SecondaryActivate() const {
  if (GtkWidget* target = app_indicator_get_secondary_activate_target(impl_->indicator)) {
    gtk_widget_activate(target);
  }
}

}  // namespace quenlor::desktop::tray
