#include "pkg/base/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "pkg/base/rfc3339.h"
#include "pkg/base/utf8.h"

namespace quenlor::base {
namespace {

// ASCII bytes that may stand in a bare value: printable, not space, '=' or '"'.
// A backslash stays bare, as in Go's text handler.
constexpr std::array<bool, 256> kBareASCII = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7F; ++c) t[c] = c != '=' && c != '"';
  return t;
}();

// ASCII bytes that Quote writes as they are.
constexpr std::array<bool, 256> kPlainInQuotes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Whether s from byte i on (all bytes before it being bare ASCII) must be quoted.
bool NeedsQuotingFrom(std::string_view s, size_t i) {
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kBareASCII[c]) return true;
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    // An encoded U+FFFD is quoted too: it cannot be told from a repaired byte.
    if (r == kRuneError || !IsPrintRune(r)) return true;
    i += n;
  }
  return false;
}

constexpr char kHex[] = "0123456789abcdef";

// Go's strconv.Quote, appending (the same output as Quote of format.h).
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    size_t run = i;
    while (run < n && kPlainInQuotes[p[run]]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      char esc = 0;
      switch (c) {
        case '"': esc = '"'; break;
        case '\\': esc = '\\'; break;
        case '\a': esc = 'a'; break;
        case '\b': esc = 'b'; break;
        case '\f': esc = 'f'; break;
        case '\n': esc = 'n'; break;
        case '\r': esc = 'r'; break;
        case '\t': esc = 't'; break;
        case '\v': esc = 'v'; break;
        default: break;
      }
      if (esc) {
        const char two[2] = {'\\', esc};
        out.append(two, 2);
      } else {
        const char four[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        out.append(four, 4);
      }
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s.substr(i));
    if (r == kRuneError && len <= 1) {
      const char four[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(four, 4);
      i += 1;
      continue;
    }
    if (IsPrintRune(r)) {
      out.append(s.substr(i, len));
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
    i += len;
  }
  out += '"';
}

template <typename T>
void AppendInt(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Go's strconv.FormatFloat(f, 'g', -1, 64): the shortest digits that read
// back the same, in exponent form when the exponent is below -4 or at least 6.
void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr);
  int exp = 0;
  if (auto e = s.rfind('e'); e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  }
  if (exp < -4 || exp >= 6) {
    out.append(s);
    return;
  }
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, fix.ptr);
}

// The local date and time of one second and its zone, written by the shared
// RFC 3339 formatter and kept per thread until the second changes; the
// milliseconds go between the two.
struct TimeCache {
  int64_t sec = INT64_MIN;
  std::string prefix;  // "2026-12-21T13:50:44"
  std::string zone;    // "Z" or "+01:00"
};

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  thread_local TimeCache cache;
  int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int milli = static_cast<int>(ms - sec * 1000);
  if (sec != cache.sec) {
    const std::chrono::system_clock::time_point whole_second{std::chrono::seconds(sec)};
    const std::string whole = FormatRFC3339(whole_second, TimeZone::kLocal);
    constexpr size_t kDateTime = 19;  // "YYYY-MM-DDThh:mm:ss"
    cache.prefix = whole.substr(0, kDateTime);
    cache.zone = whole.substr(kDateTime);
    cache.sec = sec;
  }
  out += cache.prefix;
  char frac[4] = {'.', static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
                  static_cast<char>('0' + milli % 10)};
  out.append(frac, 4);
  out += cache.zone;
}

void AppendAttrValue(std::string& out, const FmtArg& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          AppendLogText(out, x);
        } else if constexpr (std::is_same_v<T, const Error*>) {
          AppendLogText(out, x ? std::string_view(x->message()) : std::string_view("<nil>"));
        } else {
          // Numbers, booleans and durations never need quotes.
          AppendAttrText(out, v);
        }
      },
      v.value());
}

// How records reach the descriptor without SIGPIPE.
enum class Sink { kUnknown, kSocket, kOther };

Sink SinkOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Sink::kOther;
  return S_ISSOCK(st.st_mode) ? Sink::kSocket : Sink::kOther;
}

// Waits up to this long in all for a full non-blocking descriptor.
constexpr int kFullWaitMs = 250;

}  // namespace

std::string_view LevelName(Level l) {
  static const std::array<std::string, 41> names = [] {
    std::array<std::string, 41> t;
    for (int i = 0; i < 41; ++i) {
      int v = i - 20;
      const char* base;
      int delta;
      if (v < 0) {
        base = "DEBUG", delta = v + 4;
      } else if (v < 4) {
        base = "INFO", delta = v;
      } else if (v < 8) {
        base = "WARN", delta = v - 4;
      } else {
        base = "ERROR", delta = v - 8;
      }
      t[i] = base;
      if (delta != 0) {
        if (delta > 0) t[i] += '+';
        t[i] += std::to_string(delta);
      }
    }
    return t;
  }();
  int v = static_cast<int>(l);
  if (v < -20) return "DEBUG";
  if (v > 20) return "ERROR";
  return names[v + 20];
}

void AppendLogText(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size() && kBareASCII[p[i]]) ++i;
  if (!s.empty() && (i == s.size() || !NeedsQuotingFrom(s, i))) {
    out.append(s);
  } else {
    AppendQuoted(out, s);
  }
}

void AppendAttrText(std::string& out, const FmtArg& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          out.append(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          AppendInt(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, x);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += FormatDuration(x);
        } else if constexpr (std::is_same_v<T, const Error*>) {
          out += x ? std::string_view(x->message()) : std::string_view("<nil>");
        }
      },
      v.value());
}

std::string AttrText(const FmtArg& v) {
  std::string out;
  AppendAttrText(out, v);
  return out;
}

namespace {

// How one writer reaches a descriptor: what kind of sink it is and whether
// SIGPIPE would end the process.
struct WriteState {
  Sink sink = Sink::kUnknown;
  // Looked at again each second (a daemon that ignores SIGPIPE then pays
  // nothing for the guard).
  bool pipe_kills = true;
  int64_t pipe_checked_sec = INT64_MIN;

  void CheckPipeSignal(std::chrono::system_clock::time_point now);
  // Writes all of data or gives up; true when all of it was written.
  bool WriteAll(int fd, const char* data, size_t len, size_t* written);
  ssize_t WriteOnce(int fd, const char* data, size_t len);
};

void WriteState::CheckPipeSignal(std::chrono::system_clock::time_point now) {
  int64_t sec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (sec == pipe_checked_sec) return;
  pipe_checked_sec = sec;
  struct sigaction sa {};
  pipe_kills = sigaction(SIGPIPE, nullptr, &sa) != 0 || (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_DFL);
}

ssize_t WriteState::WriteOnce(int fd, const char* data, size_t len) {
  if (sink == Sink::kUnknown) sink = SinkOf(fd);
  if (sink == Sink::kSocket) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    sink = Sink::kOther;  // the descriptor was replaced by something else
  }
  if (!pipe_kills) return write(fd, data, len);
  // A pipe whose reader is gone raises SIGPIPE; keep it blocked for the write
  // and take back the one the write raised, so the process lives on whatever
  // its signal set-up.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

bool WriteState::WriteAll(int fd, const char* data, size_t len, size_t* written) {
  *written = 0;
  int waited_ms = 0;
  while (*written < len) {
    ssize_t n = WriteOnce(fd, data + *written, len - *written);
    if (n > 0) {
      *written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waited_ms < kFullWaitMs) {
      struct pollfd p {fd, POLLOUT, 0};
      auto start = std::chrono::steady_clock::now();
      int rc = poll(&p, 1, kFullWaitMs - waited_ms);
      waited_ms += std::max<int>(
          1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
      if (rc < 0 && errno != EINTR) return false;
      continue;
    }
    return false;  // closed, broken or full for too long: drop the rest
  }
  return true;
}

}  // namespace

std::mutex& LineLock(int fd) {
  // A few locks shared by descriptor number; two descriptors on one lock
  // only wait for each other. Never destroyed: lines may still be written
  // while the process exits.
  static constexpr size_t kLocks = 16;
  static std::mutex* locks = new std::mutex[kLocks];
  return locks[static_cast<size_t>(fd < 0 ? 0 : fd) % kLocks];
}

bool WriteLine(int fd, std::string_view line) {
  WriteState st;
  std::lock_guard lock(LineLock(fd));
  st.CheckPipeSignal(std::chrono::system_clock::now());
  size_t written = 0;
  if (st.WriteAll(fd, line.data(), line.size(), &written)) return true;
  if (written > 0 && line.back() == '\n') st.WriteAll(fd, "\n", 1, &written);
  return false;
}

struct TextHandler::Impl {
  std::mutex mu;
  WriteState out;
  bool partial = false;  // the last line was cut short
};

TextHandler::TextHandler(int fd, Level min_level) : fd_(fd), min_(min_level), impl_(std::make_shared<Impl>()) {}

void TextHandler::Format(const Record& r, std::string& out) {
  out += "time=";
  AppendTime(out, r.time);
  out += " level=";
  out += LevelName(r.level);
  out += " msg=";
  AppendLogText(out, r.msg);
  for (const OwnedAttr& a : r.context) {
    out += ' ';
    AppendLogText(out, a.key);
    out += '=';
    AppendLogText(out, a.value);
  }
  for (const LogAttr& a : r.attrs) {
    out += ' ';
    AppendLogText(out, a.key);
    out += '=';
    AppendAttrValue(out, a.value);
  }
  out += '\n';
}

void TextHandler::Handle(const Record& r) {
  if (!Enabled(r.level)) return;
  thread_local std::string buf;
  buf.clear();
  Format(r, buf);
  {
    std::lock_guard lock(impl_->mu);
    std::lock_guard line(LineLock(fd_));
    impl_->out.CheckPipeSignal(std::chrono::system_clock::now());
    size_t written = 0;
    if (impl_->partial) {
      // End the line that was cut short so this record starts on its own.
      if (impl_->out.WriteAll(fd_, "\n", 1, &written)) impl_->partial = false;
    }
    if (!impl_->partial) {
      bool all = impl_->out.WriteAll(fd_, buf.data(), buf.size(), &written);
      impl_->partial = !all && written > 0;
    }
  }
  if (buf.capacity() > 64 * 1024) std::string().swap(buf);
}

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<Handler> h) : handler_(std::move(h)) {}

Logger Logger::With(std::string_view key, const FmtArg& value) const {
  auto ctx = context_ ? std::make_shared<std::vector<OwnedAttr>>(*context_) : std::make_shared<std::vector<OwnedAttr>>();
  ctx->push_back(OwnedAttr{std::string(key), AttrText(value)});
  Logger l(handler_);
  l.context_ = std::move(ctx);
  return l;
}

Logger Logger::Component(std::string_view name) const {
  auto ctx = std::make_shared<std::vector<OwnedAttr>>();
  if (context_)
    for (const auto& a : *context_)
      if (a.key != "component") ctx->push_back(a);
  ctx->push_back(OwnedAttr{"component", std::string(name)});
  Logger l(handler_);
  l.context_ = std::move(ctx);
  return l;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<LogAttr> attrs, std::source_location where) const {
  if (!handler_ || !handler_->Enabled(l)) return;
  Record r{
      .time = std::chrono::system_clock::now(),
      .level = l,
      .msg = msg,
      .context = context_ ? std::span<const OwnedAttr>(*context_) : std::span<const OwnedAttr>(),
      .attrs = std::span<const LogAttr>(attrs.begin(), attrs.size()),
      .source = where,
  };
  handler_->Handle(r);
}

namespace {

struct DefaultState {
  std::mutex mu;
  Logger logger{std::make_shared<TextHandler>(2, Level::Debug)};
};

// Never destroyed: records may still be logged while the process exits.
DefaultState& Default() {
  static DefaultState* state = new DefaultState;
  return *state;
}

}  // namespace

Logger DefaultLogger() {
  DefaultState& d = Default();
  std::lock_guard lock(d.mu);
  return d.logger;
}

void SetDefaultLogger(Logger l) {
  DefaultState& d = Default();
  std::lock_guard lock(d.mu);
  d.logger = std::move(l);
}

}  // namespace quenlor::base
