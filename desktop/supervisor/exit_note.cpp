#include "desktop/supervisor/exit_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::supervisor {

namespace {

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t at = 0; at < s.size(); ++n) at += base::DecodeRune(s.substr(at)).second;
  return n;
}

}  // namespace

std::string StripLogTimestamp(std::string_view line) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::string(line);
  std::string_view word = line.substr(0, blank);
  if (RuneCount(word) >= 20 && word.size() > 4 && word[4] == '-' && word.find('T') != std::string_view::npos) {
    return std::string(line.substr(blank + 1));
  }
  return std::string(line);
}

std::string_view TrimRight(std::string_view text) {
  size_t end = 0;
  for (size_t at = 0; at < text.size();) {
    auto [r, n] = base::DecodeRune(text.substr(at));
    at += n;
    if (!base::IsSpaceRune(r)) end = at;
  }
  return text.substr(0, end);
}

bool IsPanicLine(std::string_view line) {
  return base::HasPrefix(line, "panic:") || base::HasPrefix(line, "fatal error:");
}

std::vector<std::string> NoteLines(std::string_view tail) {
  std::string text = base::RepairUTF8(tail);
  std::vector<std::string> lines;
  for (std::string& raw : base::Split(text, '\n')) {
    std::string_view line = TrimRight(raw);
    if (line.empty()) continue;
    lines.emplace_back(base::CutRunes(line, kNoteLineChars));
  }
  if (lines.size() > kNoteMaxLines) lines.erase(lines.begin(), lines.end() - kNoteMaxLines);
  return lines;
}

std::vector<std::string> TakeExitNote(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st {};
  std::string tail;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    off_t from = st.st_size > static_cast<off_t>(kNoteTailBytes) ? st.st_size - kNoteTailBytes : 0;
    tail.resize(static_cast<size_t>(st.st_size - from));
    size_t got = 0;
    while (got < tail.size()) {
      ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    tail.resize(got);
  }
  ::close(fd);
  if (!ok) return {};
  ::unlink(path.c_str());
  return NoteLines(tail);
}

ExitCause ExplainExit(const std::vector<std::string>& note) {
  if (note.empty()) return {"killed", std::nullopt};
  for (const std::string& line : note) {
    if (IsPanicLine(line)) return {"crash", line};
  }
  for (auto it = note.rbegin(); it != note.rend(); ++it) {
    std::string s = StripLogTimestamp(*it);
    if (base::HasPrefix(s, "quenlor: ")) return {"error", s};
  }
  for (auto it = note.rbegin(); it != note.rend(); ++it) {
    std::string s = StripLogTimestamp(*it);
    if (base::HasPrefix(s, "received signal")) return {"signal", s};
  }
  return {"crash", StripLogTimestamp(note.front())};
}

std::string ExitText(std::optional<int> code, std::optional<int> signal) {
  if (signal) return "signal " + std::to_string(*signal);
  if (code) return "exit status " + std::to_string(*code);
  return "unknown";
}

}  // namespace quenlor::desktop::supervisor
