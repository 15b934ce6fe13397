// Session recordings: the recordings in progress (frames written straight to
// a private folder of their own under the system's temporary folder as they
// arrive, only names and times kept in memory), the page's commands that open, feed, cancel and stop them, and
// the encoder that turns a stopped recording's frames into an H.264 video
// with ffmpeg and writes its description beside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/dispatch/request.h"
#include "desktop/recording/stored.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::recording {

/// One stored frame: its file in the recording's folder and its time.
struct RecordedFrame {
  std::string file_name;
  uint64_t ts_ms = 0;
};

/// One recording in progress.
struct OpenRecording {
  std::string folder;
  std::vector<RecordedFrame> frames;
  std::optional<std::pair<uint32_t, uint32_t>> first_frame_size;
};

inline constexpr size_t kMaxFrames = 30000;
inline constexpr size_t kMaxFrameBytes = 16u << 20;
/// A recording takes no frame that would leave less than this free.
inline constexpr uint64_t kMinFreeBytes = uint64_t{256} << 20;

/// The width and height of the first start-of-frame marker; none for what
/// is not a JPEG (or gives a zero side). Reads marker headers only.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_dimensions(std::string_view bytes);

/// The ffmpeg program: $QUENLOR_FFMPEG when set and not empty (a regular
/// file, else none), else "ffmpeg" on $PATH.
std::optional<std::string> find_ffmpeg();
/// The concat demuxer's list of the frames, ending at end_ms.
std::string write_ffconcat(const std::vector<RecordedFrame>& frames, uint64_t end_ms);
/// The video's size for a recording whose first frame had this size (none:
/// 1280x720): at most 1920 wide, each side even and at least 2.
std::pair<uint32_t, uint32_t> output_size(const std::optional<std::pair<uint32_t, uint32_t>>& first_frame_size);
/// ffmpeg's command line (without the program).
std::vector<std::string> ffmpeg_args(const std::string& list_path, const std::string& output_path, uint32_t width,
                                     uint32_t height, const std::string& encoder);

/// What a stop hands the encoder besides the recording.
struct StopRequest {
  std::string name;
  std::string steps_json;
  std::string started_at;
  uint64_t duration_ms = 0;
  std::optional<std::string> project;
};

/// Saves a stopped recording: picks the folder and a free name, encodes the
/// video, writes the description; answers {"error","json","video"} as compact
/// JSON text, or an error text. When stop is raised ffmpeg is ended and
/// nothing is saved (the answer is an error).
base::Result<std::string> encode_recording(const Stored& stored, const OpenRecording& recording,
                                           const StopRequest& request, const base::Stop* stop = nullptr);

class Recordings {
 public:
  struct Deps {
    const Stored* stored = nullptr;
    /// The folder that holds the recordings' own folders (each one 0700):
    /// the system's temporary folder, which lies on a disk, so that frames
    /// do not fill the memory as a tmpfs would.
    std::function<base::Result<std::string>()> temp_dir;
    /// The bytes free to this user on the file system of a folder; empty
    /// asks the system (statvfs).
    std::function<base::Result<uint64_t>(const std::string& folder)> free_bytes = {};
    /// Raised when the application closes: an encode in progress ends
    /// without saving.
    const base::Stop* stop = nullptr;
  };
  explicit Recordings(Deps deps);
  /// Recordings still open when the application ends can't be finished by
  /// a later run: their frame folders go with them.
  ~Recordings();
  Recordings(const Recordings&) = delete;
  Recordings& operator=(const Recordings&) = delete;

  /// `recording_start`: a new id ("<pid>-<n>").
  base::Result<std::string> Start();
  /// `recording_frame`: the raw body with the headers x-rec-id and x-ts.
  base::Status Frame(const dispatch::Body& body, const std::map<std::string, std::string>& headers);
  /// `recording_cancel`.
  void Cancel(const std::string& id);
  /// `recording_stop`: the encoder's answer text.
  base::Result<std::string> Stop(const std::string& id, const StopRequest& request);

 private:
  // A recording in progress and its frames being written. A frame's number
  // and time are taken under the lock, its file is written outside it, and
  // it joins `frames` (in number order) only once the file is complete.
  struct Entry {
    OpenRecording recording;
    uint64_t reserved = 0;      // frame numbers handed out
    uint64_t last_ts = 0;       // the time of the last number handed out
    uint64_t first_number = 0;  // the number whose size first_frame_size is
    int writing = 0;            // frame files being written
    bool closing = false;       // a stop or cancel is waiting for the writes
  };
  // Takes the entry out once its writes have ended; nullopt when the id
  // names no open recording (or another stop already has it).
  std::optional<OpenRecording> Remove(const std::string& id);

  Deps deps_;
  std::mutex mu_;
  std::condition_variable written_;
  std::unordered_map<std::string, Entry> open_;
  std::atomic<uint64_t> sequence_{0};
};

}  // namespace quenlor::desktop::recording
