// x11_window: one real client window for the capture tests. Opens a window
// on $DISPLAY (or --display) with the given title, size, solid colour,
// WM_CLASS and optional _NET_WM_WINDOW_TYPE / _NET_WM_PID, maps it and
// prints "ready <xid>" once it is viewable. Then it obeys stdin lines:
//   unmap | map | iconify | resize W H | color RRGGBB | move X Y | sync | quit
//   flap N W1 H1 W2 H2   N times W1 x H1 then W2 x H2, painted each time, with
//                        no round trip between (ends at W2 x H2)
// Every line is answered with "ok <line>" once the X server has seen it (a
// round trip), so the test can wait for the answer instead of sleeping.
// End of input ends the program.
//
// Options:
//   --display D        the X display (default $DISPLAY)
//   --title T          _NET_WM_NAME (UTF-8) and WM_NAME (Latin-1 where it fits)
//   --legacy-title T   only WM_NAME, T (UTF-8) converted to Latin-1
//   --raw-title-hex H  _NET_WM_NAME set to these bytes as they are
//   --string-net-name T  _NET_WM_NAME of type STRING and WM_NAME, both T in Latin-1
//   --size WxH         default 200x150
//   --pos X,Y          default 0,0
//   --color RRGGBB     default 336699
//   --class NAME       WM_CLASS instance and class (default "x11_window")
//   --type T           _NET_WM_WINDOW_TYPE_<T> (NORMAL, UTILITY, DOCK, ...)
//   --net-pid N        _NET_WM_PID N
//   --hidden           _NET_WM_STATE_HIDDEN set before mapping
//   --iconic-state     WM_STATE Iconic set on the window itself (no WM)
//   --override         override-redirect window
//   --animate HZ       fill with a new colour HZ times a second
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

xcb_connection_t* conn = nullptr;
xcb_screen_t* screen = nullptr;
xcb_window_t win = 0;
xcb_gcontext_t gc = 0;
uint32_t width = 200, height = 150;
uint32_t color = 0x336699;

xcb_atom_t Atom(const char* name) {
  auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, strlen(name), name), nullptr);
  if (!r) return XCB_NONE;
  xcb_atom_t a = r->atom;
  free(r);
  return a;
}

void SetProp(const char* prop, xcb_atom_t type, uint8_t format, uint32_t n, const void* data) {
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, Atom(prop), type, format, n, data);
}

std::string Latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); i++) {
    const unsigned char c = utf8[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      const unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
      out += cp < 0x100 ? static_cast<char>(cp) : '?';
      i++;
    } else {
      out += '?';
      while (i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) i++;
    }
  }
  return out;
}

void Fill() {
  xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &color);
  xcb_rectangle_t r{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
  xcb_poly_fill_rectangle(conn, win, gc, 1, &r);
}

void Sync() { free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

// Waits for the window's map state to become want (or gives up after 10 s).
bool WaitMapState(uint8_t want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    auto* a = xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, win), nullptr);
    if (a) {
      const bool ok = a->map_state == want;
      free(a);
      if (ok) return true;
    }
    // Drain events so exposures get painted while we wait.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      if ((ev->response_type & 0x7f) == XCB_EXPOSE) Fill();
      free(ev);
    }
    xcb_flush(conn);
    pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
    poll(&p, 1, 20);
  }
  return false;
}

uint32_t NextColor(uint32_t c) {
  // Walks through colours so that every step differs in each channel.
  return ((c + 0x071329) & 0xFFFFFF);
}

}  // namespace

int main(int argc, char** argv) {
  std::string display, title = "x11_window", legacy_title, raw_title_hex, string_net_name, wm_class = "x11_window",
                       type;
  int x = 0, y = 0;
  long net_pid = -1;
  bool hidden = false, iconic_state = false, override_redirect = false, have_title = true;
  double animate_hz = 0;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "x11_window: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--display") {
      display = next();
    } else if (a == "--title") {
      title = next();
    } else if (a == "--legacy-title") {
      legacy_title = next();
      have_title = false;
    } else if (a == "--string-net-name") {
      string_net_name = next();
      have_title = false;
    } else if (a == "--raw-title-hex") {
      raw_title_hex = next();
      have_title = false;
    } else if (a == "--size") {
      if (sscanf(next().c_str(), "%ux%u", &width, &height) != 2) return 2;
    } else if (a == "--pos") {
      if (sscanf(next().c_str(), "%d,%d", &x, &y) != 2) return 2;
    } else if (a == "--color") {
      color = strtoul(next().c_str(), nullptr, 16);
    } else if (a == "--class") {
      wm_class = next();
    } else if (a == "--type") {
      type = next();
    } else if (a == "--net-pid") {
      net_pid = strtol(next().c_str(), nullptr, 10);
    } else if (a == "--hidden") {
      hidden = true;
    } else if (a == "--iconic-state") {
      iconic_state = true;
    } else if (a == "--override") {
      override_redirect = true;
    } else if (a == "--animate") {
      animate_hz = strtod(next().c_str(), nullptr);
    } else {
      fprintf(stderr, "x11_window: unknown option %s\n", a.c_str());
      return 2;
    }
  }

  conn = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (xcb_connection_has_error(conn)) {
    fprintf(stderr, "x11_window: cannot open the display\n");
    return 1;
  }
  screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  win = xcb_generate_id(conn);
  const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
  const uint32_t values[] = {color, override_redirect ? 1u : 0u,
                             XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, mask, values);
  gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, win, XCB_GC_FOREGROUND, &color);

  const xcb_atom_t utf8 = Atom("UTF8_STRING");
  if (have_title) {
    SetProp("_NET_WM_NAME", utf8, 8, title.size(), title.data());
    const std::string l1 = Latin1(title);
    SetProp("WM_NAME", XCB_ATOM_STRING, 8, l1.size(), l1.data());
  }
  if (!legacy_title.empty()) {
    const std::string l1 = Latin1(legacy_title);
    SetProp("WM_NAME", XCB_ATOM_STRING, 8, l1.size(), l1.data());
  }
  if (!string_net_name.empty()) {
    const std::string l1 = Latin1(string_net_name);
    SetProp("_NET_WM_NAME", XCB_ATOM_STRING, 8, l1.size(), l1.data());
    SetProp("WM_NAME", XCB_ATOM_STRING, 8, l1.size(), l1.data());
  }
  if (!raw_title_hex.empty()) {
    std::string bytes;
    for (size_t i = 0; i + 1 < raw_title_hex.size(); i += 2)
      bytes += static_cast<char>(strtoul(raw_title_hex.substr(i, 2).c_str(), nullptr, 16));
    SetProp("_NET_WM_NAME", utf8, 8, bytes.size(), bytes.data());
  }
  const std::string cls = wm_class + '\0' + wm_class + '\0';
  SetProp("WM_CLASS", XCB_ATOM_STRING, 8, cls.size(), cls.data());
  if (!type.empty()) {
    const xcb_atom_t t = Atom(("_NET_WM_WINDOW_TYPE_" + type).c_str());
    SetProp("_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, 1, &t);
  }
  if (net_pid >= 0) {
    const uint32_t p = static_cast<uint32_t>(net_pid);
    SetProp("_NET_WM_PID", XCB_ATOM_CARDINAL, 32, 1, &p);
  }
  if (hidden) {
    const xcb_atom_t h = Atom("_NET_WM_STATE_HIDDEN");
    SetProp("_NET_WM_STATE", XCB_ATOM_ATOM, 32, 1, &h);
  }
  if (iconic_state) {
    const uint32_t st[2] = {3, XCB_NONE};  // IconicState
    const xcb_atom_t wm_state = Atom("WM_STATE");
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, wm_state, wm_state, 32, 2, st);
  }
  // Keep the requested position under a window manager.
  struct {
    uint32_t flags;
    int32_t x, y, w, h, min_w, min_h, max_w, max_h, inc_w, inc_h, min_an, min_ad, max_an, max_ad, base_w, base_h,
        gravity;
  } hints{};
  hints.flags = 1 | 2 | 4 | 8;  // USPosition, USSize, PPosition, PSize
  hints.x = x;
  hints.y = y;
  hints.w = static_cast<int32_t>(width);
  hints.h = static_cast<int32_t>(height);
  SetProp("WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS, 32, 18, &hints);

  xcb_map_window(conn, win);
  Fill();
  xcb_flush(conn);
  if (!WaitMapState(XCB_MAP_STATE_VIEWABLE)) {
    fprintf(stderr, "x11_window: the window never became viewable\n");
    return 1;
  }
  Fill();
  Sync();
  printf("ready %u\n", win);
  fflush(stdout);

  const int xfd = xcb_get_file_descriptor(conn);
  std::string in;
  using Clock = std::chrono::steady_clock;
  const auto period = animate_hz > 0
                          ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / animate_hz))
                          : Clock::duration::zero();
  auto next_tick = Clock::now() + period;
  bool stdin_open = true;
  while (stdin_open) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      const uint8_t t = ev->response_type & 0x7f;
      if (t == XCB_EXPOSE) Fill();
      if (t == XCB_CONFIGURE_NOTIFY) {
        auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
        if (c->window == win) {
          width = c->width;
          height = c->height;
        }
      }
      free(ev);
    }
    if (xcb_connection_has_error(conn)) return 1;
    xcb_flush(conn);
    int timeout = -1;
    if (animate_hz > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd p[2] = {{0, POLLIN, 0}, {xfd, POLLIN, 0}};
    poll(p, 2, timeout);
    if (animate_hz > 0 && Clock::now() >= next_tick) {
      color = NextColor(color);
      Fill();
      next_tick += period;
      if (next_tick < Clock::now()) next_tick = Clock::now() + period;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[512];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        stdin_open = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = in.find('\n')) != std::string::npos) {
        const std::string line = in.substr(0, nl);
        in.erase(0, nl + 1);
        unsigned a = 0, b = 0, n_flaps = 0, a2 = 0, b2 = 0;
        int sx = 0, sy = 0;
        char hex[16] = {0};
        if (line == "quit") {
          printf("ok quit\n");
          fflush(stdout);
          return 0;
        } else if (line == "unmap") {
          xcb_unmap_window(conn, win);
          xcb_flush(conn);
          WaitMapState(XCB_MAP_STATE_UNMAPPED);
        } else if (line == "map") {
          xcb_map_window(conn, win);
          xcb_flush(conn);
          WaitMapState(XCB_MAP_STATE_VIEWABLE);
          Fill();
        } else if (line == "iconify") {
          xcb_client_message_event_t ev{};
          ev.response_type = XCB_CLIENT_MESSAGE;
          ev.format = 32;
          ev.window = win;
          ev.type = Atom("WM_CHANGE_STATE");
          ev.data.data32[0] = 3;  // IconicState
          xcb_send_event(conn, 0, screen->root,
                         XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                         reinterpret_cast<const char*>(&ev));
        } else if (sscanf(line.c_str(), "resize %u %u", &a, &b) == 2) {
          const uint32_t v[] = {a, b};
          xcb_configure_window(conn, win, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
          width = a;
          height = b;
          Fill();
        } else if (sscanf(line.c_str(), "flap %u %u %u %u %u", &n_flaps, &a, &b, &a2, &b2) == 5) {
          for (unsigned k = 0; k < n_flaps; k++) {
            for (const auto& [fw, fh] : {std::pair{a, b}, std::pair{a2, b2}}) {
              const uint32_t v[] = {fw, fh};
              xcb_configure_window(conn, win, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
              width = fw;
              height = fh;
              Fill();
            }
          }
        } else if (sscanf(line.c_str(), "move %d %d", &sx, &sy) == 2) {
          const uint32_t v[] = {static_cast<uint32_t>(sx), static_cast<uint32_t>(sy)};
          xcb_configure_window(conn, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
        } else if (sscanf(line.c_str(), "color %15s", hex) == 1) {
          color = strtoul(hex, nullptr, 16);
          const uint32_t bp = color;
          xcb_change_window_attributes(conn, win, XCB_CW_BACK_PIXEL, &bp);
          Fill();
        } else if (line != "sync") {
          printf("error %s\n", line.c_str());
          fflush(stdout);
          continue;
        }
        Sync();
        printf("ok %s\n", line.c_str());
        fflush(stdout);
      }
    }
  }
  xcb_disconnect(conn);
  return 0;
}
