#include "agent/internal/term/screen.h"

#include <algorithm>
#include <cstdint>

#include "agent/internal/term/screen_text.h"
#include "pkg/base/utf8.h"

namespace quenlor::term {
namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;
constexpr size_t kBaseFill = 64 * 1024;

// Puts r at the cursor: pads with blanks up to the column, then replaces or
// appends, and moves the cursor right.
void PutRune(RenderLine& l, char32_t r) {
  if (l.column > l.chars.size()) {
    size_t pad = std::min(l.column - l.chars.size(), l.fill_budget);
    l.chars.AppendBlanks(pad);
    l.fill_budget -= pad;
    l.column = std::min(l.column, l.chars.size());
  }
  l.chars.Write(l.column, std::u32string_view(&r, 1));
  ++l.column;
}

// Finishes the current line: appends its text (trailing blanks and tabs
// removed) to lines unless it is blank. chars is scratch space.
void FinishLine(RenderLine& l, std::vector<std::string>& lines, std::u32string& chars) {
  chars.clear();
  l.chars.AppendTo(chars);
  size_t end = chars.size();
  while (end > 0 && (chars[end - 1] == U' ' || chars[end - 1] == U'\t')) --end;
  bool blank = true;
  for (size_t i = 0; i < end && blank; ++i) blank = base::IsSpaceRune(chars[i]);
  if (!blank) {
    std::string text;
    text.reserve(end);
    for (size_t i = 0; i < end; ++i) {
      const char32_t r = chars[i];
      if (r < 0x80) {
        text.push_back(static_cast<char>(r));
      } else {
        base::AppendRune(text, r);
      }
    }
    lines.push_back(std::move(text));
  }
  l.chars.Clear();
  l.column = 0;
}

}  // namespace

size_t SkipEscape(std::string_view text, size_t i) {
  const size_t n = text.size();
  if (i + 1 >= n) return n;
  switch (text[i + 1]) {
    case '(':
    case ')':
    case '*':
    case '+':
      return std::min(i + 3, n);
    case 'P':
    case ']':
    case '^':
    case '_':
      for (size_t j = i + 2; j < n; ++j) {
        if (text[j] == kBel) return j + 1;
        if (text[j] == kEsc && j + 1 < n && text[j + 1] == '\\') return j + 2;
      }
      return n;
    case '[':
      for (size_t j = i + 2; j < n; ++j) {
        unsigned char c = static_cast<unsigned char>(text[j]);
        if (c >= 0x40 && c <= 0x7E) return j + 1;
      }
      return n;
    default:
      return i + 2;
  }
}

void ApplyCSI(std::string_view seq, RenderLine& l) {
  if (seq.empty()) return;
  const char final_byte = seq.back();
  const std::string_view params = seq.substr(0, seq.size() - 1);
  if (params.find_first_of("?>=<") != std::string_view::npos) return;
  size_t n = 0;
  for (char c : params) {
    if (c < '0' || c > '9') break;
    n = std::min(n * 10 + static_cast<size_t>(c - '0'), kMaxParam);
  }
  const size_t count = n == 0 ? 1 : n;
  auto& chars = l.chars;
  // How far right the cursor may go: the end of a long line, or kMaxColumn.
  const size_t limit = std::max(kMaxColumn, chars.size());
  switch (final_byte) {
    case '@':
      if (l.column < chars.size()) {
        size_t k = std::min({count, kMaxColumn, l.fill_budget});
        chars.InsertBlanks(l.column, k);
        l.fill_budget -= k;
      }
      break;
    case 'C':
      l.column = std::max(l.column, std::min(l.column + count, limit));
      break;
    case 'D':
      l.column = count >= l.column ? 0 : l.column - count;
      break;
    case 'G':
      l.column = std::min(count - 1, limit);
      break;
    case 'J':
    case 'K':
      if (n == 0) {
        chars.Truncate(l.column);
      } else if (n == 1) {
        chars.Blank(0, l.column);
      } else {
        chars.Clear();
      }
      break;
    case 'P':
      chars.Erase(l.column, count);
      break;
    case 'X':
      chars.Blank(l.column, count);
      break;
    default:
      break;
  }
}

std::vector<std::string> PlainLines(std::string_view out) {
  std::vector<std::string> lines;
  RenderLine cur;
  std::u32string scratch;  // the finished line's characters, reused
  // Legitimate output pads a few blanks per byte at most (a progress bar
  // jumping to column 80); a budget in proportion to the input bounds what
  // hostile cursor moves can make.
  cur.fill_budget = kBaseFill + std::min(out.size(), SIZE_MAX / 8) * 4;
  const size_t n = out.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(out[i]);
    switch (b) {
      case 0x08:
        if (cur.column > 0) --cur.column;
        ++i;
        break;
      case 0x09:
        PutRune(cur, U' ');
        ++i;
        break;
      case 0x0A:
        FinishLine(cur, lines, scratch);
        ++i;
        break;
      case 0x0D:
        cur.column = 0;
        ++i;
        break;
      case 0x1B: {
        size_t end = SkipEscape(out, i);
        if (i + 1 < n && out[i + 1] == '[') ApplyCSI(out.substr(i + 2, end - (i + 2)), cur);
        i = end;
        break;
      }
      default:
        if (b < 0x20 || b == 0x7F) {
          ++i;
        } else if (b < 0x80) {
          // Runs of printable ASCII are the common case: written in one go.
          size_t j = i;
          while (j < n && static_cast<unsigned char>(out[j]) >= 0x20 && static_cast<unsigned char>(out[j]) < 0x7F) ++j;
          if (cur.column > cur.chars.size()) {
            PutRune(cur, b);  // pads; the rest follows on from the end
            ++i;
          }
          cur.chars.WriteASCII(cur.column, out.substr(i, j - i));
          cur.column += j - i;
          i = j;
        } else {
          auto [r, len] = base::DecodeRune(out.substr(i));
          PutRune(cur, r);
          i += len;
        }
        break;
    }
  }
  FinishLine(cur, lines, scratch);
  return lines;
}

}  // namespace quenlor::term
