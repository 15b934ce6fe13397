// What the tests see of live captures from outside: every capture thread
// holds an X connection of its own, so the display's clients that belong to
// this process tell how many capture threads are still running.
#pragma once

#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace quenlor::desktop::live_capture {

/// The display's clients whose process is this one, less the connection that
/// asks; -1 when the display can't be asked.
inline int OwnXClients(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  int n = -1;
  if (!xcb_connection_has_error(c)) {
    const uint32_t self = xcb_get_setup(c)->resource_id_base;
    xcb_res_client_id_spec_t all{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    if (auto* r = xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &all), nullptr)) {
      n = 0;
      for (auto it = xcb_res_query_client_ids_ids_iterator(r); it.rem; xcb_res_client_id_value_next(&it)) {
        if (it.data->spec.client == self || xcb_res_client_id_value_value_length(it.data) != 1) continue;
        if (*xcb_res_client_id_value_value(it.data) == static_cast<uint32_t>(getpid())) n++;
      }
      free(r);
    }
  }
  xcb_disconnect(c);
  return n;
}

}  // namespace quenlor::desktop::live_capture
