// The websocket address made from the API address, and the scheme rules
// that keep the device token off plain connections.
#include "agent/internal/signal/signal.h"
#include "pkg/base/format.h"
#include "pkg/base/url.h"

namespace quenlor::signal {

base::Result<std::string> WSURL(std::string_view api_url) {
  auto u = base::ParseURL(api_url);
  if (!u) return base::Fail(base::Errorf("parse api url: %w", u.error()));
  if (u->scheme == "http") {
    u->scheme = "ws";
  } else if (u->scheme == "https") {
    u->scheme = "wss";
  } else if (u->scheme != "ws" && u->scheme != "wss") {
    return base::Fail(base::Errorf("unsupported api url scheme %q", u->scheme));
  }
  while (!u->path.empty() && u->path.back() == '/') u->path.pop_back();
  u->path += "/v1/ws";
  return u->String();
}

base::Status CheckAPIURL(std::string_view api_url) {
  auto url = WSURL(api_url);
  if (!url) return base::Fail(url.error());
  auto parts = base::ParseURL(*url);
  if (!parts) return base::Fail(base::Errorf("parse api url: %w", parts.error()));
  if (parts->scheme == "ws" && !base::LoopbackHost(parts->Host()))
    return base::Fail(base::Errorf(
        "api url %q is not encrypted: the device token would travel in the clear; use https (plain http only "
        "for a loopback address)",
        std::string(api_url)));
  return base::Ok();
}

}  // namespace quenlor::signal
