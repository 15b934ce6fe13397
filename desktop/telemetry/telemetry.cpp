#include "desktop/telemetry/telemetry.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "desktop/telemetry/internal.h"
#include "pkg/base/digest.h"
#include "pkg/base/error.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::telemetry {

using nlohmann::json;

namespace {

constexpr uint64_t kSpoolLimit = 1048576;
constexpr size_t kMaxProps = 20;
constexpr size_t kMaxKey = 40;
constexpr size_t kMaxBreadcrumbs = 30;
constexpr const char* kEllipsis = "\u2026";

// A version-4 UUID. Without the system's random source, the clock and this
// object's address serve: the id only has to differ between runs.
std::string NewSessionId() {
  unsigned char b[16];
  if (!base::RandomFill(b, sizeof b)) {
    uint64_t x = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                 (static_cast<uint64_t>(getpid()) << 32) ^ reinterpret_cast<uintptr_t>(&b);
    for (int i = 0; i < 2; ++i) {
      // splitmix64
      x += 0x9e3779b97f4a7c15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      for (int k = 0; k < 8; ++k) b[i * 8 + k] = static_cast<unsigned char>(z >> (8 * k));
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Locale(const std::function<std::optional<std::string>(const char*)>& getenv) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> v = getenv(name);
    if (!v || !base::ValidUTF8(*v)) continue;
    if (v->empty() || *v == "C" || *v == "POSIX") continue;
    std::string part = v->substr(0, v->find_first_of(".@"));
    if (part.empty() || part.size() > 20) continue;
    std::replace(part.begin(), part.end(), '_', '-');
    return part;
  }
  return "";
}

std::string Fingerprint(const std::vector<std::string>& parts) {
  std::string text = "desktop";
  for (const std::string& p : parts) text += "|" + p;
  return base::HexEncode(base::Sha1(text).substr(0, 8));
}

}  // namespace

namespace internal {

std::string Encode(const json& j) { return base::EncodeJSON(j, {.escape_html = false}); }

}  // namespace internal

using internal::Encode;

Panic CurrentPanic(std::source_location where) {
  Panic p;
  p.file = where.file_name();
  p.line = where.line();
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      p.payload = ex.what();
    } catch (const base::Error& ex) {
      p.payload = ex.message();
    } catch (const std::string& s) {
      p.payload = s;
    } catch (const char* s) {
      if (s) p.payload = s;
    } catch (...) {
    }
  }
  return p;
}

Telemetry::~Telemetry() { signal_lines_.store(nullptr); }

Telemetry::Telemetry(Deps deps) : deps_(std::move(deps)), session_id_(NewSessionId()) {
  if (!deps_.now) deps_.now = [] { return std::chrono::system_clock::now(); };
  if (!deps_.monotonic) deps_.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!deps_.getenv) deps_.getenv = ProcessEnv;
  if (!deps_.config_dir) deps_.config_dir = [] { return std::string("."); };
  if (!deps_.scrub) {
    deps_.scrub = [](std::string_view text, size_t limit) {
      if (text.size() <= limit) return std::string(text);
      return std::string(base::TruncateUTF8(text, limit >= 3 ? limit - 3 : 0)) + kEllipsis;
    };
  }
}

std::string Telemetry::SpoolPath() const {
  return base::JoinPath(base::JoinPath(base::JoinPath(deps_.config_dir(), "telemetry"), "spool"),
                        "desktop-" + session_id_ + ".jsonl");
}

std::string Telemetry::Version() const {
  std::lock_guard lock(version_mu_);
  return version_.value_or(deps_.version);
}

std::string Telemetry::Scrub(std::string_view text, size_t limit) const { return deps_.scrub(text, limit); }

int64_t Telemetry::NowMillis() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deps_.now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

json Telemetry::Client() const {
  std::string install_id;
  const std::string id_path = base::JoinPath(base::JoinPath(deps_.config_dir(), "telemetry"), "install_id");
  if (auto text = base::ReadFile(id_path, 64u << 10)) {
    if (base::ValidUTF8(*text)) install_id = std::string(base::TrimSpace(*text));
  }
  json c = json::object();
  c["build"] = "";
  c["install_id"] = install_id;
  c["kind"] = "desktop";
  c["locale"] = Locale(deps_.getenv);
  c["os_version"] = "";
  c["platform"] = base::kOS;
  c["session_id"] = session_id_;
  c["version"] = Version();
  return c;
}

json Telemetry::SanitizeProps(const json& props) const {
  json out = json::object();
  if (!props.is_object()) return out;
  size_t visited = 0;
  for (const auto& [key, value] : props.items()) {
    if (visited++ >= kMaxProps) break;
    if (value.is_null()) continue;
    std::string k = key.size() > kMaxKey ? std::string(base::TruncateUTF8(key, kMaxKey - 3)) + kEllipsis : key;
    if (value.is_string()) {
      out[k] = Scrub(value.get_ref<const std::string&>(), 200);
    } else if (value.is_array() || value.is_object()) {
      out[k] = Scrub(Encode(value), 200);
    } else {
      out[k] = value;
    }
  }
  return out;
}

void Telemetry::CaptureEvent(std::string_view name, const json& props) {
  try {
    json e = json::object();
    e["t"] = "event";
    e["name"] = std::string(name);
    e["props"] = SanitizeProps(props);
    Spool(std::move(e));
  } catch (...) {
    // Best effort: a record that cannot be built is dropped.
  }
}

namespace internal {

json ErrorEvent(const ErrorRecord& r, int64_t now, const ScrubFn& scrub, json props) {
  json crumbs = json::array();
  size_t from = r.breadcrumbs.size() > kMaxBreadcrumbs ? r.breadcrumbs.size() - kMaxBreadcrumbs : 0;
  for (size_t i = from; i < r.breadcrumbs.size(); ++i) {
    crumbs.push_back(json{{"msg", scrub(r.breadcrumbs[i], 300)}, {"ts", now}});
  }
  json err = json::object();
  err["type"] = scrub(r.type, 200);
  err["message"] = scrub(r.message, 1000);
  err["stack"] = scrub(r.stack, 16384);
  err["fingerprint"] = Fingerprint(r.fingerprint);
  err["fatal"] = r.fatal;
  err["handled"] = r.handled;
  err["count"] = 1;
  err["breadcrumbs"] = std::move(crumbs);
  json e = json::object();
  e["t"] = "error";
  e["name"] = r.name;
  e["props"] = std::move(props);
  e["error"] = std::move(err);
  return e;
}

}  // namespace internal

void Telemetry::CaptureError(const ErrorRecord& r) {
  try {
    auto scrub = [this](std::string_view t, size_t n) { return Scrub(t, n); };
    Spool(internal::ErrorEvent(r, NowMillis(), scrub, SanitizeProps(r.props)));
  } catch (...) {
  }
}

void Telemetry::CaptureDesktopStart(const std::string& version) {
  {
    std::lock_guard lock(version_mu_);
    if (!version_) version_ = version;
  }
  CaptureEvent("desktop_start", json{{"arch", base::kMachine}, {"os", base::kOS}});
}

void Telemetry::RecordMainFocus(bool focused) {
  try {
    std::lock_guard lock(focus_mu_);
    const auto now = deps_.monotonic();
    if (focused) {
      if (!focus_since_) focus_since_ = now;
      return;
    }
    if (!focus_since_) return;
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now - *focus_since_).count();
    focus_since_.reset();
    if (secs < 1) return;
    json e = json::object();
    e["t"] = "metric";
    e["name"] = "desktop_time";
    e["value"] = std::min<int64_t>(secs, 3600);
    e["props"] = json::object();
    Spool(std::move(e));
  } catch (...) {
  }
}

void Telemetry::Spool(json event) {
  try {
    const std::string dir = base::JoinPath(deps_.config_dir(), "telemetry");
    if (base::FileExists(base::JoinPath(dir, "disabled"))) return;
    if (event.is_object()) {
      event["ts"] = NowMillis();
      event["seq"] = seq_.fetch_add(1) + 1;
    }
    const json client = Client();
    std::string line = Encode(json{{"client", client}, {"event", std::move(event)}});
    line += '\n';

    std::lock_guard lock(spool_mu_);
    if (signals_wanted_) {
      try {
        RefreshSignalLinesLocked(Encode(client));
      } catch (...) {
        // The lines prepared before stay in force.
      }
    }
    const std::string spool = base::JoinPath(dir, "spool");
    if (!base::MkdirAll(spool, 0700)) return;
    const std::string path = base::JoinPath(spool, "desktop-" + session_id_ + ".jsonl");
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kSpoolLimit) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    (void)base::WriteFull(fd, line);
    ::close(fd);
  } catch (...) {
  }
}

}  // namespace quenlor::desktop::telemetry
