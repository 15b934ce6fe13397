#include "desktop/recording/stored.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "desktop/config/config.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::recording {

namespace {

// A description file is a few kilobytes of steps at most.
constexpr size_t kMaxMetaBytes = 64u << 20;
// The page gets the whole file through the bridge as Base64 text, which
// holds several copies of it in memory at once; a video past this is refused.
constexpr size_t kMaxReadBytes = size_t{512} << 20;

// The stem of a recording file's name, when the name ends ".json" or ".mp4"
// (matched case-sensitively) and the stem is a recording name.
bool IsRecordingFileName(std::string_view file) {
  for (std::string_view ext : {std::string_view(".json"), std::string_view(".mp4")}) {
    if (base::HasSuffix(file, ext)) return is_recording_name(file.substr(0, file.size() - ext.size()));
  }
  return false;
}

// The project text as a relative path below the files root: leading
// separators dropped, then only plain names and "." steps.
std::optional<std::string> ProjectRelative(std::string_view project) {
  size_t start = project.find_first_not_of("/\\");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = project.substr(start);
  for (const std::string& step : base::Split(rest, '/')) {
    if (step == "..") return std::nullopt;
  }
  return std::string(rest);
}

struct Found {
  std::string started_at;
  nlohmann::ordered_json summary;
};

// True when path names a regular file itself, not a link to one.
bool IsPlainFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A video named in a description: a bare file name, never a path, so that a
// description can't make the listing look at files elsewhere.
bool IsBareFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The summary of one description file, or nullopt when it cannot be read or
// is no JSON. folder is the folder as listed (its paths go to the page), real
// its canonical form; the file is read from real and must stay inside it, so
// a link (or a folder swapped for one) can't bring in a file from elsewhere.
std::optional<Found> Summarise(const std::string& folder, const std::string& real, const std::string& file) {
  const std::string json_path = base::JoinPath(folder, file);
  const std::string real_path = base::JoinPath(real, file);
  if (!IsPlainFile(real_path)) return std::nullopt;
  auto text = base::ReadRegularFile(real_path, kMaxMetaBytes, real);
  if (!text) return std::nullopt;
  nlohmann::json meta = base::ParseJSON(*text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (meta.is_discarded()) return std::nullopt;
  auto field = [&](const char* key) -> nlohmann::json {
    if (!meta.is_object()) return nullptr;
    auto it = meta.find(key);
    return it == meta.end() ? nlohmann::json(nullptr) : *it;
  };
  nlohmann::json steps = field("steps");
  nlohmann::json video = field("video");
  nlohmann::ordered_json video_path = nullptr;
  if (video.is_string()) {
    const std::string name = video.get<std::string>();
    if (IsBareFileName(name) && IsPlainFile(base::JoinPath(real, name))) video_path = base::JoinPath(folder, name);
  }
  nlohmann::json started = field("startedAt");
  Found f;
  f.started_at = started.is_string() ? started.get<std::string>() : std::string();
  f.summary = nlohmann::ordered_json::object();
  f.summary["durationMs"] = field("durationMs");
  f.summary["error"] = field("error");
  f.summary["json"] = json_path;
  f.summary["name"] = file.substr(0, file.size() - 5);
  f.summary["startedAt"] = started;
  f.summary["steps"] = steps.is_array() ? steps.size() : size_t{0};
  f.summary["video"] = std::move(video_path);
  return f;
}

}  // namespace

std::optional<std::string> canonical_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool path_inside(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  if (!base::HasPrefix(path, folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

bool is_recording_name(std::string_view name) {
  if (name.size() < 6 || name.size() > 80 || !base::HasPrefix(name, "live-")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string files_root_from_config(const std::string& config_dir) {
  if (auto root = config::FilesRoot(config_dir); root && !root->empty()) return *root;
  auto home = base::HomeDir();
  if (home && !home->empty()) return *home;
  return ".";
}

Stored::Stored(Deps deps) : deps_(std::move(deps)) {}

base::Result<std::string> Stored::recordings_dir() const {
  if (!deps_.app_data_dir) return base::Fail("The application's data folder is unknown.");
  auto data = deps_.app_data_dir();
  if (!data) return base::Fail(data.error());
  return base::JoinPath(*data, "recordings");
}

std::vector<std::string> Stored::recording_folders(const std::optional<std::string>& project) const {
  std::vector<std::string> folders;
  if (project) {
    if (auto rel = ProjectRelative(*project)) {
      const std::string config_dir = deps_.config_dir ? deps_.config_dir() : std::string();
      if (auto root = canonical_path(files_root_from_config(config_dir))) {
        auto dir = canonical_path(base::JoinPath(*root, *rel));
        if (dir && path_inside(*dir, *root) && base::IsDir(*dir)) folders.push_back(base::JoinPath(*dir, "recordings"));
      }
    }
  }
  if (auto app = recordings_dir()) folders.push_back(*app);
  return folders;
}

base::Result<std::string> Stored::check_recording_path(const std::string& path) const {
  auto canonical = canonical_path(path);
  if (!canonical) return base::Fail(kNotARecording);
  if (!IsRecordingFileName(base::PathBase(*canonical))) return base::Fail(kNotARecording);
  const std::string parent = base::DirName(*canonical);
  if (base::PathBase(parent) != "recordings") return base::Fail(kNotARecording);
  const std::string config_dir = deps_.config_dir ? deps_.config_dir() : std::string();
  if (auto root = canonical_path(files_root_from_config(config_dir)); root && path_inside(parent, *root))
    return *canonical;
  if (auto app = recordings_dir()) {
    if (auto app_canonical = canonical_path(*app); app_canonical && *app_canonical == parent) return *canonical;
  }
  return base::Fail(kNotARecording);
}

std::string Stored::List(const std::optional<std::string>& project) const {
  std::vector<Found> found;
  for (const std::string& folder : recording_folders(project)) {
    // Paths travel to the page as JSON text; a folder whose path is not
    // UTF-8 cannot be named there.
    if (!base::ValidUTF8(folder)) continue;
    auto real = canonical_path(folder);
    if (!real) continue;
    auto names = base::ListNames(*real);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (!base::HasSuffix(name, ".json") || !is_recording_name(std::string_view(name).substr(0, name.size() - 5))) {
        continue;
      }
      if (auto f = Summarise(folder, *real, name)) found.push_back(std::move(*f));
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.started_at > b.started_at; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (Found& f : found) out.push_back(std::move(f.summary));
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<std::string> Stored::Read(const std::string& path) const {
  auto canonical = check_recording_path(path);
  if (!canonical) return base::Fail(canonical.error());
  // The file may have been replaced by a link since the check: what is read
  // must still lie in the checked folder.
  auto bytes = base::ReadRegularFile(*canonical, kMaxReadBytes, base::DirName(*canonical));
  if (!bytes) {
    struct stat st;
    if (::stat(canonical->c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxReadBytes) {
      return base::Fail(kTooLargeToRead);
    }
  }
  return bytes;
}

base::Status Stored::Reveal(const std::string& path) const {
  auto canonical = check_recording_path(path);
  if (!canonical) return base::Fail(canonical.error());
  if (!deps_.reveal) return base::Fail("The file manager can't be asked to show the file.");
  return deps_.reveal(*canonical);
}

}  // namespace quenlor::desktop::recording
