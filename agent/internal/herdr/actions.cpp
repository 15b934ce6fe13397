// Agent actions: prompt, answer, send text, read the screen and pick its question.
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::herdr {

namespace {

/// Whether the rune r is one of the runes of set.
bool inSet(char32_t r, std::u32string_view set) { return set.find(r) != std::u32string_view::npos; }

/// s without the runes of set at its start.
std::string_view trimLeftRunes(std::string_view s, std::u32string_view set) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (n == 0 || !inSet(r, set) || (r == base::kRuneError && n == 1)) break;
    s.remove_prefix(n);
  }
  return s;
}

/// The start of the last rune of s (an invalid byte counting as one).
size_t lastRuneStart(std::string_view s) {
  size_t i = s.size() - 1;
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (i > limit && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  auto [r, n] = base::DecodeRune(s.substr(i));
  if (i + n != s.size()) return s.size() - 1;  // not one whole rune: the last byte alone
  return i;
}

/// s without the runes of set at its end.
std::string_view trimRightRunes(std::string_view s, std::u32string_view set) {
  while (!s.empty()) {
    size_t i = lastRuneStart(s);
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (!inSet(r, set) || (r == base::kRuneError && n == 1)) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

std::string_view trimRunes(std::string_view s, std::u32string_view set) {
  return trimRightRunes(trimLeftRunes(s, set), set);
}

/// A screen line without its box frame and prompt marks.
std::string_view cleanLine(std::string_view line) {
  line = trimRunes(line, U"│|╭╮╰╯─━┃ \t");
  line = base::TrimSpaceRunes(line);
  line = trimLeftRunes(line, U"❯>›» ");
  return base::TrimSpaceRunes(line);
}

int asciiLetters(std::string_view s) {
  int n = 0;
  for (char c : s) n += ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ? 1 : 0;
  return n;
}

constexpr size_t kQuestionRunes = 120;

}  // namespace

std::string Question(std::string_view screen) {
  std::string text;
  text.reserve(screen.size());
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') continue;
    text += screen[i];
  }
  const std::vector<std::string> lines = base::Split(text, '\n');
  std::string_view result;
  for (const std::string& raw : lines) {
    std::string_view line = cleanLine(raw);
    if (asciiLetters(line) < 3) continue;
    result = line;
    if (base::HasSuffix(line, "?")) break;
  }
  if (base::RuneCount(result) > kQuestionRunes) {
    return std::string(base::CutRunes(result, kQuestionRunes - 1)) + "…";
  }
  return std::string(result);
}

// A JSON text holds characters only: broken bytes go as U+FFFD.
base::Status Prompt(const base::Stop& stop, const std::string& text, const Agent& a) {
  if (a.Core) return corePrompt(stop, text, a);
  auto r = callDeadline(stop, a.Socket, "agent.prompt", json{{"target", a.PaneID}, {"text", base::RepairUTF8(text)}},
                        kCallDeadline, false);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Answer(const base::Stop& stop, bool approve, const Agent& a) {
  std::string key = !approve ? "esc" : (a.Kind == "codex" ? "y" : "enter");
  if (a.Core) return coreKeys(stop, {key}, a);
  auto r = callDeadline(stop, a.Socket, "agent.send_keys", json{{"target", a.PaneID}, {"keys", json::array({key})}},
                        kCallDeadline, false);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status SendText(const base::Stop& stop, const std::string& text, const Agent& a) {
  if (a.Core) return base::Fail("herdr-core terminals take named keys, not raw text");
  auto r = callDeadline(stop, a.Socket, "pane.send_text", json{{"pane_id", a.PaneID}, {"text", base::RepairUTF8(text)}},
                        kCallDeadline, false);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::string> ReadScreen(const base::Stop& stop, bool ansi, const Agent& a) {
  if (a.Core) return coreRead(stop, 0, a);
  json params{{"pane_id", a.PaneID}, {"source", "visible"}, {"format", ansi ? "ansi" : "text"}, {"strip_ansi", !ansi}};
  auto raw = callDeadline(stop, a.Socket, "pane.read", params, kCallDeadline, true);
  if (!raw) return base::Fail(raw.error());
  auto v = decodeResult(*raw);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return std::string();
  auto read = v->find("read");
  if (read == v->end() || !read->is_object()) return std::string();
  auto t = read->find("text");
  if (t == read->end() || !t->is_string()) return std::string();
  return t->get<std::string>();
}

}  // namespace quenlor::herdr
