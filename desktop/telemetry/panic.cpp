// "desktop_panic": the report of a fault that ended a task, a thread or the
// process, and its prepared form for fatal signals, whose handler may only
// format numbers and write.
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <tuple>

#include "desktop/telemetry/internal.h"
#include "desktop/telemetry/telemetry.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/signals.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::telemetry {

using nlohmann::json;
using internal::Encode;
using internal::ErrorEvent;
using internal::Hole;

namespace {

constexpr uint64_t kSpoolLimit = 1048576;
constexpr int kMaxFrames = 64;

bool OnMainThread() { return gettid() == getpid(); }

std::string ThreadName() {
  if (OnMainThread()) return "main";
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "unnamed";
  return name;
}

std::string Backtrace() {
  void* pcs[kMaxFrames];
  int n = backtrace(pcs, kMaxFrames);
  std::string out;
  char** names = backtrace_symbols(pcs, n);
  for (int i = 0; i < n; ++i) {
    out += "  " + std::to_string(i) + ": " + (names ? names[i] : "?") + "\n";
  }
  std::free(names);
  return out;
}

// The error record shared by a thrown fault and a fatal signal.
ErrorRecord PanicRecord(const std::string& message, const std::string& file, const std::string& stack,
                        bool main, bool fatal) {
  std::string normalised(base::CutRunes(message, 80));
  for (char& c : normalised) {
    if (c >= '0' && c <= '9') c = '0';
  }
  ErrorRecord r;
  r.name = "desktop_panic";
  r.type = "panic";
  r.message = message;
  r.stack = stack;
  r.fingerprint = {"panic", file, normalised};
  r.fatal = fatal;
  r.handled = false;
  r.props = json{{"thread", main ? "main" : "other"}};
  return r;
}

// Values that mark where the signal path puts its own: none can occur in a
// record of this build (no text of it holds "@@", and the numbers are far
// from any time or sequence number it writes).
constexpr int64_t kTsMark = 1111111111111;
constexpr int64_t kSeqMark = 2222222222222;
constexpr std::string_view kNameMark = "@@thread@@";
constexpr std::string_view kFramesMark = "@@frames@@";

// Decimal digits of v into buf (at least 20 bytes); the length.
size_t Digits(uint64_t v, char* buf) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t out = 0;
  while (n > 0) buf[out++] = tmp[--n];
  return out;
}

}  // namespace

void Telemetry::ReportPanic(const Panic& p) noexcept {
  try {
    const std::string message = p.payload.value_or("panic");
    const std::string file = base::RepairUTF8(base::PathBase(p.file));
    const std::string location = file + ":" + std::to_string(p.line);
    const std::string thread = ThreadName();
    const std::string stack = "thread '" + thread + "' panicked at " + location + "\n" + Backtrace();
    const bool main = OnMainThread();
    CaptureError(PanicRecord(message, file, stack, main, main || p.ends_process));
  } catch (...) {
    // A report that fails is dropped; the caller's own handling goes on.
  }
}

void Telemetry::PrepareFatalSignals() {
  try {
    // The first backtrace loads the unwinder, which allocates: never in a
    // signal handler.
    void* pcs[1];
    (void)backtrace(pcs, 1);
    const std::string client = Encode(Client());
    std::lock_guard lock(spool_mu_);
    signals_wanted_ = true;
    RefreshSignalLinesLocked(client);
  } catch (...) {
  }
}

void Telemetry::RefreshSignalLinesLocked(const std::string& client_text) {
  const std::string config = deps_.config_dir();
  const std::string key = config + '\n' + client_text;
  if (signal_lines_.load() && key == signal_client_) return;
  auto made = std::make_unique<SignalLines>();
  const std::string tele = base::JoinPath(config, "telemetry");
  made->dirs = {config, tele, base::JoinPath(tele, "spool")};
  made->disabled = base::JoinPath(tele, "disabled");
  made->path = SpoolPath();
  const json client = base::ParseJSON(client_text).value_or(json());
  auto scrub = [this](std::string_view t, size_t n) { return Scrub(t, n); };
  for (const base::FatalSignal& s : base::kFatalSignals) {
    for (bool main : {true, false}) {
      const std::string stack =
          "thread '" + std::string(kNameMark) + "' panicked at " + s.name + "\n" + std::string(kFramesMark);
      ErrorRecord r = PanicRecord(s.message, s.name, stack, main, true);
      json e = ErrorEvent(r, 0, scrub, SanitizeProps(r.props));
      e["ts"] = kTsMark;
      e["seq"] = kSeqMark;
      const std::string text = Encode(json{{"client", client}, {"event", std::move(e)}}) + "\n";
      const std::pair<std::string, Hole> marks[] = {{"\"ts\":" + std::to_string(kTsMark), Hole::kTs},
                                                    {"\"seq\":" + std::to_string(kSeqMark), Hole::kSeq},
                                                    {std::string(kNameMark), Hole::kName},
                                                    {std::string(kFramesMark), Hole::kFrames}};
      // Each mark once, in the order they stand in the line.
      std::vector<std::tuple<size_t, size_t, Hole>> at;  // position, length, hole
      bool whole = true;
      for (const auto& [mark, hole] : marks) {
        size_t pos = text.find(mark);
        if (pos == std::string::npos || text.find(mark, pos + 1) != std::string::npos) whole = false;
        if (!whole) break;
        // The member names of ts and seq stay in the literal.
        size_t keep = hole == Hole::kTs ? 5 : hole == Hole::kSeq ? 6 : 0;
        at.emplace_back(pos + keep, mark.size() - keep, hole);
      }
      if (!whole) continue;
      std::sort(at.begin(), at.end());
      SignalLines::Line line;
      line.sig = s.sig;
      line.main = main;
      size_t from = 0;
      for (const auto& [pos, len, hole] : at) {
        line.pieces.push_back({text.substr(from, pos - from), hole});
        from = pos + len;
      }
      line.pieces.push_back({text.substr(from), Hole::kNone});
      made->lines.push_back(std::move(line));
    }
  }
  signal_client_ = key;
  const SignalLines* fresh = made.get();
  signal_kept_.push_back(std::move(made));
  signal_lines_.store(fresh);
}

void Telemetry::ReportFatalSignal(int sig) noexcept {
  const SignalLines* lines = signal_lines_.load();
  if (!lines) return;
  const bool main = OnMainThread();
  const SignalLines::Line* line = nullptr;
  for (const auto& l : lines->lines) {
    if (l.sig == sig && l.main == main) line = &l;
  }
  if (!line) return;
  struct stat st;
  if (::stat(lines->disabled.c_str(), &st) == 0) return;
  for (const std::string& d : lines->dirs) (void)::mkdir(d.c_str(), 0700);
  if (::stat(lines->path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kSpoolLimit) return;

  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  char ts[24], seq[24];
  const int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  const size_t ts_n = Digits(ms < 0 ? 0 : static_cast<uint64_t>(ms), ts);
  const size_t seq_n = Digits(seq_.fetch_add(1) + 1, seq);

  // The thread's name as a JSON string's content.
  char raw[17] = {};
  char name[17 * 6];
  size_t name_n = 0;
  if (main) {
    for (char c : std::string_view("main")) name[name_n++] = c;
  } else {
    (void)prctl(PR_GET_NAME, raw, 0, 0, 0);
    if (raw[0] == '\0') {
      for (char c : std::string_view("unnamed")) name[name_n++] = c;
    }
    for (size_t i = 0; i < 16 && raw[i] != '\0'; ++i) {
      unsigned char c = static_cast<unsigned char>(raw[i]);
      if (c == '"' || c == '\\') {
        name[name_n++] = '\\';
        name[name_n++] = static_cast<char>(c);
      } else if (c < 0x20 || c >= 0x80) {
        name[name_n++] = '?';
      } else {
        name[name_n++] = static_cast<char>(c);
      }
    }
  }

  void* pcs[kMaxFrames];
  const int frames = backtrace(pcs, kMaxFrames);
  char stack[kMaxFrames * 20];
  size_t stack_n = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < frames; ++i) {
    if (i > 0) stack[stack_n++] = ' ';
    stack[stack_n++] = '0';
    stack[stack_n++] = 'x';
    char tmp[16];
    size_t n = 0;
    uintptr_t v = reinterpret_cast<uintptr_t>(pcs[i]);
    do {
      tmp[n++] = kHex[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n > 0) stack[stack_n++] = tmp[--n];
  }

  struct iovec iov[16];
  int count = 0;
  for (const auto& piece : line->pieces) {
    if (count >= 15) break;
    iov[count++] = {const_cast<char*>(piece.literal.data()), piece.literal.size()};
    switch (piece.hole) {
      case Hole::kTs: iov[count++] = {ts, ts_n}; break;
      case Hole::kSeq: iov[count++] = {seq, seq_n}; break;
      case Hole::kName: iov[count++] = {name, name_n}; break;
      case Hole::kFrames: iov[count++] = {stack, stack_n}; break;
      case Hole::kNone: break;
    }
  }
  int fd = ::open(lines->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One write of the whole line, so that it lands whole beside other appends.
  while (::writev(fd, iov, count) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace quenlor::desktop::telemetry
