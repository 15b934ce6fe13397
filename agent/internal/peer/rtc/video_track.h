// The outgoing H.264 track of a peer connection: where the remote offer
// wants H.264, and the appsrc and rtph264pay that feed webrtcbin's sink pad
// of that section. Internal to the adapter; every call runs on the
// runtime's loop.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/peer/rtc/rtc.h"
#include "pkg/base/error.h"

typedef struct _GstElement GstElement;

namespace quenlor::rtc {

/// Where the remote offer wants H.264: its video section and payload type.
struct H264Section {
  unsigned mline = 0;
  int pt = -1;
};

/// The first video section of webrtc's remote description with an H.264
/// format, preferring packetization mode 1 (what the payloader sends);
/// nullopt when there is none, or no remote description yet.
std::optional<H264Section> RemoteH264Section(GstElement* webrtc);

/// Makes the named elements, or none: null and the missing one's name.
std::vector<GstElement*> MakeElements(std::initializer_list<const char*> names, std::string* missing);

/// Sends H.264 video in the section sec of webrtc's remote offer: an appsrc
/// and rtph264pay join pipe, linked to webrtc's sink pad of the section,
/// whose transceiver then sends. An error of kTrackCreateKind when an
/// element is missing; nothing is left in pipe on failure.
base::Result<std::shared_ptr<VideoTrack>> AddH264Track(GstElement* webrtc, GstElement* pipe, const H264Section& sec);

}  // namespace quenlor::rtc
