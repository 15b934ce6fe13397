#include "pkg/base/lines.h"

#include <unistd.h>

#include <cerrno>

#include "pkg/base/process.h"
#include "pkg/base/utf8.h"
#include "pkg/base/waiter.h"

namespace quenlor::base {

LineSplitter::LineSplitter(size_t max_line, LongLine too_long, std::function<void(size_t)> on_drop)
    : max_line_(max_line), too_long_(too_long), on_drop_(std::move(on_drop)) {}

void LineSplitter::End() {
  ended_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
}

bool LineSplitter::Give(std::string_view line, const OnLine& on_line) {
  if (on_line(line)) return true;
  End();
  return false;
}

bool LineSplitter::Add(std::string_view piece, const OnLine& on_line) {
  if (ended_) return false;
  while (!piece.empty()) {
    const size_t lf = piece.find('\n');
    const bool ends = lf != std::string_view::npos;
    const std::string_view part = piece.substr(0, ends ? lf : piece.size());
    piece.remove_prefix(ends ? lf + 1 : piece.size());

    if (skipping_) {
      if (ends) skipping_ = false;
      continue;
    }
    if (part.size() > max_line_ - pending_.size()) {
      if (too_long_ == LongLine::kStop) {
        End();
        return false;
      }
      if (too_long_ == LongLine::kDrop) {
        // Told when the limit is crossed, not at the line's end, which may never come.
        ++dropped_;
        if (on_drop_) on_drop_(pending_.size() + part.size());
        pending_.clear();
        pending_.shrink_to_fit();
        skipping_ = !ends;
        continue;
      }
      pending_.append(part);
      if (too_long_ == LongLine::kFlush) {
        if (!Give(pending_, on_line)) return false;
        pending_.clear();
        continue;
      }
      size_t start = 0;
      while (pending_.size() - start > max_line_) {
        size_t cut = TruncateUTF8(std::string_view(pending_).substr(start), max_line_).size();
        if (cut == 0) cut = max_line_ > 0 ? max_line_ : 1;  // a limit below one character
        if (!Give(std::string_view(pending_).substr(start, cut), on_line)) return false;
        start += cut;
      }
      pending_.erase(0, start);
    } else {
      pending_.append(part);
    }
    if (ends) {
      if (!Give(pending_, on_line)) return false;
      pending_.clear();
    }
  }
  return true;
}

bool LineSplitter::Finish(const OnLine& on_line) {
  if (ended_) return false;
  if (pending_.empty()) return true;
  std::string last = std::move(pending_);
  pending_.clear();
  return Give(last, on_line);
}

Wake StreamLines(Process& process, const Waiter& waiter, const LineSplitter::OnLine& on_line, LineSplitter lines) {
  return StreamLines(process.fd(Process::Stream::kOut), waiter, on_line, std::move(lines));
}

Wake StreamLines(int fd, const Waiter& waiter, const LineSplitter::OnLine& on_line, LineSplitter lines) {
  if (fd < 0) return Wake::kFailed;
  char buf[8192];
  Wake how = Wake::kReady;
  for (;;) {
    const Wake w = waiter.Wait(fd, POLLIN);
    if (w == Wake::kStopped) return w;
    if (w != Wake::kReady) {
      how = Wake::kFailed;
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) how = Wake::kFailed;
    if (n <= 0) break;
    if (!lines.Add(std::string_view(buf, static_cast<size_t>(n)), on_line)) return Wake::kReady;
  }
  lines.Finish(on_line);
  return how;
}

}  // namespace quenlor::base
