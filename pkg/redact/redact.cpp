// Why running a rule only over its windows gives the text that running it
// over the whole text gives:
//   - a window starts just after a line end (or at the start), so word
//     boundaries see the same character before it, and ends just after one
//     (or at the end), which stops every class that excludes line ends;
//   - a rule whose matches may cross a line end says so through continues,
//     and its window grows over the next line exactly when the window's tail
//     could be the start of such a match; a rule that may span any number of
//     lines runs over the whole text (Kind::whole);
//   - each scan finds the first position that every match must cover, so no
//     match lies outside the windows.
// Every scan moves forward and remembers where it stopped, so the time stays
// linear in the text's length whatever the text holds.
#include "pkg/redact/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quenlor::redact {
namespace {

constexpr size_t npos = std::string_view::npos;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }
bool IsWord(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'z') || c == '_'; }

/// The first place of lit in s at or after from. (Short needles at many
/// places: memchr and a compare beat memmem's set-up per call.)
size_t Find(std::string_view s, std::string_view lit, size_t from) {
  if (lit.empty()) return from;
  if (from >= s.size() || lit.size() > s.size() - from) return npos;
  const char* const base = s.data();
  const char* p = base + from;
  const char* const last = base + (s.size() - lit.size());
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, lit[0], static_cast<size_t>(last - p) + 1));
    if (!p) return npos;
    if (std::memcmp(p + 1, lit.data() + 1, lit.size() - 1) == 0) return static_cast<size_t>(p - base);
    ++p;
  }
  return npos;
}

constexpr size_t kUnset = npos - 1;

/// What a scan learnt over one text, kept between calls with growing values
/// of from, so that a series of calls passes over the text once.
struct ScanState {
  size_t next = kUnset;  ///< the last answer
  size_t pa = kUnset;    ///< folded: next place of the first letter in lower case
  size_t pb = kUnset;    ///< and in upper case
};

size_t FindFolded(const std::string& lower, ScanState& st, std::string_view s, size_t from) {
  if (lower.size() > s.size()) return npos;
  const char a = lower[0];
  const char b = (a >= 'a' && a <= 'z') ? static_cast<char>(a - 32) : a;
  const size_t end = s.size() - lower.size() + 1;  // one past the last possible start
  auto next = [&](size_t p, char c) -> size_t {
    if (p >= end) return npos;
    const void* q = std::memchr(s.data() + p, c, end - p);
    return q ? static_cast<size_t>(static_cast<const char*>(q) - s.data()) : npos;
  };
  if (st.pa != npos && (st.pa == kUnset || st.pa < from)) st.pa = next(from, a);
  if (a == b) st.pb = npos;
  if (st.pb != npos && (st.pb == kUnset || st.pb < from)) st.pb = next(from, b);
  while (st.pa != npos || st.pb != npos) {
    const size_t hit = std::min(st.pa, st.pb);
    size_t k = 1;
    while (k < lower.size() && Lower(s[hit + k]) == lower[k]) ++k;
    if (k == lower.size()) return hit;
    if (hit == st.pa) st.pa = next(st.pa + 1, a);
    if (hit == st.pb) st.pb = next(st.pb + 1, b);
  }
  return npos;
}

size_t RunScan(const Scan& sc, ScanState& st, std::string_view s, size_t from) {
  switch (sc.type) {
    case Scan::Type::literal: return Find(s, sc.needle, from);
    case Scan::Type::folded: return FindFolded(sc.needle, st, s, from);
    case Scan::Type::custom: return sc.fn(s, from);
  }
  return npos;
}

bool RunChar(char c) { return IsWord(c) || c == '+' || c == '=' || c == '-'; }

/// The place after the white space (ASCII, and Unicode's in UTF-8) at i.
size_t SkipSpace(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  while (i < s.size()) {
    const unsigned c = at(i);
    if (IsSpace(static_cast<char>(c))) {
      ++i;
    } else if (c == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) {  // U+0085, U+00A0
      i += 2;
    } else if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) {  // U+1680
      i += 3;
    } else if (c == 0xE2 && at(i + 1) == 0x80 &&
               (at(i + 2) <= 0x8A || at(i + 2) == 0xA8 || at(i + 2) == 0xA9 || at(i + 2) == 0xAF) &&
               at(i + 2) >= 0x80) {  // U+2000-200A, U+2028, U+2029, U+202F
      i += 3;
    } else if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) {  // U+205F
      i += 3;
    } else if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) {  // U+3000
      i += 3;
    } else {
      break;
    }
  }
  return i;
}

RE2::Options RuleOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  // The lazily built DFA falls back to the (slower, still linear) NFA when
  // its cache fills; give it room for megabyte inputs.
  o.set_max_mem(32 << 20);
  return o;
}

constexpr size_t kMaxScans = 8;

}  // namespace

std::vector<Scan> Literals(std::initializer_list<const char*> lits) {
  std::vector<Scan> out;
  for (const char* l : lits) out.push_back({Scan::Type::literal, l});
  return out;
}
std::vector<Scan> Folded(std::initializer_list<std::string> words) {
  std::vector<Scan> out;
  for (const auto& w : words) out.push_back({Scan::Type::folded, w});
  return out;
}
std::vector<Scan> Custom(size_t (*fn)(std::string_view, size_t)) { return {{Scan::Type::custom, "", fn}}; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool EndsWithFold(std::string_view s, std::string_view lower) {
  if (s.size() < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i)
    if (Lower(s[s.size() - lower.size() + i]) != lower[i]) return false;
  return true;
}

size_t DigitDotDigit(std::string_view s, size_t from) {
  for (size_t i = std::max<size_t>(from, 1); (i = Find(s, ".", i)) != npos; ++i)
    if (i + 1 < s.size() && IsDigit(s[i - 1]) && IsDigit(s[i + 1])) return i - 1;
  return npos;
}

size_t HexColon(std::string_view s, size_t from) {
  for (size_t i = std::max<size_t>(from, 1); (i = Find(s, ":", i)) != npos; ++i)
    if (i + 1 < s.size() && IsHex(s[i - 1]) && (IsHex(s[i + 1]) || s[i + 1] == ':')) return i - 1;
  return npos;
}

size_t LongRun(std::string_view s, size_t from) {
  size_t start = from, n = 0;
  for (size_t i = from; i < s.size(); ++i) {
    if (!RunChar(s[i])) {
      n = 0;
      continue;
    }
    if (n++ == 0) start = i;
    if (n == 32) return start;
  }
  return npos;
}

Rule::Rule(const std::string& pattern, std::string rewrite, std::vector<Scan> scans, Kind kind,
           bool (*continues)(std::string_view), Accept accept)
    : re_(std::make_unique<RE2>(pattern, RuleOptions())),
      rewrite_(std::move(rewrite)),
      scans_(std::move(scans)),
      kind_(kind),
      continues_(continues),
      accept_(accept) {
  if (scans_.size() > kMaxScans) scans_.clear();  // a table error: the rule then finds nothing
}

Rule::~Rule() = default;

bool Rule::ok() const { return re_->ok() && !scans_.empty() && (kind_ != Kind::checked || accept_); }

bool Rule::Replace(std::string& w) const {
  if (kind_ == Kind::checked) return ReplaceChecked(w);
  if (kind_ != Kind::opaque) return RE2::GlobalReplace(&w, *re_, rewrite_) > 0;
  // Runs are scrubbed only when they hold a digit and a letter.
  std::string out;
  re2::StringPiece in(w), run;
  const char* copied = w.data();
  bool changed = false;
  while (RE2::FindAndConsume(&in, *re_, &run)) {
    std::string_view r(run.data(), run.size());
    bool letter = std::any_of(r.begin(), r.end(), [](char c) { return Lower(c) >= 'a' && Lower(c) <= 'z'; });
    bool digit = std::any_of(r.begin(), r.end(), IsDigit);
    if (!letter || !digit) continue;
    changed = true;
    out.append(copied, static_cast<size_t>(run.data() - copied));
    out += "<redacted>";
    copied = run.data() + run.size();
  }
  if (!changed) return false;
  out.append(copied, static_cast<size_t>(w.data() + w.size() - copied));
  w = std::move(out);
  return true;
}

bool Rule::ReplaceChecked(std::string& w) const {
  constexpr int kMaxGroups = 10;
  const int n = std::min(re_->NumberOfCapturingGroups() + 1, kMaxGroups);
  re2::StringPiece m[kMaxGroups];
  std::string out;
  size_t pos = 0, copied = 0;
  bool changed = false;
  while (pos <= w.size() && re_->Match(w, pos, w.size(), RE2::UNANCHORED, m, n)) {
    const size_t b = static_cast<size_t>(m[0].data() - w.data()), e = b + m[0].size();
    if (e == b || !accept_(w, b, e)) {
      // The next character after the start (a UTF-8 lead byte).
      pos = b + 1;
      while (pos < w.size() && (static_cast<unsigned char>(w[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    changed = true;
    out.append(w, copied, b - copied);
    re_->Rewrite(&out, rewrite_, m, n);
    copied = pos = e;
  }
  if (!changed) return false;
  out.append(w, copied, std::string::npos);
  w = std::move(out);
  return true;
}

void Rule::Apply(std::string& s, bool whole_text) const {
  if (!ok()) return;
  if (whole_text) {
    Replace(s);
    return;
  }
  std::array<ScanState, kMaxScans> st{};
  // The earliest place any scan finds at or after from; each scan's answer
  // is kept while it lies ahead, so every scan passes over the text once.
  auto first = [&](size_t from) {
    size_t best = npos;
    for (size_t i = 0; i < scans_.size(); ++i) {
      size_t& n = st[i].next;
      if (n == npos) continue;
      if (n == kUnset || n < from) n = RunScan(scans_[i], st[i], s, from);
      best = std::min(best, n);
    }
    return best;
  };
  if (kind_ == Kind::whole) {
    if (first(0) != npos) RE2::GlobalReplace(&s, *re_, rewrite_);
    return;
  }
  std::string out;
  size_t copied = 0;
  bool changed = false;
  // The end of the window holding pos: its line, and the lines a match
  // could go on into.
  auto window_end = [&](size_t begin, size_t pos) {
    size_t end = s.find('\n', pos);
    end = end == npos ? s.size() : end + 1;
    while (continues_ && end < s.size() && continues_(std::string_view(s).substr(begin, end - 1 - begin))) {
      size_t q = SkipSpace(s, end);
      size_t nl = q >= s.size() ? npos : s.find('\n', q);
      end = nl == npos ? s.size() : nl + 1;
    }
    return end;
  };
  size_t at = first(0);
  while (at != npos) {
    size_t begin = s.rfind('\n', at);
    begin = begin == npos ? 0 : begin + 1;
    size_t end = window_end(begin, at);
    // (Joining nearby windows into longer ones measured slower: the
    // expressions run faster over many short lines than over long spans.)
    at = end < s.size() ? first(end) : npos;
    std::string w = s.substr(begin, end - begin);
    if (Replace(w)) {
      if (!changed) out.reserve(s.size());
      changed = true;
      out.append(s, copied, begin - copied);
      out += w;
      copied = end;
    }
  }
  if (!changed) return;
  out.append(s, copied, npos);
  s = std::move(out);
}

}  // namespace quenlor::redact
