// The adapter's entry points as the full command tree sees them: the first
// use loads quenlor-agent-rtc.so and every call goes into it (see
// rtcstack.h). Linked into quenlor-agent-full ahead of the libraries, so
// that the adapter's own definitions, and GStreamer with them, stay out.
#include "agent/cmd/quenlor/modules.h"
#include "agent/cmd/quenlor/rtcstack.h"

namespace quenlor {
namespace {

const base::Result<const cmd::RtcStack*>& Stack() {
  return cmd::ModuleTable<cmd::RtcStack>(cmd::kRtcStackModule, cmd::kRtcStackEntry, "the WebRTC stack");
}

}  // namespace

namespace rtc {

base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Config& config) {
  const auto& stack = Stack();
  if (!stack) return base::Fail(stack.error());
  return (*stack)->new_peer_connection(config);
}

// Names are asked for only of a connection's states, so the module is
// there by then.
std::string_view Name(State s) {
  const auto& stack = Stack();
  return stack ? (*stack)->state_name(s) : "unknown";
}

std::string_view Name(IceState s) {
  const auto& stack = Stack();
  return stack ? (*stack)->ice_state_name(s) : "unknown";
}

}  // namespace rtc
}  // namespace quenlor
