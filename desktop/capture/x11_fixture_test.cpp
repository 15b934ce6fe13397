// The test display's window manager and client windows themselves: openbox
// takes the display and manages x11_window's window, and the window obeys
// its input lines.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "desktop/testing/session.h"
#include "testsupport/x11_window.h"

namespace quenlor::desktop::capture {
namespace {

using testsupport::X11Window;

// The root's _NET_CLIENT_LIST as the window manager keeps it.
std::vector<uint32_t> ClientList(const std::string& display) {
  std::vector<uint32_t> out;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const char* name = "_NET_CLIENT_LIST";
  auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, s->root, a->atom, XCB_ATOM_WINDOW, 0, 1024), nullptr);
  if (p) {
    auto* v = static_cast<uint32_t*>(xcb_get_property_value(p));
    out.assign(v, v + xcb_get_property_value_length(p) / 4);
  }
  free(p);
  free(a);
  xcb_disconnect(c);
  return out;
}

TEST(X11Fixture, OpenboxManagesTheWindowAndItFollowsItsInput) {
  auto display = testing::Display::Start();
  ASSERT_TRUE(display) << display.error().message();
  auto wm = testing::WindowManager::Start((*display)->name());
  ASSERT_TRUE(wm) << wm.error().message();
  auto w = X11Window::Start((*display)->name(), {"--title", "fixture", "--size", "120x90"});
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto list = ClientList((*display)->name());
    return std::find(list.begin(), list.end(), (*w)->id()) != list.end();
  }));
  for (const char* line : {"color 112233", "resize 300 200", "unmap", "map", "sync"}) {
    EXPECT_TRUE((*w)->Send(line).has_value()) << line;
  }
  EXPECT_FALSE((*w)->Send("bogus").has_value());
  EXPECT_TRUE((*w)->Quit().has_value());
}

}  // namespace
}  // namespace quenlor::desktop::capture
