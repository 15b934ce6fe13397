#include "desktop/notify/notify.h"

#include <libnotify/notify.h>

#include <cstring>

namespace quenlor::desktop::notify {
namespace {

bool ServerReadsMarkup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

bool ServerAnswers() {
  char* name = nullptr;
  const bool ok = notify_get_server_info(&name, nullptr, nullptr, nullptr);
  g_free(name);
  return ok;
}

}  // namespace

Notifier::Notifier(Options options) : options_(std::move(options)) {}

Notifier::~Notifier() {
  std::lock_guard lock(mu_);
  if (initted_) notify_uninit();
}

bool Notifier::InitLocked() {
  if (!initted_) initted_ = notify_init(options_.app_name.c_str());
  return initted_;
}

base::Status Notifier::Notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mu_);
  if (!InitLocked()) return base::Fail("notifications are not available");
  // The page's text is shown as it is, never read as markup (links, images).
  std::string shown = body;
  if (ServerReadsMarkup()) {
    char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    shown = escaped;
    g_free(escaped);
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), shown.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown_ok = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown_ok) {
    std::string why = error ? error->message : "no notification server answers";
    g_clear_error(&error);
    return base::Fail("show notification: " + why);
  }
  return base::Ok();
}

bool Notifier::IsPermissionGranted() {
  std::lock_guard lock(mu_);
  return InitLocked() && ServerAnswers();
}

std::string Notifier::RequestPermission() { return IsPermissionGranted() ? kGranted : kDenied; }

}  // namespace quenlor::desktop::notify
