// The anchor of the desktop benchmark's start-up figures: one bare WebKitGTK
// window showing the application's embedded page through a custom scheme,
// with nothing else around it (no bridge, no supervisor, no tray). Runs until
// it is terminated.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "desktop/context/asset_request.h"
#include "desktop/page/page.h"
#include "pkg/base/log.h"

namespace {

using namespace quenlor::desktop;

const context::AssetTable& Assets() {
  static const context::AssetTable table = page::EmbeddedAssets();
  return table;
}

void Answer(WebKitURISchemeRequest* request, gpointer) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string path = raw && *raw ? raw : "/";
  auto asset = context::AnswerAssetRequest(Assets(), path, quenlor::base::Logger());
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()), asset->mime.c_str());
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, "quenlor", Answer, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), "quenlor");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Quenlor");
  gtk_window_set_default_size(GTK_WINDOW(win), 440, 560);
  GtkWidget* view = webkit_web_view_new_with_context(web);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quenlor://localhost/index.html");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
