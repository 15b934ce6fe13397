// Association ids for webrtcbin's SCTP elements that no two live
// connections of the process share. Internal to the adapter.
#pragma once

typedef struct _GstElement GstElement;

namespace quenlor::rtc {

/// Gives the SCTP encoder and decoder that join webrtc's bin an association
/// id that no other live connection of the process holds; the id is free
/// again once webrtc is gone. Call it on a new webrtcbin, before it starts.
void AssignSctpIds(GstElement* webrtc);

}  // namespace quenlor::rtc
