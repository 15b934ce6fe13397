// The tests' one reader of a video's facts: ffprobe on its first video
// stream, run through media.h's Output.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/strings.h"
#include "tools/brindlecast/media.h"

namespace quenlor::brindlecast {

/// What ffprobe reads of a file's first video stream.
struct VideoFacts {
  std::string codec;  // e.g. "h264", "gif"
  int width = 0, height = 0;
  int64_t frames = -1;  // the frames decoded; -1 unless counted
  double duration = 0;  // seconds, the container's
  std::string error;    // ffprobe's failure, or that the file has no video stream; empty when read
};

/// The facts of the video at path; count_frames decodes the whole stream to count its frames.
inline VideoFacts ProbeVideo(const std::string& path, bool count_frames = false) {
  VideoFacts facts;
  Args args = {"-v", "error", "-select_streams", "v:0"};
  if (count_frames) args.push_back("-count_frames");
  args.insert(args.end(), {"-show_entries",
                           std::string("stream=codec_name,width,height") + (count_frames ? ",nb_read_frames" : "") +
                               ":format=duration",
                           "-of", "default=noprint_wrappers=1", path});
  const RunContext tools;
  auto out = Output(tools, "ffprobe", args, std::chrono::minutes(1));
  if (!out) {
    facts.error = out.error().message();
    return facts;
  }
  auto number = [](const std::string& v) { return base::ParseInt(v).value_or(0); };
  for (const auto& line : base::Split(*out, '\n')) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value(base::TrimSpace(std::string_view(line).substr(eq + 1)));
    if (key == "codec_name") facts.codec = value;
    if (key == "width") facts.width = static_cast<int>(number(value));
    if (key == "height") facts.height = static_cast<int>(number(value));
    if (key == "nb_read_frames") facts.frames = base::ParseInt(value).value_or(-1);
    if (key == "duration") facts.duration = std::atof(value.c_str());
  }
  if (facts.codec.empty()) facts.error = "ffprobe found no video stream in " + path + ": " + *out;
  return facts;
}

}  // namespace quenlor::brindlecast
