// The live drive state file of desktop runs.
#include "tools/brindlecast/livestate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/base/driver_process.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/random.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::brindlecast {
namespace {

constexpr size_t kMaxActionText = 200;

nlohmann::ordered_json ActionJSON(const LiveAction& a) {
  nlohmann::ordered_json j;
  j["op"] = a.op;
  if (a.x) j["x"] = *a.x;
  if (a.y) j["y"] = *a.y;
  if (a.x2) j["x2"] = *a.x2;
  if (a.y2) j["y2"] = *a.y2;
  if (!a.text.empty()) j["text"] = a.text;
  j["at"] = a.at;
  return j;
}

}  // namespace

std::string EncodeLiveState(const LiveDriveState& st) {
  nlohmann::ordered_json j;
  j["pid"] = st.pid;
  j["app"] = st.app;
  if (!st.window_title.empty()) j["windowTitle"] = st.window_title;
  if (!st.chat_session.empty()) j["chatSession"] = st.chat_session;
  if (st.last_action) j["lastAction"] = ActionJSON(*st.last_action);
  j["startedAt"] = st.started_at;
  return base::EncodeJSON(j);
}

base::Result<std::string> LiveStatePath() {
  auto dir = base::UserConfigDir();
  if (!dir) return base::Fail(dir.error());
  return base::JoinPath(base::JoinPath(base::JoinPath(*dir, "quenlor"), "live"), "desktop-drive.json");
}

LiveStateWriter::LiveStateWriter(std::string path, Clock now)
    : path_(std::move(path)), now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
  st_.pid = static_cast<int>(::getpid());
  st_.chat_session = base::Getenv("QUENLOR_EXEC_SESSION");
  st_.started_at = Stamp();
}

LiveStateWriter::~LiveStateWriter() = default;

std::string LiveStateWriter::Stamp() const { return base::FormatRFC3339(now_(), base::TimeZone::kUTC, 3); }

base::Status LiveStateWriter::Start() {
  std::lock_guard l(mu_);
  return FlushLocked();
}

void LiveStateWriter::SetApp(const std::string& app, const std::string& window_title) {
  std::lock_guard l(mu_);
  if (!app.empty()) st_.app = app;
  if (!window_title.empty()) st_.window_title = window_title;
  (void)FlushLocked();
}

std::string LiveStateWriter::App() const {
  std::lock_guard l(mu_);
  return st_.app;
}

void LiveStateWriter::Action(const std::string& op, std::optional<int> x, std::optional<int> y, std::optional<int> x2,
                             std::optional<int> y2, const std::string& text, const std::string&) {
  LiveAction a{op, x, y, x2, y2, text, {}};
  if (base::RuneCount(a.text) > kMaxActionText) a.text = std::string(base::CutRunes(a.text, kMaxActionText)) + "…";
  std::lock_guard l(mu_);
  a.at = Stamp();
  st_.last_action = std::move(a);
  (void)FlushLocked();
}

void LiveStateWriter::Close() {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  (void)::unlink(path_.c_str());
}

LiveDriveState LiveStateWriter::State() const {
  std::lock_guard l(mu_);
  return st_;
}

base::Status LiveStateWriter::FlushLocked() {
  if (closed_) return base::Ok();
  const std::string dir = base::DirName(path_);
  if (auto made = base::MkdirAll(dir, 0700); !made) return made;
  (void)::chmod(dir.c_str(), 0700);
  const std::string data = EncodeLiveState(st_);
  auto suffix = base::RandomHex(8);
  if (!suffix) return base::Fail(suffix.error());
  return base::WriteFileVia(base::JoinPath(dir, ".desktop-drive-" + *suffix + ".tmp"), path_, data, 0600);
}

std::shared_ptr<LiveStateWriter> StartLiveState(RunContext& ctx) {
  auto path = LiveStatePath();
  if (!path) {
    ctx.Say(base::Format("  note: live view state disabled: %v", path.error()));
    return nullptr;
  }
  auto w = std::make_shared<LiveStateWriter>(*path);
  if (auto started = w->Start(); !started) {
    ctx.Say(base::Format("  note: live view state disabled: %v", started.error()));
    return nullptr;
  }
  ctx.AddCleanup([w] { w->Close(); });
  // A stop closes the file before any clean-up that might hang; the writer
  // is not kept alive for it.
  ctx.OnStopSignal([weak = std::weak_ptr<LiveStateWriter>(w)] {
    if (auto live = weak.lock()) live->Close();
  });
  ctx.StopInOrder();
  return w;
}

bool IsBrindlecastProcess(int pid) { return base::IsBrindlecastProcess(pid); }

std::optional<int> LiveDriverPid(const std::string& path) {
  auto f = base::ReadLiveDriveFile(path);
  if (!f || !IsBrindlecastProcess(f->pid)) return std::nullopt;
  return f->pid;
}

}  // namespace quenlor::brindlecast
