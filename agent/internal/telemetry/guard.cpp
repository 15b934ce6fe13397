#include "agent/internal/telemetry/guard.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "agent/internal/telemetry/scrub.h"
#include "agent/internal/telemetry/telemetry.h"
#include "pkg/base/signals.h"

namespace quenlor::telemetry {
namespace {

// Field values that mark where the signal path puts its own: they cannot
// occur in a sender record (ids are UUIDs, whose longest run is 12 digits).
constexpr int64_t kTsMark = 1111111111111;
constexpr int64_t kSeqMark = 2222222222222;
constexpr std::string_view kStackMark = "@@stack@@";

constexpr size_t kMaxFrames = 64;

// The guard of the calling thread. Read by the signal path, so a plain
// pointer in static TLS (no lazy allocation on first access).
thread_local FaultScope* t_scope __attribute__((tls_model("initial-exec"))) = nullptr;

// Decimal digits of v into buf (at least 21 bytes); the length.
size_t Digits(int64_t v, char* buf) {
  char tmp[24];
  size_t n = 0;
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  size_t out = 0;
  if (neg) buf[out++] = '-';
  while (n > 0) buf[out++] = tmp[--n];
  return out;
}

// "0x" and the lower-case hex digits of v into buf (at least 19 bytes); the length.
size_t Hex(uintptr_t v, char* buf) {
  static constexpr char kHex[] = "0123456789abcdef";
  char tmp[20];
  size_t n = 0;
  do {
    tmp[n++] = kHex[v & 15];
    v >>= 4;
  } while (v != 0);
  size_t out = 0;
  buf[out++] = '0';
  buf[out++] = 'x';
  while (n > 0) buf[out++] = tmp[--n];
  return out;
}

}  // namespace

/// One spool line per fatal signal, cut where the time, the order number and
/// the stack go.
struct FaultScope::Lines {
  struct Line {
    int sig = 0;
    std::string head, afterTs, afterSeq, tail;
  };
  Uploader* uploader = nullptr;
  std::string path;
  std::vector<Line> lines;
};

FaultScope::FaultScope(std::string_view where) : where_(where), outer_(t_scope) {
  if (Uploader* u = Current()) {
    auto lines = std::make_unique<Lines>();
    lines->uploader = u;
    lines->path = u->spillPath();
    for (const base::FatalSignal& s : base::kFatalSignals) {
      Event e;
      e.t = "error";
      e.name = "agent_panic";
      e.ts = kTsMark;
      e.seq = kSeqMark;
      e.props["where"] = where_;
      ErrorInfo x;
      x.type = s.name;
      x.message = s.message;
      x.stack = std::string(kStackMark);
      x.fingerprint = Fingerprint({"agent", s.name, where_});
      x.fatal = true;
      x.handled = false;
      x.count = 1;
      e.error = std::move(x);
      std::string line = u->spoolLine(e);
      const std::string ts = "\"ts\":" + std::to_string(kTsMark);
      const std::string seq = "\"seq\":" + std::to_string(kSeqMark);
      size_t at_ts = line.find(ts), at_seq = line.find(seq), at_stack = line.find(kStackMark);
      if (at_ts == std::string::npos || at_seq == std::string::npos || at_stack == std::string::npos ||
          !(at_ts < at_seq && at_seq < at_stack)) {
        continue;
      }
      Lines::Line l;
      l.sig = s.sig;
      l.head = line.substr(0, at_ts + 5);
      l.afterTs = line.substr(at_ts + ts.size(), at_seq + 6 - (at_ts + ts.size()));
      l.afterSeq = line.substr(at_seq + seq.size(), at_stack - (at_seq + seq.size()));
      l.tail = line.substr(at_stack + kStackMark.size());
      lines->lines.push_back(std::move(l));
    }
    lines_ = std::move(lines);
    // The first backtrace loads the unwinder, which allocates; never in a
    // signal handler.
    void* pcs[1];
    (void)backtrace(pcs, 1);
  }
  t_scope = this;
  // Named last: a thread that carries the task's name is guarded already.
  if (gettid() != getpid()) {
    std::string name(where.substr(0, 15));
    pthread_setname_np(pthread_self(), name.c_str());
  }
}

FaultScope::~FaultScope() { t_scope = outer_; }

void FaultScope::ReportException() {
  if (!reported_.exchange(true)) reportCurrentException(where_);
}

void reportTerminate() {
  FaultScope* s = t_scope;
  if (s) s->ReportException();
}

void reportFatalSignal(int sig) noexcept {
  FaultScope* s = t_scope;
  if (!s || !s->lines_ || s->reported_.exchange(true)) return;
  const FaultScope::Lines& lines = *s->lines_;
  const FaultScope::Lines::Line* line = nullptr;
  for (const auto& l : lines.lines)
    if (l.sig == sig) line = &l;
  if (!line) return;

  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  char ts[24], seq[24];
  size_t ts_n = Digits(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000, ts);
  size_t seq_n = Digits(lines.uploader->takeSeq(), seq);

  void* pcs[kMaxFrames];
  int frames = backtrace(pcs, static_cast<int>(kMaxFrames));
  char stack[kMaxFrames * 20];
  size_t stack_n = 0;
  for (int i = 0; i < frames; ++i) {
    if (i > 0) stack[stack_n++] = ' ';
    stack_n += Hex(reinterpret_cast<uintptr_t>(pcs[i]), stack + stack_n);
  }

  int fd = open(lines.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One write of the whole line, so that it lands whole beside other appends.
  struct iovec iov[7] = {
      {const_cast<char*>(line->head.data()), line->head.size()},
      {ts, ts_n},
      {const_cast<char*>(line->afterTs.data()), line->afterTs.size()},
      {seq, seq_n},
      {const_cast<char*>(line->afterSeq.data()), line->afterSeq.size()},
      {stack, stack_n},
      {const_cast<char*>(line->tail.data()), line->tail.size()},
  };
  while (writev(fd, iov, 7) < 0 && errno == EINTR) {
  }
  fsync(fd);
  close(fd);
}

}  // namespace quenlor::telemetry
