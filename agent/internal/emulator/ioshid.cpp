// The iOS touch relay: one Python process per booted simulator that turns
// touch lines into HID taps and swipes through idb.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "agent/internal/emulator/input_internal.h"
#include "agent/internal/emulator/internal.h"
#include "agent/internal/exec/env.h"
#include "agent/internal/exec/lookpath.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/xcshim/xcshim.h"

// The relay script, built into the program from idb_hid.py.
__asm__(
    ".section .rodata\n"
    ".global quenlor_idb_hid_py\n"
    ".global quenlor_idb_hid_py_end\n"
    "quenlor_idb_hid_py:\n"
    ".incbin \"" QUENLOR_IDB_HID_PY
    "\"\n"
    "quenlor_idb_hid_py_end:\n"
    ".previous\n");
extern "C" const char quenlor_idb_hid_py[];
extern "C" const char quenlor_idb_hid_py_end[];

namespace quenlor::emulator {
namespace {

using namespace std::chrono_literals;

constexpr auto kDescribeLimit = 5s;
// How long a touch waits for a start or stop of an emulator to let go of the
// started-device record; touches come on the control channel's message
// callback, which must not wait for a start script.
constexpr auto kStartedWait = 250ms;

const char* const kNeedsIdb = "iOS touch needs fb-idb installed via pipx (idb)";
const char* const kNeedsCompanion = "iOS touch needs idb_companion (brew install idb-companion)";

// The interpreter of the "fb-idb" pipx environment, or "".
std::string IosPythonBin() {
  auto home = base::HomeDir();
  if (!home || home->empty()) return {};
  std::string p = *home;
  for (const char* part : {".local", "pipx", "venvs", "fb-idb", "bin", "python"}) p = base::JoinPath(p, part);
  return base::FileExists(p) ? p : std::string();
}

// The idb companion: Homebrew's places first, then the search path; "".
std::string IosCompanionBin() {
  for (const char* p : {"/opt/homebrew/bin/idb_companion", "/usr/local/bin/idb_companion"})
    if (base::FileExists(p)) return p;
  auto found = exec::LookPath("idb_companion", exec::Environ());
  return found ? *found : std::string();
}

// The script's path, written once per process, or the error of that write.
const base::Result<std::string>& IdbHidScriptPath() {
  static std::once_flag once;
  static base::Result<std::string> path = base::Fail("not written");
  std::call_once(once, [] {
    auto dir = base::PrivateRuntimeDir();
    path = dir ? internal::WriteIdbHidScript(*dir) : base::Result<std::string>(base::Fail(dir.error()));
  });
  return path;
}

// Writes all of the line to the relay's socket without waiting: a relay that
// stopped reading is as good as gone. Never raises SIGPIPE.
bool SendLine(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A JSON number that fits the screen sizes of this world, else 0.
double Dimension(const nlohmann::json& dims, const char* key) {
  const auto* v = base::GetMember(dims, key);
  if (!v || !v->is_number()) return 0;
  double d = v->get<double>();
  return std::isfinite(d) && d > 0 && d < 1e6 ? d : 0;
}

}  // namespace

namespace internal {

std::string_view IdbHidScript() {
  return std::string_view(quenlor_idb_hid_py, static_cast<size_t>(quenlor_idb_hid_py_end - quenlor_idb_hid_py));
}

base::Result<std::string> WriteIdbHidScript(const std::string& folder) {
  const std::string path = base::JoinPath(folder, "quenlor-idb-hid.py");
  auto suffix = base::RandomHex(8);
  if (!suffix) return base::Fail(suffix.error());
  const std::string tmp = base::JoinPath(folder, ".quenlor-idb-hid-" + *suffix + ".tmp");
  if (auto st = base::WriteFileVia(tmp, path, IdbHidScript()); !st) return base::Fail(st.error());
  return path;
}

std::pair<int, int> ParseIosPoints(std::string_view describe_json) {
  auto j = base::ParseJSON(describe_json);
  if (!j) return {0, 0};
  const auto* dims = base::GetMember(*j, "screen_dimensions");
  if (!dims || !dims->is_object()) return {0, 0};
  double wp = Dimension(*dims, "width_points"), hp = Dimension(*dims, "height_points");
  std::pair<int, int> size{0, 0};
  if (wp > 0 && hp > 0) {
    size = {static_cast<int>(wp), static_cast<int>(hp)};
  } else {
    double w = Dimension(*dims, "width"), h = Dimension(*dims, "height"), d = Dimension(*dims, "density");
    if (w > 0 && h > 0 && d > 0) size = {static_cast<int>(w / d), static_cast<int>(h / d)};
  }
  if (size.first <= 0 || size.second <= 0) return {0, 0};
  return size;
}

}  // namespace internal

base::Status Manager::injectIOS(std::string_view action, double x, double y, const core::EmulatorEntry& e) {
  std::string udid;
  {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    for (auto until = std::chrono::steady_clock::now() + kStartedWait;
         !lock.owns_lock() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
      (void)lock.try_lock();
    }
    if (!lock.owns_lock()) return base::Fail(base::Errorf("emulator %q is being started or stopped", e.Name));
    if (auto it = startedAvd_.find(e.Name); it != startedAvd_.end()) udid = it->second;
  }
  if (udid.empty()) return base::Fail(base::Errorf("no booted simulator udid for %s", e.Name));

  auto [w, h] = iosScreen(udid);
  if (w <= 0 || h <= 0)
    return base::Fail(base::Errorf("could not determine iOS point size for %s (is idb working? `idb describe`)", udid));
  const int px = internal::ScalePosition(x, w), py = internal::ScalePosition(y, h);

  std::lock_guard<std::mutex> lock(injMu_);
  auto in = ensureIosHidLocked(udid);
  if (!in) return base::Fail(in.error());
  std::string act(action);
  for (char& c : act) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* letter = act == "DOWN" ? "D" : act == "MOVE" ? "M" : act == "UP" ? "U" : nullptr;
  if (!letter) return base::Ok();
  // The write never blocks (see SendLine), so it can be made under injMu_,
  // where no stop can close the socket beneath it.
  if (!SendLine(*in, base::Format("%s %d %d\n", letter, px, py))) {
    base::Error err = base::ErrnoError(errno);
    stopIosHidLocked();
    return base::Fail(base::Errorf("ios hid write: %w", err));
  }
  return base::Ok();
}

std::pair<int, int> Manager::iosScreen(const std::string& udid) {
  {
    std::lock_guard<std::mutex> lock(injMu_);
    if (iosW_ > 0 && iosH_ > 0) return {iosW_, iosH_};
  }
  auto idb = exec::LookPath("idb", exec::Environ());
  if (!idb) return {0, 0};
  base::Command cmd;
  cmd.program = *idb;
  cmd.args = {"describe", "--json"};
  cmd.env = xcshim::Env();
  if (!udid.empty()) cmd.args.insert(cmd.args.end(), {"--udid", udid});
  auto out = base::RunCapture(std::move(cmd), kDescribeLimit, &stop_);
  if (!out || !out->status.ok()) return {0, 0};
  auto size = internal::ParseIosPoints(out->out);
  if (size.first <= 0) return {0, 0};
  std::lock_guard<std::mutex> lock(injMu_);
  iosW_ = size.first;
  iosH_ = size.second;
  return size;
}

base::Result<int> Manager::ensureIosHid(const std::string& udid) {
  std::lock_guard<std::mutex> lock(injMu_);
  return ensureIosHidLocked(udid);
}

base::Result<int> Manager::ensureIosHidLocked(const std::string& udid) {
  if (iosHidIn_ >= 0 && iosHidUdid_ == udid) return iosHidIn_;
  stopIosHidLocked();

  const std::string python = IosPythonBin();
  if (python.empty()) return base::Fail(kNeedsIdb);
  const std::string companion = IosCompanionBin();
  if (companion.empty()) return base::Fail(kNeedsCompanion);
  const auto& script = IdbHidScriptPath();
  if (!script) return base::Fail(script.error());
  xcshim::RestartStaleCompanions(base::JoinPath(base::DirName(python), "idb"));

  // The relay reads its lines from one end of a socket pair: unlike a pipe,
  // a write to a relay that has gone fails with EPIPE and no signal.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return base::Fail(base::ErrnoError(errno).Wrap("ios hid socket"));
  base::Fd ours(ends[0]), theirs(ends[1]);
  ::shutdown(ours.get(), SHUT_RD);
  base::Command cmd;
  cmd.program = python;
  cmd.args = {*script, udid, companion};
  cmd.env = xcshim::Env();
  cmd.in = base::Stdio::Fd(theirs.get());
  auto proc = base::Process::Start(cmd);
  if (!proc) return base::Fail(proc.error());
  iosHid_ = std::make_unique<base::Process>(std::move(*proc));
  iosHidIn_ = ours.release();
  iosHidUdid_ = udid;
  log_.Debug("ios touch relay started", {{"udid", udid}, {"pid", static_cast<int64_t>(iosHid_->pid())}});
  return iosHidIn_;
}

void Manager::stopIosHid() {
  std::lock_guard<std::mutex> lock(injMu_);
  stopIosHidLocked();
}

void Manager::stopIosHidLocked() {
  if (iosHidIn_ >= 0) {
    ::close(iosHidIn_);
    iosHidIn_ = -1;
  }
  if (iosHid_) {
    (void)iosHid_->Signal(SIGKILL);
    (void)iosHid_->Wait();
    iosHid_.reset();
  }
  iosHidUdid_.clear();
}

Manager::RelayReaper::~RelayReaper() { m->stopIosHid(); }

}  // namespace quenlor::emulator
