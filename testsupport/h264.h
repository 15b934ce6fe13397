// Test helpers for H.264 video: a real Annex B stream made by GStreamer's
// x264 encoder, and the cut of such a stream into its NAL units.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::testsupport {

struct H264Options {
  int frames = 30;
  int width = 320;
  int height = 240;
  int fps = 30;
  int kbps = 1000;
  int gop = 30;  ///< pictures from one key frame to the next
  /// The test picture (videotestsrc's pattern): "snow" is noise, which
  /// reaches any bit rate.
  std::string pattern = "ball";
};

/// Writes a moving test picture as an Annex B H.264 stream to path:
/// constrained baseline, one slice a picture, no B frames, parameter sets
/// before every key frame, as a phone's screen recorder sends it.
base::Status MakeH264(const std::string& path, const H264Options& options = {});

/// One NAL unit of a stream: its bytes (header byte first, no start code).
struct NalUnit {
  int type = 0;
  std::string bytes;
};
/// The NAL units of an Annex B stream, in order.
std::vector<NalUnit> NalUnits(std::string_view stream);

}  // namespace quenlor::testsupport
