// Placeholder bodies until session recordings land.
#include "desktop/recording/recordings.h"

namespace quenlor::desktop::recording {

std::optional<std::pair<uint32_t, uint32_t>> jpeg_dimensions(std::string_view) { return std::nullopt; }
std::optional<std::string> find_ffmpeg() { return std::nullopt; }
std::string write_ffconcat(const std::vector<RecordedFrame>&, uint64_t) { return "ffconcat version 1.0\n"; }
std::vector<std::string> ffmpeg_args(const std::string&, const std::string&, uint32_t, uint32_t, const std::string&) {
  return {};
}
base::Result<std::string> encode_recording(const Stored&, const OpenRecording&, const StopRequest&) {
  return base::Fail("not available yet");
}
Recordings::Recordings(Deps deps) : deps_(std::move(deps)) {}
base::Result<std::string> Recordings::Start() { return base::Fail("not available yet"); }
base::Status Recordings::Frame(const dispatch::Body&, const std::map<std::string, std::string>&) {
  return base::Fail("not available yet");
}
void Recordings::Cancel(const std::string&) {}
base::Result<std::string> Recordings::Stop(const std::string&, const StopRequest&) {
  return base::Fail("not available yet");
}

}  // namespace quenlor::desktop::recording
