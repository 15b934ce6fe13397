// How a peer connection is taken down. webrtcbin tells the far side nothing
// when it stops: the far side's channels and connection would stay up until
// its ICE gives up, which libnice may never do. So a connection that is up
// first closes its open channels (an SCTP stream reset the far side
// answers) and stops once they are closed, or after a short grace period.
// Internal to the adapter.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "agent/internal/peer/rtc/channel.h"
#include "agent/internal/peer/rtc/runtime.h"

typedef struct _GstElement GstElement;

namespace quenlor::rtc {

/// The longest a connection that is up waits for its channels to close
/// before it stops anyway: a few round trips of a slow network.
inline constexpr std::chrono::milliseconds kCloseGrace{500};

/// Closes the channels at once (their close callbacks run) and stops the
/// pipeline on the loop, after the grace period when `graceful`. Returns
/// without waiting; safe from any thread, including the stack's. Takes the
/// pipeline's reference.
void ShutDown(Runtime* rt, GstElement* pipe, std::vector<std::shared_ptr<Channel>> chans,
              std::shared_ptr<ConnLink> link, bool graceful);

}  // namespace quenlor::rtc
