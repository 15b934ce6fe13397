#include "agent/internal/term/view_modes.h"

#include "pkg/base/strings.h"

namespace quenlor::term {
namespace {

bool IsModeByte(char c) { return (c >= '0' && c <= '9') || c == ';'; }

// Matches ESC [ ? [0-9;]+ [hl] at s[i]; returns the end of the match or 0.
// The numbers are set to [num_begin, num_end) and the final byte to *fin.
size_t MatchMode(std::string_view s, size_t i, size_t* num_begin, size_t* num_end, char* fin) {
  if (i + 3 >= s.size() || s[i] != '\x1b' || s[i + 1] != '[' || s[i + 2] != '?') return 0;
  size_t j = i + 3;
  while (j < s.size() && IsModeByte(s[j])) ++j;
  if (j == i + 3 || j >= s.size() || (s[j] != 'h' && s[j] != 'l')) return 0;
  *num_begin = i + 3;
  *num_end = j;
  *fin = s[j];
  return j + 1;
}

}  // namespace

void ViewModes::Scan(std::string_view piece) {
  if (carry_.empty()) {
    ScanJoined(piece);
    return;
  }
  std::string joined = std::move(carry_);
  carry_.clear();
  joined.append(piece);
  ScanJoined(joined);
}

void ViewModes::ScanJoined(std::string_view s) {
  size_t nb = 0, ne = 0;
  char fin = 0;
  for (size_t i = s.find('\x1b'); i != std::string_view::npos; i = s.find('\x1b', i + 1)) {
    size_t end = MatchMode(s, i, &nb, &ne, &fin);
    if (end == 0) continue;
    for (const std::string& part : base::Split(s.substr(nb, ne - nb), ';')) {
      auto n = base::ParseInt(part);
      if (!n) continue;
      auto it = on_.find(*n);
      if (it != on_.end()) it->second = fin == 'h';
      else if (on_.size() < kMaxModes) on_.emplace(*n, fin == 'h');
    }
    i = end - 1;
  }
  size_t last = s.rfind('\x1b');
  if (last == std::string_view::npos || s.size() - last >= kMaxCarry) return;
  if (MatchMode(s, last, &nb, &ne, &fin) != 0) return;
  carry_.assign(s.substr(last));
}

std::string ViewModes::Preamble() const {
  std::string out;
  if (auto it = on_.find(1049); it != on_.end() && it->second) out += "\x1b[?1049h";
  for (const auto& [mode, on] : on_) {
    if (mode == 47 || mode == 1047 || mode == 1049) continue;
    out += "\x1b[?";
    out += std::to_string(mode);
    out += on ? 'h' : 'l';
  }
  out += "\x1b[0m\x1b[2J\x1b[H";
  return out;
}

}  // namespace quenlor::term
