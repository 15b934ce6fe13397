#include "agent/internal/automations/logtail.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/text.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace quenlor::automations {

namespace {

using namespace std::chrono_literals;

// Two names denote the same file when device and inode agree.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileID&) const = default;
};

class Follower {
 public:
  Follower(const Source& s, const RE2& re, const EmitFunc& emit)
      : s_(s), re_(re), emit_(emit), blockSearch_(!edgeAnchored(s.Regex)) {
    buf_ = std::make_unique<char[]>(logReadMax);
  }

  // Opens the path afresh; on failure everything stays as it was.
  base::Status reopen(bool fromEnd) {
    base::Fd fd(::open(s_.Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return base::Fail(base::PathError("open", s_.Path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", s_.Path, errno));
    f_ = std::move(fd);
    info_ = {st.st_dev, st.st_ino};
    off_ = fromEnd ? st.st_size : 0;
    partial_.clear();
    return base::Ok();
  }

  // Reads what was added since the last read and emits its complete lines;
  // goes on at once while reads fill the whole buffer.
  void read(const base::Stop& stop) {
    while (!stop.Raised()) {
      const ssize_t n = ::pread(f_.get(), buf_.get(), logReadMax, off_);
      if (n <= 0) return;
      off_ += n;
      lines(std::string_view(buf_.get(), static_cast<size_t>(n)));
      if (partial_.size() > logReadMax) partial_.clear();
      if (static_cast<size_t>(n) < logReadMax) return;
    }
  }

  // One poll's look at the path; false when the follower must give up.
  bool examine(const base::Stop& stop) {
    struct stat st {};
    if (::stat(s_.Path.c_str(), &st) != 0) return ++missing_ <= logMissingMax;
    missing_ = 0;
    if (FileID{st.st_dev, st.st_ino} == info_) {
      if (st.st_size < off_) {  // cut short in place: read it again from the start
        off_ = 0;
        partial_.clear();
      }
      return true;
    }
    // Another file has the name: what the old one still holds comes first,
    // its unfinished last line included, then the new file from its start.
    drain(stop);
    (void)reopen(false);
    return true;
  }

 private:
  // Splits the bytes (after what partial_ holds) at line feeds and emits
  // every complete line without its trailing carriage returns; partial_
  // keeps the rest. Lines are taken straight from the bytes read when no
  // unfinished line is waiting, so a steady stream copies only its tails.
  void lines(std::string_view data) {
    std::string_view rest = data;
    if (!partial_.empty()) {
      const void* lf = std::memchr(rest.data(), '\n', rest.size());
      if (!lf) {
        partial_.append(rest);
        return;
      }
      const size_t at = static_cast<const char*>(lf) - rest.data();
      partial_.append(rest.substr(0, at));
      rest.remove_prefix(at + 1);
      std::string line = std::move(partial_);
      partial_.clear();
      offer(trimCR(line));
    }
    const size_t last = rest.rfind('\n');
    if (last != std::string_view::npos) {
      scan(rest.substr(0, last + 1));
      rest.remove_prefix(last + 1);
    }
    partial_.append(rest);
  }

  // Offers the complete lines of block (which ends with a line feed). Where
  // the pattern allows it, one search runs over the whole block and only the
  // line in which a match starts is tried on its own: a line that matches
  // alone matches at the same place in the block, so none is missed, and a
  // match that crosses lines is not taken for one that doesn't.
  void scan(std::string_view block) {
    if (!blockSearch_) {
      while (!block.empty()) {
        const size_t at = static_cast<const char*>(std::memchr(block.data(), '\n', block.size())) - block.data();
        offer(trimCR(block.substr(0, at)));
        block.remove_prefix(at + 1);
      }
      return;
    }
    while (!block.empty()) {
      const re2::StringPiece text(block.data(), block.size());
      re2::StringPiece m;
      if (!re_.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return;
      const size_t at = m.data() - block.data();
      // An empty match after the last line feed belongs to no line.
      if (at >= block.size()) return;
      const void* before = at == 0 ? nullptr : ::memrchr(block.data(), '\n', at);
      const size_t from = before ? static_cast<const char*>(before) - block.data() + 1 : 0;
      const size_t end = static_cast<const char*>(std::memchr(block.data() + at, '\n', block.size() - at)) - block.data();
      offer(trimCR(block.substr(from, end - from)));
      block.remove_prefix(end + 1);
    }
  }

  // Reads the old file to its end; its pieces between line feeds are
  // matched as they are (no carriage returns removed, empty ones skipped),
  // and so is an unfinished last piece.
  void drain(const base::Stop& stop) {
    while (!stop.Raised()) {
      const ssize_t n = ::pread(f_.get(), buf_.get(), logReadMax, off_);
      if (n <= 0) break;
      off_ += n;
      std::string_view rest(buf_.get(), static_cast<size_t>(n));
      while (!rest.empty()) {
        const void* lf = std::memchr(rest.data(), '\n', rest.size());
        if (!lf) break;
        const size_t at = static_cast<const char*>(lf) - rest.data();
        partial_.append(rest.substr(0, at));
        if (!partial_.empty()) offer(partial_);
        partial_.clear();
        rest.remove_prefix(at + 1);
      }
      partial_.append(rest);
      // The same bound as for lines read in place.
      if (partial_.size() > logReadMax) partial_.clear();
    }
    if (!partial_.empty()) offer(partial_);
    partial_.clear();
  }

  // Whether the pattern may hold an assertion on the start or end of the
  // text (^, $, \A, \z), which a line meets at its edges only when alone.
  // Any such character counts, inside a class or escaped too.
  static bool edgeAnchored(std::string_view re) {
    return re.find_first_of("^$") != std::string_view::npos || re.find("\\A") != std::string_view::npos ||
           re.find("\\z") != std::string_view::npos;
  }

  static std::string_view trimCR(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  void offer(std::string_view line) {
    if (!RE2::PartialMatch(line, re_)) return;
    nlohmann::json data = nlohmann::json::object();
    data["line"] = line;
    data["path"] = s_.Path;
    Event ev;
    ev.Summary = oneLine(line);
    ev.Text = std::string(line);
    ev.Data = base::EncodeJSON(data);
    emit_(std::move(ev));
  }

  const Source& s_;
  const RE2& re_;
  const EmitFunc& emit_;
  base::Fd f_;
  FileID info_;
  off_t off_ = 0;
  std::string partial_;
  std::unique_ptr<char[]> buf_;
  int missing_ = 0;
  const bool blockSearch_;
};

}  // namespace

base::Status tailLog(const base::Stop& stop, const Source& s, const EmitFunc& emit, std::chrono::nanoseconds poll,
                     const Clock& clock) {
  RE2::Options opt;
  opt.set_log_errors(false);
  const RE2 re(s.Regex, opt);
  if (!re.ok()) return base::Fail(re.error());
  Follower fw(s, re, emit);
  if (auto st = fw.reopen(true); !st) return base::Fail(st.error().Wrap("can't open log"));
  for (;;) {
    fw.read(stop);
    if (!clock.Sleep(stop, poll)) return base::Ok();
    if (!fw.examine(stop)) return base::Fail(base::Format("log file %s is missing", s.Path));
  }
}

base::Status Engine::runLogTail(const base::Stop& stop, const Automation& a, const EmitFunc& emit) {
  return tailLog(stop, a.Src, emit, 1s, deps_.Clk);
}

}  // namespace quenlor::automations
