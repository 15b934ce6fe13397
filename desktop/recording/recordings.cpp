// The recordings in progress: ids, temporary folders, the frame checks and
// writes, and the hand-over of a stopped recording to the encoder.
#include "desktop/recording/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderPrefix = "quenlor-rec-";
constexpr auto kLeftoverAge = std::chrono::hours(24);

uint16_t Be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

bool IsStartOfFrame(uint8_t m) {
  switch (m) {
    case 0xC0:
    case 0xC1:
    case 0xC2:
    case 0xC3:
    case 0xC5:
    case 0xC6:
    case 0xC7:
    case 0xC9:
    case 0xCA:
    case 0xCB:
    case 0xCD:
    case 0xCE:
    case 0xCF:
      return true;
    default:
      return false;
  }
}

// Visible ASCII (space to tilde) and tabs only.
bool VisibleAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// An unsigned 64-bit decimal number (digits only), with an optional leading "+".
std::optional<uint64_t> ParseTimestamp(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto v = base::ParseUint(s);
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::string FrameFileName(uint64_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "f%06llu.jpg", static_cast<unsigned long long>(number));
  return name;
}

base::Result<uint64_t> StatvfsFree(const std::string& folder) {
  struct statvfs st {};
  if (statvfs(folder.c_str(), &st) != 0) return base::Fail(base::PathError("statvfs", folder, errno));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// Writes a frame's file whole; a failed write leaves no file behind.
base::Status WriteFrameFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  const bool wrote = base::WriteFull(fd, bytes);
  const int write_err = errno;
  const bool closed = ::close(fd) == 0;
  const int close_err = errno;
  if (wrote && closed) return base::Ok();
  ::unlink(path.c_str());
  return base::Fail(base::ErrnoError(wrote ? close_err : write_err));
}

// Why a frame was refused for want of space, and what the user can do.
std::string LowSpace(const std::string& temp) {
  return base::Format(
      "The disk that holds %s is almost full. Free some space on it to go on recording, or stop the recording to "
      "save it.",
      temp);
}

// Removes the "quenlor-rec-" folders that earlier runs left behind more than
// a day ago, except those of recordings still open here.
template <typename IsOpen>
void SweepLeftovers(const std::string& temp, const IsOpen& is_open) {
  auto names = base::ListNames(temp);
  if (!names) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : *names) {
    if (name.size() < 12 || !base::HasPrefix(name, kFolderPrefix)) continue;
    const std::string path = base::JoinPath(temp, name);
    struct stat st {};
    // Only this user's own: a shared temporary folder holds other users' too.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - modified <= kLeftoverAge) continue;
    if (is_open(path)) continue;
    base::RemoveTree(path);
  }
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> jpeg_dimensions(std::string_view b) {
  if (b.size() < 12 || static_cast<uint8_t>(b[0]) != 0xFF || static_cast<uint8_t>(b[1]) != 0xD8) return std::nullopt;
  size_t pos = 2;
  while (pos + 9 < b.size()) {
    if (static_cast<uint8_t>(b[pos]) != 0xFF) return std::nullopt;
    const uint8_t m = static_cast<uint8_t>(b[pos + 1]);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      pos += 2;
    } else if (m == 0xFF) {
      pos += 1;
    } else if (IsStartOfFrame(m)) {
      const uint32_t height = Be16(b, pos + 5);
      const uint32_t width = Be16(b, pos + 7);
      if (width == 0 || height == 0) return std::nullopt;
      return std::make_pair(width, height);
    } else {
      pos += 2 + Be16(b, pos + 2);
    }
  }
  return std::nullopt;
}

Recordings::Recordings(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.free_bytes) deps_.free_bytes = StatvfsFree;
}

base::Result<std::string> Recordings::Start() {
  std::lock_guard lock(mu_);
  auto temp = deps_.temp_dir ? deps_.temp_dir() : base::Result<std::string>(base::Fail("no temporary folder"));
  if (!temp) return base::Fail("Couldn't start recording: " + temp.error().message());
  SweepLeftovers(*temp, [this](const std::string& path) {
    return std::any_of(open_.begin(), open_.end(), [&](const auto& e) { return e.second.recording.folder == path; });
  });
  const uint64_t n = sequence_.fetch_add(1) + 1;
  const std::string id = std::to_string(::getpid()) + "-" + std::to_string(n);
  const std::string folder = base::JoinPath(*temp, std::string(kFolderPrefix) + id);
  base::RemoveTree(folder);
  (void)base::MkdirAll(*temp);  // the temporary folder itself may be missing
  // mkdir fails on anything left there (another user's entry in a shared
  // folder), so the folder is always a new one of this user's, closed to others.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return base::Fail("Couldn't start recording: " + base::ErrnoError(errno).message());
  }
  Entry entry;
  entry.recording.folder = folder;
  open_.emplace(id, std::move(entry));
  return id;
}

base::Status Recordings::Frame(const dispatch::Body& body, const std::map<std::string, std::string>& headers) {
  const auto* raw = std::get_if<dispatch::RawBytes>(&body);
  if (!raw) return base::Fail("recording_frame takes raw JPEG bytes");
  auto id_it = headers.find("x-rec-id");
  if (id_it == headers.end() || !VisibleAscii(id_it->second)) return base::Fail("missing x-rec-id");
  auto ts_it = headers.find("x-ts");
  std::optional<uint64_t> ts;
  if (ts_it != headers.end() && VisibleAscii(ts_it->second)) ts = ParseTimestamp(ts_it->second);
  if (!ts) return base::Fail("missing x-ts");
  const std::string& bytes = raw->bytes;
  if (bytes.size() > kMaxFrameBytes) return base::Fail("frame too large");
  const auto size = jpeg_dimensions(bytes);
  if (!size) return base::Fail("not a JPEG frame");

  // Take the frame's number and time.
  const std::string& id = id_it->second;
  uint64_t number = 0;
  uint64_t frame_ts = 0;
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end() || it->second.closing) return base::Fail("no such recording");
    Entry& e = it->second;
    if (e.reserved >= kMaxFrames) return base::Fail("This recording is as long as it can get. Stop it to save.");
    auto free = deps_.free_bytes(e.recording.folder);
    if (free && *free < kMinFreeBytes + bytes.size()) return base::Fail(LowSpace(base::DirName(e.recording.folder)));
    number = ++e.reserved;
    frame_ts = e.reserved > 1 ? std::max(*ts, e.last_ts) : *ts;
    e.last_ts = frame_ts;
    e.writing++;
    path = base::JoinPath(e.recording.folder, FrameFileName(number));
  }

  auto wrote = WriteFrameFile(path, bytes);

  std::lock_guard lock(mu_);
  // A stop or cancel waits for this write, so the entry is still here.
  Entry& e = open_.at(id);
  e.writing--;
  if (wrote) {
    auto& frames = e.recording.frames;
    RecordedFrame frame{FrameFileName(number), frame_ts};
    // Writes may end out of order; the list stays in number order.
    auto pos = std::upper_bound(frames.begin(), frames.end(), frame.file_name,
                                [](const std::string& name, const RecordedFrame& f) { return name < f.file_name; });
    frames.insert(pos, std::move(frame));
    if (!e.recording.first_frame_size || number < e.first_number) {
      e.recording.first_frame_size = size;
      e.first_number = number;
    }
  }
  if (e.writing == 0) written_.notify_all();
  if (!wrote) return base::Fail(wrote.error());
  return base::Ok();
}

std::optional<OpenRecording> Recordings::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end() || it->second.closing) return std::nullopt;
  // The entry's address stays put while others are added (not its iterator).
  Entry* e = &it->second;
  e->closing = true;
  written_.wait(lock, [e] { return e->writing == 0; });
  OpenRecording rec = std::move(e->recording);
  open_.erase(id);
  return rec;
}

Recordings::~Recordings() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : open_) ids.push_back(id);
  }
  for (const std::string& id : ids) Cancel(id);
}

void Recordings::Cancel(const std::string& id) {
  auto rec = Remove(id);
  if (rec) base::RemoveTree(rec->folder);
}

base::Result<std::string> Recordings::Stop(const std::string& id, const StopRequest& request) {
  auto rec = Remove(id);
  if (!rec) return base::Fail("no such recording");
  auto answer = deps_.stored ? encode_recording(*deps_.stored, *rec, request, deps_.stop)
                             : base::Result<std::string>(base::Fail("no place to save recordings"));
  base::RemoveTree(rec->folder);
  return answer;
}

}  // namespace quenlor::desktop::recording
