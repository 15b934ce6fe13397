// The application, its single instance, the main-thread queue and the windows.
#include "desktop/shell/shell.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop/shell/shell_impl.h"

namespace quenlor::desktop::shell {
namespace {

base::Error NotRunning() { return base::Error("the window shell is not running"); }
base::Error NoWindow(const std::string& label) { return base::Error("window " + label + " not found"); }

// A window operation on the main thread, waited for from elsewhere.
base::Status OnWindow(Shell::Impl& s, const std::string& label, std::function<void(Window&)> op) {
  auto r = s.queue->Call<base::Status>([&s, label, op = std::move(op)]() -> base::Status {
    Window* w = s.Find(label);
    if (!w) return base::Fail(NoWindow(label));
    op(*w);
    return base::Ok();
  });
  if (!r) return base::Fail(NotRunning());
  return *r;
}

}  // namespace

// --- Responder ---------------------------------------------------------------

PendingReply::~PendingReply() {
  g_weak_ref_clear(&view);
  if (reply) webkit_script_message_reply_unref(reply);
  if (context) g_object_unref(context);
  if (request) g_object_unref(request);
}

void Responder::State::Send(bool ok, const nlohmann::ordered_json& value) {
  if (answered.exchange(true)) return;
  nlohmann::ordered_json envelope = {{"ok", ok}, {ok ? "value" : "error", value}};
  Deliver(envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false);
}

void Responder::State::SendBytes(std::string bytes) {
  if (answered.exchange(true)) return;
  if (reply->request) return Deliver(std::move(bytes), true);
  // A message's reply is text: the bytes go in base64, which the bridge
  // turns back into an ArrayBuffer.
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text = std::string("{\"ok\":true,\"bytes\":\"") + b64 + "\"}";
  g_free(b64);
  Deliver(std::move(text), false);
}

void Responder::State::Deliver(std::string text, bool raw) {
  auto send = [reply = reply, text = std::move(text), raw]() mutable {
    if (reply->request) {
      if (raw) return AnswerRequestWithBytes(reply->request, std::move(text));
      return AnswerRequestWithText(reply->request, text);
    }
    auto* view = static_cast<GObject*>(g_weak_ref_get(&reply->view));
    if (!view) return;
    JSCValue* v = jsc_value_new_string(reply->context, text.c_str());
    webkit_script_message_reply_return_value(reply->reply, v);
    g_object_unref(v);
    g_object_unref(view);
  };
  if (queue->OnMain()) {
    send();
  } else if (!queue->Post(std::move(send))) {
    // The loop has ended: the page is going with the process. Releasing
    // WebKit's objects off the main thread is not allowed, so they stay,
    // held where the process can still reach them until it ends.
    static std::mutex kept_mu;
    static auto* kept = new std::vector<std::shared_ptr<PendingReply>>();
    std::lock_guard lock(kept_mu);
    kept->push_back(reply);
  }
}

Responder::State::~State() {
  if (!answered.load()) Send(false, fallback);
}

Responder::~Responder() = default;
void Responder::Ok(const nlohmann::ordered_json& value) {
  if (state_) state_->Send(true, value);
}
void Responder::OkBytes(std::string bytes) {
  if (state_) state_->SendBytes(std::move(bytes));
}
void Responder::Err(const std::string& sentence) {
  if (state_) state_->Send(false, sentence);
}
void Responder::Answer(const base::Result<nlohmann::json>& r) {
  if (r) {
    Ok(*r);
  } else {
    Err(r.error().message());
  }
}
bool Responder::answered() const { return !state_ || state_->answered.load(); }

// --- Windows -----------------------------------------------------------------

Window* Shell::Impl::Find(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

namespace {

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* w = static_cast<Window*>(p);
  WindowEvent ev{w->label, WindowEvent::Kind::kCloseRequested};
  if (w->shell->deps.on_window_event) w->shell->deps.on_window_event(ev);
  return ev.prevent_close ? TRUE : FALSE;
}

void OnActive(GObject* obj, GParamSpec*, gpointer p) {
  auto* w = static_cast<Window*>(p);
  WindowEvent ev{w->label, WindowEvent::Kind::kFocusChanged};
  ev.focused = gtk_window_is_active(GTK_WINDOW(obj));
  if (w->shell->deps.on_window_event) w->shell->deps.on_window_event(ev);
}

void OnDestroy(GtkWidget*, gpointer p) {
  auto* w = static_cast<Window*>(p);
  Shell::Impl* s = w->shell;
  std::string label = w->label;
  for (auto it = s->menus.begin(); it != s->menus.end();) {
    it = it->second.window == label ? s->menus.erase(it) : std::next(it);
  }
  auto owned = std::move(s->windows[label]);
  s->windows.erase(label);
  s->pages.Gone(label);                         // its channels fail from here on
  s->byte_flow->Release(owned->pending_bytes);  // its page will not run them
  WindowEvent ev{label, WindowEvent::Kind::kDestroyed};
  if (s->deps.on_window_event) s->deps.on_window_event(ev);
  // The view and its content manager may outlive the window a moment.
  g_signal_handlers_disconnect_by_data(owned->view, owned.get());
  g_signal_handlers_disconnect_by_data(owned->content, owned.get());
  g_object_unref(owned->content);
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  // A new document has none of the old one's listeners nor byte calls.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<Window*>(p);
  w->listeners.clear();
  w->bytes_held.clear();
  w->shell->pages.NewPage(w->label);  // the old page's channels fail from here on
  // What was on its way to the old page must not reach the new one (whose
  // channels have the same ids).
  w->pending.clear();
  w->shell->byte_flow->Release(std::exchange(w->pending_bytes, 0));
}

bool IsWebAddress(const char* uri) {
  return uri && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"));
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
  auto* w = static_cast<Window*>(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsOwnOrigin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the app's windows; a link to the web (or a
  // page asking for a new window on it) goes to the system's browser, as
  // the opener would open it.
  webkit_policy_decision_ignore(decision);
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (IsWebAddress(uri) && (clicked || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    Shell::Impl* s = w->shell;
    auto scopes = s->deps.check ? s->deps.check("plugin:opener|open_url", w->label, true) : nlohmann::json();
    if (scopes) (void)s->OpenUrl(uri, *scopes);
  }
  return TRUE;
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void OnScriptDialogAnswered(GtkDialog* dialog, gint response, gpointer p) {
  auto* script = static_cast<WebKitScriptDialog*>(p);
  if (webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(script, response == GTK_RESPONSE_OK);
  }
  webkit_script_dialog_close(script);
  webkit_script_dialog_unref(script);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The page's alert and confirm boxes as the desktop's own message dialogs,
// answered from their response, so the loop runs on while they are up.
gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* script, gpointer p) {
  auto* w = static_cast<Window*>(p);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_DESTROY_WITH_PARENT,
                             type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                             type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                             webkit_script_dialog_get_message(script));
  gtk_window_set_title(GTK_WINDOW(dialog), "Quenlor");
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(OnScriptDialogAnswered), webkit_script_dialog_ref(script));
  gtk_widget_show(dialog);
  return TRUE;
}

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
  auto* w = static_cast<Window*>(p);
  w->shell->OnMessage(*w, value, reply);
  return TRUE;
}

}  // namespace

base::Status Shell::Impl::Create(const WindowSpec& spec) {
  if (!started) return base::Fail(NotRunning());
  if (spec.label.empty()) return base::Fail("a window needs a label");
  if (Find(spec.label)) return base::Fail("a window labelled " + spec.label + " already exists");
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = spec.label;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, spec.title.c_str());
  if (icon) gtk_window_set_icon(gw, icon);
  gtk_window_set_default_size(gw, spec.width, spec.height);
  gtk_window_set_resizable(gw, spec.resizable);
  gtk_window_set_decorated(gw, spec.decorated);
  gtk_window_set_keep_above(gw, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry g{};
    g.min_width = spec.min_width;
    g.min_height = spec.min_height;
    gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
  }

  w->content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(BridgeScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "quenlor", nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::quenlor", G_CALLBACK(OnScriptMessage), w.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, opts.developer_extras);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", w->content,
                                         "settings", settings, nullptr));
  g_object_unref(settings);
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.width, spec.height);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(OnDecidePolicy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(OnCreate), w.get());
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(OnScriptDialog), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(OnLoadChanged), w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(OnDelete), w.get());
  g_signal_connect(w->window, "notify::is-active", G_CALLBACK(OnActive), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(OnDestroy), w.get());
  gtk_application_add_window(app, gw);

  std::string page = spec.page;
  if (!page.empty() && page[0] == '/') page.erase(0, 1);
  webkit_web_view_load_uri(w->view, (std::string(kOrigin) + "/" + page).c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  Window* raw = w.get();
  pages.NewPage(spec.label);
  windows[spec.label] = std::move(w);
  if (spec.visible) gtk_window_present(GTK_WINDOW(raw->window));
  return base::Ok();
}

// --- The application ---------------------------------------------------------

namespace {

// The pixbuf of the configured icon, or null (no icon, or bytes that don't
// match its size).
GdkPixbuf* IconPixbuf(const std::optional<WindowIcon>& icon) {
  if (!icon || icon->width < 1 || icon->height < 1 ||
      icon->rgba.size() != static_cast<size_t>(icon->width) * static_cast<size_t>(icon->height) * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

void OnStartup(GApplication*, gpointer p) {
  auto* s = static_cast<Shell::Impl*>(p);
  s->primary = true;
  s->started = true;
  s->SetUpWebContext();
  // Every window Create makes carries the icon; dialogs, made elsewhere,
  // take it as the default icon.
  s->icon = IconPixbuf(s->opts.icon);
  if (s->opts.icon && !s->icon) std::fprintf(stderr, "the window icon's bytes don't match its size\n");
  if (s->icon) gtk_window_set_default_icon(s->icon);
  // The application lives while the loop runs, with or without windows.
  g_application_hold(G_APPLICATION(s->app));
  for (const auto& spec : s->opts.windows) {
    if (auto st = s->Create(spec); !st) {
      std::fprintf(stderr, "creating the window %s failed: %s\n", spec.label.c_str(), st.error().message().c_str());
    }
  }
}

int OnCommandLine(GApplication*, GApplicationCommandLine* cl, gpointer p) {
  auto* s = static_cast<Shell::Impl*>(p);
  if (!g_application_command_line_get_is_remote(cl)) {
    if (!s->set_up) {
      s->set_up = true;
      if (s->deps.setup) {
        if (auto st = s->deps.setup(); !st) {
          std::fprintf(stderr, "setting up the application failed: %s\n", st.error().message().c_str());
          s->exit_status = 101;
          g_application_quit(G_APPLICATION(s->app));
        }
      }
    }
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const char* cwd = g_application_command_line_get_cwd(cl);
  if (s->deps.on_second_instance) s->deps.on_second_instance(std::move(args), cwd ? cwd : "");
  return 0;
}

// Gives the application's bus name back before this process is replaced, so
// that the new process owns it and does not hand over to the old one.
void ReleaseName(Shell::Impl& s) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(s.app));
  if (!bus) return;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", s.opts.app_id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

void OnShutdown(GApplication*, gpointer p) {
  auto* s = static_cast<Shell::Impl*>(p);
  // Before the queue closes, so that what the quitting hook stops never sees
  // the windows gone as the user's absence.
  if (s->deps.on_quitting) s->deps.on_quitting();
  // Closed first: a worker that waits on a window call gets its answer (the
  // shell is not running) even while the exit hook waits for that worker.
  s->queue->Close();
  s->byte_flow->Close();
  if (s->deps.on_exit) s->deps.on_exit();
  s->started = false;
  std::vector<GtkWidget*> all;
  for (auto& [label, w] : s->windows) all.push_back(w->window);
  for (GtkWidget* w : all) gtk_widget_destroy(w);
  if (s->restart) ReleaseName(*s);
}

}  // namespace

Shell::Shell(Options opts, Deps deps) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->opts = std::move(opts);
  impl_->deps = std::move(deps);
}

Shell::~Shell() {
  impl_->queue->Close();
  impl_->byte_flow->Close();
  if (impl_->web) g_object_unref(impl_->web);
  if (impl_->icon) g_object_unref(impl_->icon);
  if (impl_->app) g_object_unref(impl_->app);
}

int Shell::Run(int argc, char** argv) {
  Impl& s = *impl_;
  s.argv.assign(argv, argv + argc);
  s.app = gtk_application_new(s.opts.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(s.app, "startup", G_CALLBACK(OnStartup), &s);
  g_signal_connect(s.app, "command-line", G_CALLBACK(OnCommandLine), &s);
  g_signal_connect(s.app, "shutdown", G_CALLBACK(OnShutdown), &s);
  // GApplication reads no option of ours: only the program name goes in.
  char* only_name[] = {argv[0], nullptr};
  int rc = g_application_run(G_APPLICATION(s.app), 1, only_name);
  if (!s.primary) return rc;
  if (s.restart) {
    std::vector<char*> args;
    for (auto& a : s.argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string program = s.restart_program.empty() ? "/proc/self/exe" : s.restart_program;
    execv(program.c_str(), args.data());
    std::fprintf(stderr, "restarting the application failed: %s\n", std::strerror(errno));
    return 1;
  }
  return s.exit_status;
}

void Shell::Exit(int status) {
  Impl* s = impl_.get();
  s->queue->Post([s, status] {
    s->exit_status = status;
    if (s->app) g_application_quit(G_APPLICATION(s->app));
  });
}

void Shell::Restart() {
  Impl* s = impl_.get();
  s->queue->Post([s] {
    s->restart = true;
    s->exit_status = 0;
    if (s->app) g_application_quit(G_APPLICATION(s->app));
  });
}

bool Shell::RestartInto(const std::string& program) {
  Impl* s = impl_.get();
  return s->queue->Post([s, program] {
    s->restart = true;
    s->restart_program = program;
    s->exit_status = 0;
    if (s->app) g_application_quit(G_APPLICATION(s->app));
  });
}

bool Shell::RunOnMain(std::function<void()> fn) { return impl_->queue->Post(std::move(fn)); }
bool Shell::OnMainThread() const { return impl_->queue->OnMain(); }

base::Status Shell::CreateWindow(const WindowSpec& spec) {
  Impl* s = impl_.get();
  auto r = s->queue->Call<base::Status>([s, spec] { return s->Create(spec); });
  if (!r) return base::Fail(NotRunning());
  return *r;
}

bool Shell::HasWindow(const std::string& label) {
  Impl* s = impl_.get();
  return s->queue->Call<bool>([s, label] { return s->Find(label) != nullptr; }).value_or(false);
}

bool Shell::IsVisible(const std::string& label) {
  Impl* s = impl_.get();
  return s->queue
      ->Call<bool>([s, label] {
        Window* w = s->Find(label);
        return w && gtk_widget_get_visible(w->window);
      })
      .value_or(false);
}

bool Shell::IsFocused(const std::string& label) {
  Impl* s = impl_.get();
  return s->queue
      ->Call<bool>([s, label] {
        Window* w = s->Find(label);
        return w && gtk_widget_get_visible(w->window) && gtk_window_is_active(GTK_WINDOW(w->window));
      })
      .value_or(false);
}

base::Status Shell::Show(const std::string& label) {
  return OnWindow(*impl_, label, [](Window& w) { gtk_widget_show(w.window); });
}
base::Status Shell::Hide(const std::string& label) {
  return OnWindow(*impl_, label, [](Window& w) { gtk_widget_hide(w.window); });
}
base::Status Shell::Focus(const std::string& label) {
  return OnWindow(*impl_, label, [](Window& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}
base::Status Shell::Unminimize(const std::string& label) {
  return OnWindow(*impl_, label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
base::Status Shell::RequestClose(const std::string& label) {
  return OnWindow(*impl_, label, [](Window& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}

base::Status Shell::Center(const std::string& label) {
  return OnWindow(*impl_, label, [](Window& w) {
    GtkWindow* gw = GTK_WINDOW(w.window);
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    GdkMonitor* monitor =
        gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    gtk_window_move(gw, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  });
}

std::vector<std::string> Shell::Labels() {
  Impl* s = impl_.get();
  return s->queue
      ->Call<std::vector<std::string>>([s] {
        std::vector<std::string> out;
        for (auto& [label, w] : s->windows) out.push_back(label);
        return out;
      })
      .value_or(std::vector<std::string>{});
}

}  // namespace quenlor::desktop::shell
