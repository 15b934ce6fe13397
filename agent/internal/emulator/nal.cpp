#include "agent/internal/emulator/nal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenlor::emulator {

namespace {

base::Error EndOfStream() { return base::Error("end of the video stream").WithKind(std::string(kEndOfStreamKind)); }

}  // namespace

base::Result<bool> NalReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR) return base::Fail(base::Error("read the video stream", base::ErrnoError(errno)));
  }
}

base::Result<NalUnit> NalReader::Next() {
  for (;;) {
    if (pos_ == len_) {
      if (ended_) return base::Fail(EndOfStream());
      auto more = fill();
      if (!more) return base::Fail(more.error());
      if (!*more) {
        ended_ = true;
        if (!started_) return base::Fail(EndOfStream());
        // The last unit ends with the stream; its trailing zeros are dropped.
        zeros_ = 0;
        NalUnit u{unit_.empty() ? 0 : static_cast<uint8_t>(unit_[0]) & 0x1f, std::move(unit_)};
        unit_.clear();
        if (u.bytes.empty() || u.type == 6) return base::Fail(EndOfStream());
        return u;
      }
    }
    const char* p = buf_ + pos_;
    const char* end = buf_ + len_;
    if (!started_) {
      // Only zero bytes and then a one may come before the first unit.
      while (p < end && *p == 0) ++zeros_, ++p;
      pos_ = static_cast<size_t>(p - buf_);
      if (p == end) continue;
      if (*p != 1 || zeros_ < 2) {
        return base::Fail("not an H.264 Annex B stream: it does not begin with a start code");
      }
      ++pos_;
      started_ = true;
      zeros_ = 0;
      continue;
    }
    while (p < end) {
      if (zeros_ == 0) {
        // Inside a unit: everything up to the next zero byte belongs to it.
        const char* z = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
        const char* stop = z ? z : end;
        unit_.append(p, static_cast<size_t>(stop - p));
        p = stop;
        if (!z) break;
      }
      const char c = *p++;
      if (c == 0) {
        ++zeros_;
        continue;
      }
      if (c == 1 && zeros_ >= 2) {
        // A start code: the unit before it is complete.
        zeros_ = 0;
        pos_ = static_cast<size_t>(p - buf_);
        NalUnit u{unit_.empty() ? 0 : static_cast<uint8_t>(unit_[0]) & 0x1f, std::move(unit_)};
        unit_.clear();
        if (u.bytes.empty() || u.type == 6) break;
        return u;
      }
      unit_.append(zeros_, '\0');
      unit_.push_back(c);
      zeros_ = 0;
    }
    if (p == end) pos_ = len_;
  }
}

}  // namespace quenlor::emulator
