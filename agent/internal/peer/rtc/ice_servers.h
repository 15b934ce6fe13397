// The STUN and TURN servers of a Config in the forms webrtcbin takes: one
// STUN server as "stun://host:port", TURN servers as
// "turn(s)://user:password@host:port[?transport=...]" with the credentials
// percent-escaped. Internal to the adapter.
#pragma once

#include <string>
#include <vector>

#include "agent/internal/peer/rtc/rtc.h"

namespace quenlor::rtc {

struct IceServerUrls {
  std::string stun;               ///< "" when there is none
  std::vector<std::string> turn;  ///< for add-turn-server, in order
  /// URLs that cannot be used, each with the reason ("stun:a.b: only one
  /// STUN server is used").
  std::vector<std::string> skipped;
};

IceServerUrls WebrtcbinIceUrls(const std::vector<IceServer>& servers);

}  // namespace quenlor::rtc
