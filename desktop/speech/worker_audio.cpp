#include "desktop/speech/worker_audio.h"

#include <fcntl.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"

namespace quenlor::desktop::speech::worker {
namespace {

uint16_t Le16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
uint32_t Le32(const char* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }

constexpr uint16_t kPcm = 1;
constexpr uint16_t kExtensible = 0xFFFE;

// Reads exactly n bytes from a descriptor that doesn't block, waiting for
// each piece; false at the end or on an error. A pipe that has had no writer
// yet reads as ended, but its end is the hang-up after a writer: until then
// its first bytes are waited for. The input is watched by a thread of its own
// meanwhile.
bool ReadWhole(int fd, bool pipe, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, buf, n);
    if (got > 0) {
      buf += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) return false;
    if (got == 0 && !pipe) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if ((p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return false;
  }
  return true;
}

base::Error NotWav(std::string_view why) { return base::Error("not a WAV file of 16-bit PCM: " + std::string(why)); }

class WavAudio : public Audio {
 public:
  WavAudio(base::Fd fd, int rate, int channels, uint64_t data_size)
      : fd_(std::move(fd)), conv_(rate, channels), left_(data_size) {}
  int fd() const override { return fd_.get(); }

  base::Result<bool> Read(std::vector<int16_t>& out) override {
    if (left_ == 0) return false;
    char buf[32 << 10];
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, left_));
    const ssize_t n = read(fd_.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return true;
      return base::Fail(base::ErrnoError(errno).Wrap("read the file"));
    }
    if (n == 0) {
      left_ = 0;  // the file ends before its data chunk says: what there is counts
      return false;
    }
    left_ -= static_cast<uint64_t>(n);
    pending_.append(buf, static_cast<size_t>(n));
    conv_.Feed(pending_, out);
    return left_ != 0;
  }

 private:
  base::Fd fd_;
  Converter conv_;
  uint64_t left_;
  std::string pending_;
};

class Microphone : public Audio {
 public:
  explicit Microphone(pa_simple* s) : s_(s) {}
  ~Microphone() override { pa_simple_free(s_); }
  int fd() const override { return -1; }

  base::Result<bool> Read(std::vector<int16_t>& out) override {
    int16_t buf[kRate / 10];  // 100 ms
    int err = 0;
    if (pa_simple_read(s_, buf, sizeof buf, &err) < 0) {
      return base::Fail("read the sound input: " + std::string(pa_strerror(err)));
    }
    out.insert(out.end(), buf, buf + std::size(buf));
    return true;
  }

 private:
  pa_simple* s_;
};

}  // namespace

void Converter::Feed(std::string& bytes, std::vector<int16_t>& out) {
  const size_t frame = static_cast<size_t>(channels_) * 2;
  const size_t frames = bytes.size() / frame;
  const char* p = bytes.data();
  for (size_t i = 0; i < frames; i++, p += frame) {
    int64_t sum = 0;
    for (int c = 0; c < channels_; c++) sum += static_cast<int16_t>(Le16(p + 2 * c));
    const int64_t x = sum / channels_;
    if (rate_ == kRate) {
      out.push_back(static_cast<int16_t>(x));
      continue;
    }
    // The input sample covers kRate units, an output sample rate_ of them.
    int64_t have = kRate;
    while (have > 0) {
      const int64_t take = std::min<int64_t>(rate_ - filled_, have);
      acc_ += x * take;
      filled_ += take;
      have -= take;
      if (filled_ == rate_) {
        out.push_back(static_cast<int16_t>(std::clamp<int64_t>(acc_ / rate_, INT16_MIN, INT16_MAX)));
        acc_ = 0;
        filled_ = 0;
      }
    }
  }
  bytes.erase(0, frames * frame);
}

base::Result<std::unique_ptr<Audio>> OpenWav(const std::string& path) {
  // Opening a pipe without a writer, or a device, must not wait: only what
  // is read waits, beside the input.
  base::Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("look at", path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return base::Fail(NotWav("neither a file nor a pipe"));
  const bool pipe = S_ISFIFO(st.st_mode);
  char riff[12];
  if (!ReadWhole(fd.get(), pipe, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return base::Fail(NotWav("no RIFF header"));
  }
  int rate = 0, channels = 0, bits = 0, format = -1;
  for (;;) {
    char head[8];
    if (!ReadWhole(fd.get(), pipe, head, sizeof head)) return base::Fail(NotWav("no audio data"));
    const uint32_t size = Le32(head + 4);
    if (std::memcmp(head, "data", 4) == 0) {
      if (format < 0) return base::Fail(NotWav("the data comes before its format"));
      if (format != kPcm || bits != 16) return base::Fail(NotWav("another sample format"));
      if (channels < 1 || channels > 64 || rate < 1000 || rate > 768000) return base::Fail(NotWav("a bad format"));
      // Streamed files carry a size that only bounds the data: the end of
      // the file ends it as well.
      return std::unique_ptr<Audio>(std::make_unique<WavAudio>(std::move(fd), rate, channels, size));
    }
    const uint64_t padded = size + (size & 1u);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16 || size > 1024) return base::Fail(NotWav("a bad format chunk"));
      std::string fmt(padded, '\0');
      if (!ReadWhole(fd.get(), pipe, fmt.data(), fmt.size())) return base::Fail(NotWav("a cut format chunk"));
      format = Le16(fmt.data());
      channels = Le16(fmt.data() + 2);
      rate = static_cast<int>(Le32(fmt.data() + 4));
      bits = Le16(fmt.data() + 14);
      if (format == kExtensible && size >= 40) format = Le16(fmt.data() + 24);  // the sub-format's tag
      continue;
    }
    // Another chunk (a list of tags and the like): read past it.
    char skip[4096];
    for (uint64_t left = padded; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof skip, left));
      if (!ReadWhole(fd.get(), pipe, skip, n)) return base::Fail(NotWav("no audio data"));
      left -= n;
    }
  }
}

base::Result<std::unique_ptr<Audio>> OpenMicrophone() {
  const pa_sample_spec spec{.format = PA_SAMPLE_S16LE, .rate = kRate, .channels = 1};
  // Fragments of 100 ms: a read waits at most about that long.
  const pa_buffer_attr attr{.maxlength = static_cast<uint32_t>(-1),
                            .tlength = static_cast<uint32_t>(-1),
                            .prebuf = static_cast<uint32_t>(-1),
                            .minreq = static_cast<uint32_t>(-1),
                            .fragsize = kRate / 10 * 2};
  int err = 0;
  pa_simple* s =
      pa_simple_new(nullptr, "Quenlor", PA_STREAM_RECORD, nullptr, "Voice chat", &spec, nullptr, &attr, &err);
  if (!s) return base::Fail("open the sound input: " + std::string(pa_strerror(err)));
  return std::unique_ptr<Audio>(std::make_unique<Microphone>(s));
}

}  // namespace quenlor::desktop::speech::worker
