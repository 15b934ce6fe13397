// The shell's own plugin commands, after the access rules let them through:
// event subscriptions, the window theme, the pop-up menu, the folder picker
// and the message dialog, the opener and the app's version. Dialogs never
// block the loop: each answers from its response callback.
#include "desktop/shell/shell_impl.h"

namespace quenlor::desktop::shell {
namespace {

std::string Text(const nlohmann::json& args, const char* key, std::string fallback = "") {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<uint64_t> Id(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

base::Error MissingArgument(const std::string& command, const char* key) {
  return base::Error("command " + command + " missing required key " + key);
}

// Menu items as the page gives them: {id, text, enabled}; enabled defaults to true.
base::Result<nlohmann::json> MenuItems(const std::string& command, const nlohmann::json& args) {
  auto it = args.find("items");
  if (it == args.end()) return nlohmann::json::array();
  if (!it->is_array()) return base::Fail("invalid args `items` for command `" + command + "`: expected an array");
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : *it) {
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) {
      return base::Fail("invalid args `items` for command `" + command + "`: every item needs an id");
    }
    out.push_back({{"id", item["id"]}, {"text", Text(item, "text")}, {"enabled", item.value("enabled", true)}});
  }
  return out;
}

struct MenuChoice {
  Shell::Impl* shell;
  std::string window;
  uint64_t rid;
  std::string id;
};

void OnMenuItem(GtkMenuItem*, gpointer p) {
  auto* c = static_cast<MenuChoice*>(p);
  if (Window* w = c->shell->Find(c->window)) {
    c->shell->EmitOn(*w, "menu://action", {{"menu", c->rid}, {"id", c->id}});
  }
}

struct DialogAnswer {
  Responder responder;
  GtkFileChooserNative* chooser = nullptr;
};

void OnFolderChosen(GtkNativeDialog* dialog, gint response, gpointer p) {
  std::unique_ptr<DialogAnswer> a(static_cast<DialogAnswer*>(p));
  if (response == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    a->responder.Ok(path ? nlohmann::json(path) : nlohmann::json());
    g_free(path);
  } else {
    a->responder.Ok(nullptr);
  }
  g_object_unref(a->chooser);
}

void OnMessageAnswered(GtkDialog* dialog, gint response, gpointer p) {
  std::unique_ptr<DialogAnswer> a(static_cast<DialogAnswer*>(p));
  a->responder.Ok(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

base::Status Shell::Impl::OpenUrl(const std::string& url, const nlohmann::json& scopes) {
  if (!deps.opener_check) return base::Fail("Not allowed to open url " + url);
  if (auto st = deps.opener_check(url, scopes); !st) return st;
  if (deps.open_uri) return deps.open_uri(url);
  return OpenWithDefaultApp(url);
}

base::Status OpenWithDefaultApp(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "no application opens it";
    if (err) g_error_free(err);
    return base::Fail("open " + uri + ": " + msg);
  }
  return base::Ok();
}

base::Status OpenFileWithDefaultApp(const std::string& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    std::string msg = err ? err->message : "not an absolute path";
    if (err) g_error_free(err);
    return base::Fail("open " + path + ": " + msg);
  }
  auto st = OpenWithDefaultApp(uri);
  g_free(uri);
  return st;
}

void Shell::Impl::ServePlugin(Window& w, const std::string& name, const nlohmann::json& args,
                              const nlohmann::json& scopes, Responder r) {
  const std::string command = "plugin:" + name;
  if (name == "event|listen") {
    const std::string event = Text(args, "event");
    if (event.empty()) return r.Err(MissingArgument(command, "event").message());
    const uint64_t id = next_id++;
    w.listeners[event].insert(id);
    return r.Ok(id);
  }
  if (name == "event|unlisten") {
    const std::string event = Text(args, "event");
    auto id = Id(args, "eventId");
    if (!id) return r.Err(MissingArgument(command, "eventId").message());
    if (auto it = w.listeners.find(event); it != w.listeners.end()) it->second.erase(*id);
    return r.Ok(nullptr);
  }
  if (name == "event|emit" || name == "event|emit_to") {
    const std::string event = Text(args, "event");
    if (event.empty()) return r.Err(MissingArgument(command, "event").message());
    const nlohmann::json payload = args.value("payload", nlohmann::json());
    const std::string target = name == "event|emit_to" ? Text(args, "target") : "";
    for (auto& [label, other] : windows) {
      if (target.empty() || label == target) EmitOn(*other, event, payload);
    }
    return r.Ok(nullptr);
  }
  if (name == "window|set_theme") {
    // GTK keeps the dark preference per screen: the window's screen follows
    // the page, and "system" (or null) gives back what the screen had.
    const std::string theme = Text(args, "value", "system");
    GdkScreen* screen = gtk_widget_get_screen(w.window);
    GtkSettings* settings = gtk_settings_get_for_screen(screen);
    if (!system_dark.contains(screen)) {
      gboolean dark = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
      system_dark[screen] = dark;
    }
    gboolean dark = theme == "dark" ? TRUE : theme == "light" ? FALSE : system_dark[screen];
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    return r.Ok(nullptr);
  }
  if (name == "menu|new" || name == "menu|append") {
    auto items = MenuItems(command, args);
    if (!items) return r.Err(items.error().message());
    if (name == "menu|new") {
      const uint64_t rid = next_id++;
      menus[rid] = Menu{w.label, std::move(*items)};
      return r.Ok(rid);
    }
    auto rid = Id(args, "rid");
    if (!rid || !menus.contains(*rid)) return r.Err("no menu " + (rid ? std::to_string(*rid) : std::string("given")));
    for (auto& item : *items) menus[*rid].items.push_back(std::move(item));
    return r.Ok(nullptr);
  }
  if (name == "menu|popup") {
    auto rid = Id(args, "rid");
    if (!rid || !menus.contains(*rid)) return r.Err("no menu " + (rid ? std::to_string(*rid) : std::string("given")));
    GdkWindow* over = gtk_widget_get_window(w.window);
    if (!over || !gtk_widget_get_visible(w.window)) return r.Err("the window " + w.label + " is not shown");
    // A bridge message is no input event, so the menu is placed at the
    // pointer's position over the window rather than at a trigger event.
    GdkRectangle at{0, 0, 1, 1};
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(over)));
    if (pointer) gdk_window_get_device_position(over, pointer, &at.x, &at.y, nullptr);
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : menus[*rid].items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item["text"].get<std::string>().c_str());
      gtk_widget_set_sensitive(mi, item["enabled"].get<bool>());
      g_signal_connect_data(
          mi, "activate", G_CALLBACK(OnMenuItem), new MenuChoice{this, w.label, *rid, item["id"].get<std::string>()},
          [](gpointer p, GClosure*) { delete static_cast<MenuChoice*>(p); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), w.window, nullptr);
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                       // Destroyed after the chosen item's activate has run.
                       g_idle_add(
                           [](gpointer p) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(p));
                             return G_SOURCE_REMOVE;
                           },
                           m);
                     }),
                     nullptr);
    gtk_menu_popup_at_rect(GTK_MENU(menu), over, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    return r.Ok(nullptr);
  }
  if (name == "dialog|open") {
    if (!args.value("directory", false)) return r.Err("only folders can be picked");
    auto* a = new DialogAnswer{std::move(r)};
    a->chooser = gtk_file_chooser_native_new(Text(args, "title", "Choose a folder").c_str(), GTK_WINDOW(w.window),
                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    if (auto start = Text(args, "defaultPath"); !start.empty()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(a->chooser), start.c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(a->chooser), TRUE);
    g_signal_connect(a->chooser, "response", G_CALLBACK(OnFolderChosen), a);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(a->chooser));
    return;
  }
  if (name == "dialog|message") {
    const std::string kind = Text(args, "kind", "info");
    const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                : kind == "error" ? GTK_MESSAGE_ERROR
                                                  : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w.window), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_NONE, "%s", Text(args, "message").c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), Text(args, "title", "Quenlor").c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), Text(args, "cancelLabel", "Cancel").c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), Text(args, "okLabel", "OK").c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(OnMessageAnswered), new DialogAnswer{std::move(r)});
    gtk_widget_show(dialog);
    return;
  }
  if (name == "opener|open_url") {
    const std::string url = Text(args, "url");
    if (url.empty()) return r.Err(MissingArgument(command, "url").message());
    if (auto st = OpenUrl(url, scopes); !st) return r.Err(st.error().message());
    return r.Ok(nullptr);
  }
  if (name == "app|version") return r.Ok(opts.version);
  if (name == "app|identifier") return r.Ok(opts.app_id);
  const std::string notification = "notification|";
  if (name.compare(0, notification.size(), notification) == 0 && deps.notification) {
    return deps.notification(name.substr(notification.size()), args, std::move(r));
  }
  r.Err("Command " + command + " not found");
}

}  // namespace quenlor::desktop::shell
