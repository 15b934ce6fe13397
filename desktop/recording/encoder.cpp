// The video encoder of a stopped recording: the folder and a free name, the
// frame list for ffmpeg's concat demuxer, ffmpeg itself (libx264, then its
// own mpeg4 encoder), and the description file beside the video.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "desktop/recording/recordings.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::recording {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNoFfmpeg =
    "ffmpeg isn't installed, so only the steps were saved. Install ffmpeg to save the video too.";
constexpr const char* kEncoders[] = {"libx264", "mpeg4"};
constexpr size_t kFailureChars = 300;
constexpr const char* kClosing = "The application is closing; the recording wasn't saved.";

// Milliseconds as seconds with three decimals ("1.500", "0.033").
std::string Seconds(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  return text;
}

}  // namespace

std::pair<uint32_t, uint32_t> output_size(const std::optional<std::pair<uint32_t, uint32_t>>& first) {
  uint64_t w = first ? first->first : 1280;
  uint64_t h = first ? first->second : 720;
  if (w > 1920) {
    h = h * 1920 / w;
    w = 1920;
  }
  if (w < 3) w = 2;
  if (h < 3) h = 2;
  w &= ~uint64_t{1};
  h &= ~uint64_t{1};
  return {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

namespace {

// The last line of ffmpeg's standard error, cut to 300 characters.
std::string FailureText(std::string_view err) {
  const std::string text = base::RepairUTF8(err);
  std::string_view trimmed = base::TrimSpaceRunes(text);
  if (trimmed.empty()) return "ffmpeg failed";
  const size_t nl = trimmed.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1);
  if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
  return std::string(base::CutRunes(last, kFailureChars));
}

bool RegularNonEmpty(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

struct Video {
  std::optional<std::string> file;  // the video's file name when one was made
  std::optional<std::string> error;
  bool stopped = false;  // the stop ended ffmpeg: nothing is to be saved
};

Video MakeVideo(const OpenRecording& rec, uint64_t duration_ms, const std::string& out_path,
                const std::string& file_name, const base::Stop* stop) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return {std::nullopt, kNoFfmpeg};
  const auto [w, h] = output_size(rec.first_frame_size);
  const std::string list = base::JoinPath(rec.folder, "frames.ffconcat");
  if (auto wrote = base::WriteFileAtomic(list, write_ffconcat(rec.frames, duration_ms)); !wrote) {
    return {std::nullopt, wrote.error().message()};
  }
  std::string failure = "ffmpeg failed";
  for (const char* encoder : kEncoders) {
    base::Command cmd;
    cmd.program = *ffmpeg;
    cmd.args = ffmpeg_args(list, out_path, w, h, encoder);
    cmd.in = base::Stdio::Null();
    auto ran = base::RunCapture(cmd, std::chrono::nanoseconds(0), stop);
    // Ended by the stop: nothing half-made stays.
    if (!ran && ran.error().Is("canceled")) {
      ::unlink(out_path.c_str());
      return {std::nullopt, kClosing, true};
    }
    if (!ran) return {std::nullopt, "couldn't run ffmpeg: " + ran.error().message()};
    if (ran->status.ok() && RegularNonEmpty(out_path)) return {file_name, std::nullopt};
    failure = FailureText(ran->err);
  }
  ::unlink(out_path.c_str());
  return {std::nullopt, "ffmpeg couldn't encode the video: " + failure};
}

Json OrNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Makes a recordings folder; a project's must still be a folder named
// "recordings" in the project once made (a link of that name may lead
// elsewhere, and the files must pass the recordings' path check), while the
// application's own is taken where it leads.
base::Status MakeFolder(const std::string& candidate, const std::optional<std::string>& app_folder) {
  if (auto made = base::MkdirAll(candidate, 0755); !made) return made;
  if (app_folder && candidate == *app_folder) return base::Ok();
  const auto folder = canonical_path(candidate);
  const auto project = canonical_path(base::DirName(candidate));
  if (!folder || !project || !path_inside(*folder, *project) || base::PathBase(*folder) != "recordings") {
    return base::Fail("the recordings folder leads outside the project");
  }
  return base::Ok();
}

// Claims a free name in the folder by creating its description file, empty,
// exclusively: anything already there counts, a dangling link included, and
// a video of the name too, so two stops never pick the same name and
// nothing is written through a link. Answers the name.
base::Result<std::string> ClaimName(const std::string& folder, const std::string& wanted) {
  std::string name = wanted;
  for (uint64_t n = 2;; name = wanted + "-" + std::to_string(n), n++) {
    if (base::ExistsNoFollow(base::JoinPath(folder, name + ".mp4"))) continue;
    const std::string json_path = base::JoinPath(folder, name + ".json");
    const int fd = ::open(json_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) return base::Fail(base::PathError("open", json_path, errno));
  }
}

}  // namespace

std::optional<std::string> find_ffmpeg() {
  const std::string named = base::Getenv("QUENLOR_FFMPEG");
  if (!named.empty()) {
    struct stat st {};
    if (::lstat(named.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // A bare name would be looked up on PATH when run: keep it in this folder.
    return named.find('/') == std::string::npos ? "./" + named : named;
  }
  return base::LookPath("ffmpeg", base::Getenv("PATH"));
}

std::string write_ffconcat(const std::vector<RecordedFrame>& frames, uint64_t end_ms) {
  std::string out = "ffconcat version 1.0\n";
  for (size_t i = 0; i < frames.size(); i++) {
    const uint64_t ts = frames[i].ts_ms;
    uint64_t d = 0;
    if (i + 1 < frames.size()) {
      d = frames[i + 1].ts_ms > ts ? frames[i + 1].ts_ms - ts : 0;
    } else {
      d = std::max<uint64_t>(end_ms > ts ? end_ms - ts : 0, 100);
    }
    if (d == 0) d = 1;
    out += "file '" + frames[i].file_name + "'\nduration " + Seconds(d) + "\n";
  }
  if (!frames.empty()) out += "file '" + frames.back().file_name + "'\n";
  return out;
}

std::vector<std::string> ffmpeg_args(const std::string& list_path, const std::string& output_path, uint32_t width,
                                     uint32_t height, const std::string& encoder) {
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  std::vector<std::string> args = {"-y",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "concat",
                                   "-safe",
                                   "0",
                                   "-i",
                                   list_path,
                                   "-vf",
                                   "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
                                       ":(ow-iw)/2:(oh-ih)/2,setsar=1,format=yuv420p",
                                   "-r",
                                   "10",
                                   "-c:v",
                                   encoder};
  if (encoder == "libx264") args.insert(args.end(), {"-preset", "veryfast", "-crf", "26"});
  args.insert(args.end(), {"-movflags", "+faststart", output_path});
  return args;
}

base::Result<std::string> encode_recording(const Stored& stored, const OpenRecording& rec, const StopRequest& req,
                                           const base::Stop* stop) {
  if (!is_recording_name(req.name)) return base::Fail("bad recording name");

  std::string reason = "no place to save recordings";
  std::optional<std::string> folder;
  std::string name;
  const auto app_folder = stored.recordings_dir();
  for (const auto& candidate : stored.recording_folders(req.project)) {
    auto made = MakeFolder(candidate, app_folder ? std::optional<std::string>(*app_folder) : std::nullopt);
    if (!made) {
      reason = made.error().message();
      continue;
    }
    auto claimed = ClaimName(candidate, req.name);
    if (!claimed) {
      reason = claimed.error().message();
      continue;
    }
    folder = candidate;
    name = std::move(*claimed);
    break;
  }
  if (!folder) return base::Fail("Couldn't save the recording: " + reason);
  const std::string json_path = base::JoinPath(*folder, name + ".json");

  Json steps = Json::array();
  if (auto parsed = base::ParseOrderedJSON(req.steps_json); parsed && parsed->is_array()) steps = std::move(*parsed);

  Video video;
  const std::string mp4 = base::JoinPath(*folder, name + ".mp4");
  if (!rec.frames.empty()) video = MakeVideo(rec, req.duration_ms, mp4, name + ".mp4", stop);
  if (video.stopped) {
    ::unlink(json_path.c_str());
    return base::Fail(kClosing);
  }

  // The description's keys in the byte order of their names.
  Json meta;
  meta["durationMs"] = req.duration_ms;
  meta["error"] = OrNull(video.error);
  meta["frames"] = rec.frames.size();
  meta["name"] = name;
  meta["startedAt"] = req.started_at;
  meta["steps"] = std::move(steps);
  meta["version"] = 1;
  meta["video"] = OrNull(video.file);
  meta["videoOffsetMs"] = rec.frames.empty() ? uint64_t{0} : rec.frames.front().ts_ms;
  // Written over the claimed file through a temporary of this write alone.
  if (auto wrote =
          base::WriteFileAtomicUnique(json_path, base::EncodeJSON(meta, {.escape_html = false, .indent = 2}), 0644);
      !wrote) {
    ::unlink(json_path.c_str());
    return base::Fail("Couldn't save the recording: " + wrote.error().message());
  }

  Json answer;
  answer["error"] = OrNull(video.error);
  answer["json"] = json_path;
  answer["video"] = video.file ? Json(mp4) : Json(nullptr);
  return base::EncodeJSON(answer, {.escape_html = false});
}

}  // namespace quenlor::desktop::recording
