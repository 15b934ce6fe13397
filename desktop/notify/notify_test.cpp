#include "desktop/notify/notify.h"

#include <gtest/gtest.h>

#include <vector>

#include "desktop/testing/session.h"
#include "testsupport/scoped_env.h"

namespace quenlor::desktop::notify {
namespace {

// One test for the whole life of a session bus: GLib keeps the process's
// session bus connection once made, so the bus must not change under it.
TEST(Notifier, ShowsOnTheSessionsServerAndAnswersWhetherOneIsThere) {
  auto bus = testing::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().message();
  testsupport::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
  Notifier notifier;

  // No server yet.
  EXPECT_FALSE(notifier.IsPermissionGranted());
  EXPECT_EQ(notifier.RequestPermission(), kDenied);
  EXPECT_FALSE(notifier.Notify("Quenlor", "nobody listens"));

  auto server = testing::Mock::Start(**bus, "notification_daemon", "org.freedesktop.Notifications");
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE(notifier.IsPermissionGranted());
  EXPECT_EQ(notifier.RequestPermission(), kGranted);

  const struct {
    const char* title;
    const char* body;
    const char* arrives;  // the mock reads markup in the body
  } cases[] = {
      {"Build finished", "All 3 steps passed", "All 3 steps passed"},
      {"Übersetzung ✓", "a < b & <b>bold</b> <a href=\"x\">link</a>",
       "a &lt; b &amp; &lt;b&gt;bold&lt;/b&gt; &lt;a href=&quot;x&quot;&gt;link&lt;/a&gt;"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto st = notifier.Notify(c.title, c.body);
    ASSERT_TRUE(st) << st.error().message();
  }
  auto calls = (*server)->Calls("/org/freedesktop/Notifications");
  ASSERT_TRUE(calls) << calls.error().message();
  std::vector<testing::Mock::Call> shown;
  for (const auto& call : *calls) {
    if (call.method == "Notify") shown.push_back(call);
  }
  ASSERT_EQ(shown.size(), std::size(cases));
  for (size_t i = 0; i < shown.size(); i++) {
    SCOPED_TRACE(cases[i].title);
    ASSERT_GE(shown[i].text_args.size(), 5u);  // app, replaces, icon, summary, body, ...
    EXPECT_EQ(shown[i].text_args[0], "Quenlor");
    EXPECT_EQ(shown[i].text_args[3], cases[i].title);
    EXPECT_EQ(shown[i].text_args[4], cases[i].arrives);
  }

  // The server goes away.
  ASSERT_TRUE((*server)->Stop());
  EXPECT_FALSE(notifier.IsPermissionGranted());
  EXPECT_FALSE(notifier.Notify("Quenlor", "gone"));
}

}  // namespace
}  // namespace quenlor::desktop::notify
