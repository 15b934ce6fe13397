#include "testsupport/h264.h"

#include "pkg/base/format.h"
#include "pkg/base/process.h"

namespace quenlor::testsupport {

base::Status MakeH264(const std::string& path, const H264Options& o) {
  base::Command cmd;
  cmd.program = "gst-launch-1.0";
  cmd.args = {"-q",
              "videotestsrc",
              base::Format("num-buffers=%d", o.frames),
              "pattern=" + o.pattern,
              "!",
              base::Format("video/x-raw,width=%d,height=%d,framerate=%d/1", o.width, o.height, o.fps),
              "!",
              "x264enc",
              "speed-preset=ultrafast",
              "threads=1",
              "bframes=0",
              "aud=false",
              base::Format("bitrate=%d", o.kbps),
              base::Format("key-int-max=%d", o.gop),
              "!",
              "video/x-h264,stream-format=byte-stream,profile=constrained-baseline",
              "!",
              "filesink",
              "location=" + path};
  auto out = base::RunCapture(cmd, std::chrono::minutes(5));
  if (!out) return base::Fail(out.error());
  if (!out->status.ok()) {
    return base::Fail(base::Format("gst-launch-1.0: %s: %s", out->status.ToString(), out->err));
  }
  return base::Ok();
}

std::vector<NalUnit> NalUnits(std::string_view s) {
  std::vector<NalUnit> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    if (start != std::string_view::npos) {
      size_t end = i;
      if (end > start && s[end - 1] == 0) --end;  // a 4-byte start code's first zero
      out.push_back({static_cast<uint8_t>(s[start]) & 0x1f, std::string(s.substr(start, end - start))});
    }
    start = i + 3;
    i += 2;
  }
  if (start != std::string_view::npos && start < s.size()) {
    out.push_back({static_cast<uint8_t>(s[start]) & 0x1f, std::string(s.substr(start))});
  }
  return out;
}

}  // namespace quenlor::testsupport
