// The entry of quenlor-agent-rtc.so (see rtcstack.h): the WebRTC adapter
// itself, linked with GStreamer.
#include "agent/cmd/quenlor/rtcstack.h"

namespace quenlor::cmd {
namespace {

base::Result<std::shared_ptr<rtc::PeerConnection>> NewPeerConnection(const rtc::Config& c) {
  return rtc::NewPeerConnection(c);
}
std::string_view StateName(rtc::State s) { return rtc::Name(s); }
std::string_view IceStateName(rtc::IceState s) { return rtc::Name(s); }

constexpr RtcStack kStack = {NewPeerConnection, StateName, IceStateName};

}  // namespace
}  // namespace quenlor::cmd

extern "C" __attribute__((visibility("default"))) const quenlor::cmd::RtcStack* quenlor_rtc_stack() {
  return &quenlor::cmd::kStack;
}
