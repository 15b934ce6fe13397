#include "desktop/modelserver/library.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::modelserver {
namespace {

// Unicode white space and decimal digits, which RE2's \s and \d (ASCII only)
// do not cover.
#define QUENLOR_WS \
  "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"
#define QUENLOR_DIGIT "\\p{Nd}"
// A character that is none of Unicode's word characters (letters, marks,
// digits, connectors), on either side of a word: RE2's \b knows only ASCII.
#define QUENLOR_NOT_WORD "[^\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}]"

// "<li" followed by a word's end; the end's character is not part of the
// start (the segment begins right after "<li").
const RE2& ItemStart() {
  static const RE2 re("<li(?:" QUENLOR_NOT_WORD "|$)");
  return re;
}
constexpr size_t kItemStartSize = 3;
const RE2& NamePattern() {
  static const RE2 re("href=\"/library/([^\"?#]+)\"");
  return re;
}
const RE2& Paragraph() {
  static const RE2 re("(?s)<p[^>]*>(.*?)</p>");
  return re;
}
const RE2& Label() {
  static const RE2 re("<span[^>]*class=\"[^\"]*inline-flex[^\"]*\"[^>]*>([^<]+)</span>");
  return re;
}
const RE2& PullsInText() {
  static const RE2 re("(?i)([" QUENLOR_DIGIT ".]+" QUENLOR_WS "*[KMB]?)" QUENLOR_WS "*Pulls");
  return re;
}
const RE2& PullsInMarkup() {
  static const RE2 re("(?is)title=\"[" QUENLOR_DIGIT ",]+ downloads\"[^>]*>.*?<span[^>]*>" QUENLOR_WS
                      "*([" QUENLOR_DIGIT ".]+" QUENLOR_WS "*[KMB]?)" QUENLOR_WS "*</span>");
  return re;
}
const RE2& PullsWord() {
  static const RE2 re("(?i)(?:^|" QUENLOR_NOT_WORD ")Pulls(?:" QUENLOR_NOT_WORD "|$)");
  return re;
}
const RE2& Tag() {
  static const RE2 re("<[^>]+>");
  return re;
}
const RE2& WhiteSpace() {
  static const RE2 re(QUENLOR_WS "+");
  return re;
}
const RE2& DecimalReference() {
  static const RE2 re("&#(" QUENLOR_DIGIT "+);");
  return re;
}

#undef QUENLOR_WS
#undef QUENLOR_DIGIT
#undef QUENLOR_NOT_WORD

// Every occurrence of from, left to right and not overlapping, replaced by to.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Every match of re replaced by what fn makes of its first group.
template <typename Fn>
std::string ReplaceMatches(std::string_view text, const RE2& re, Fn fn) {
  std::string out;
  out.reserve(text.size());
  re2::StringPiece groups[2];
  int n = std::min(2, re.NumberOfCapturingGroups() + 1);
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, n)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    out.append(fn(n > 1 ? std::string_view(groups[1].data(), groups[1].size()) : std::string_view()));
    if (end == start) {  // an empty match: keep one byte and move on
      if (end < text.size()) out.push_back(text[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The first group of the first match of re in text, if any.
std::optional<std::string_view> FirstGroup(std::string_view text, const RE2& re) {
  re2::StringPiece groups[2];
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups, 2)) {
    return std::nullopt;
  }
  return std::string_view(groups[1].data(), groups[1].size());
}

// Every first group of the matches of re in text, in order.
std::vector<std::string_view> AllGroups(std::string_view text, const RE2& re) {
  std::vector<std::string_view> found;
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    found.emplace_back(groups[1].data(), groups[1].size());
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
  }
  return found;
}

std::string CleanFragment(std::string_view fragment) {
  std::string text = ReplaceMatches(fragment, Tag(), [](std::string_view) { return std::string(" "); });
  text = ReplaceAll(text, "&nbsp;", " ");
  text = ReplaceMatches(text, WhiteSpace(), [](std::string_view) { return std::string(" "); });
  return DecodeEntities(text);
}

std::string WithoutWhiteSpace(std::string_view text) {
  return ReplaceMatches(text, WhiteSpace(), [](std::string_view) { return std::string(); });
}

void AppendNew(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

std::vector<records::LibraryModel> ParseLibraryPage(std::string_view html) {
  // The segments between the item starts, the text before the first dropped.
  std::vector<std::string_view> segments;
  {
    re2::StringPiece match;
    size_t pos = 0;
    std::optional<size_t> segment_start;
    while (pos <= html.size() && ItemStart().Match(re2::StringPiece(html.data(), html.size()), pos, html.size(),
                                                   RE2::UNANCHORED, &match, 1)) {
      size_t start = static_cast<size_t>(match.data() - html.data());
      if (segment_start) segments.push_back(html.substr(*segment_start, start - *segment_start));
      segment_start = start + kItemStartSize;
      pos = *segment_start;
    }
    if (segment_start) segments.push_back(html.substr(*segment_start));
  }

  std::vector<records::LibraryModel> models;
  for (std::string_view segment : segments) {
    std::string_view item = segment.substr(0, segment.find("</li>"));
    auto name = FirstGroup(item, NamePattern());
    if (!name) continue;
    if (std::any_of(models.begin(), models.end(), [&](const records::LibraryModel& m) { return m.name == *name; })) {
      continue;
    }
    records::LibraryModel model;
    model.name = std::string(*name);

    std::optional<std::string> description, pulls_paragraph;
    for (std::string_view fragment : AllGroups(item, Paragraph())) {
      std::string text = CleanFragment(fragment);
      if (text.empty()) continue;
      if (RE2::PartialMatch(text, PullsWord())) {
        if (!pulls_paragraph) pulls_paragraph = std::move(text);
      } else if (!description) {
        description = std::move(text);
      }
    }
    model.description = description.value_or("");

    for (std::string_view raw : AllGroups(item, Label())) {
      std::string label = DecodeEntities(raw);
      if (label.empty()) continue;
      if (label[0] >= '0' && label[0] <= '9') {
        AppendNew(model.sizes, std::move(label));
      } else {
        AppendNew(model.capabilities, std::move(label));
      }
    }

    const std::string pulls_text = pulls_paragraph.value_or("");
    auto count = FirstGroup(pulls_text, PullsInText());
    if (!count) count = FirstGroup(item, PullsInMarkup());
    if (count) model.pulls = WithoutWhiteSpace(*count);

    models.push_back(std::move(model));
  }
  return models;
}

std::string PercentEncode(std::string_view text) { return base::PercentEncode(text); }

std::string DecodeEntities(std::string_view text) {
  std::string out = ReplaceAll(text, "&lt;", "<");
  out = ReplaceAll(out, "&gt;", ">");
  out = ReplaceAll(out, "&quot;", "\"");
  out = ReplaceAll(out, "&#39;", "'");
  out = ReplaceAll(out, "&#x27;", "'");
  out = ReplaceMatches(out, DecimalReference(), [](std::string_view digits) {
    std::string ch;
    bool ascii = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ascii) return ch;
    auto code = base::ParseUint(digits);
    if (!code || *code > UINT32_MAX) return ch;
    if ((*code >= 0xD800 && *code <= 0xDFFF) || *code > 0x10FFFF) return ch;
    base::AppendRune(ch, static_cast<char32_t>(*code));
    return ch;
  });
  out = ReplaceAll(out, "&amp;", "&");
  return std::string(base::TrimSpaceRunes(out));
}

}  // namespace quenlor::desktop::modelserver
