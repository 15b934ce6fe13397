// The WebRTC stack as a module of its own (quenlor-agent-rtc.so beside the
// program): GStreamer, libnice and what they bring in (GLib, GnuTLS, libsoup,
// SQLite, Kerberos, ICU) are mapped only once the agent makes its first peer
// connection, not by an agent that sits idle. The module hands the full
// command tree the adapter's entry points through the table below; the
// adapter's header (agent/internal/peer/rtc/rtc.h) stays the one interface.
#pragma once

#include <memory>
#include <string_view>

#include "agent/internal/peer/rtc/rtc.h"

namespace quenlor::cmd {

/// What the module exports, under kRtcStackEntry.
struct RtcStack {
  base::Result<std::shared_ptr<rtc::PeerConnection>> (*new_peer_connection)(const rtc::Config& config);
  std::string_view (*state_name)(rtc::State s);
  std::string_view (*ice_state_name)(rtc::IceState s);
};

inline constexpr const char* kRtcStackModule = "quenlor-agent-rtc.so";
inline constexpr const char* kRtcStackEntry = "quenlor_rtc_stack";

}  // namespace quenlor::cmd
