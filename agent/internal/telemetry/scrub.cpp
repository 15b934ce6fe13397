// Each rule is an RE2 expression applied to the whole text, as if by one
// global replace. To keep the work near one pass of the text rather than one
// pass per rule, a rule's expression only runs over the lines that can hold a
// match: a cheap forward scan for what every match must contain (a literal,
// a digit-dot-digit, a long token run) finds them. This is exact because
//   - no match of a rule crosses a line end, except for rules 4 and 5, whose
//     windows grow over a line end exactly when the line's tail could be the
//     start of such a match (see Continues), and rule 11, which runs over the
//     whole text whenever its begin marker is present;
//   - a window starts just after a line end (or at the start), so word
//     boundaries see the same character before it, and ends just after one
//     (or at the end), which stops every class of the line-local rules;
//   - each scan finds the first position that every match must cover, so no
//     match lies outside the windows.
// Every scan moves forward and remembers where it stopped, so the time stays
// linear in the text's length whatever the text holds.
#include "agent/internal/telemetry/scrub.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>

#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "pkg/base/platform.h"
#include "pkg/base/utf8.h"

namespace quenlor::telemetry {
namespace {

constexpr size_t npos = std::string_view::npos;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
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

bool EndsWithFold(std::string_view s, std::string_view lower) {
  if (s.size() < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i)
    if (Lower(s[s.size() - lower.size() + i]) != lower[i]) return false;
  return true;
}

/// Finds, at or after from, the earliest position that a match must cover:
/// a literal, a word without regard to case, or a custom scan. Called with
/// growing values of from over one text; what it learnt is kept in a
/// ScanState between such calls, so that a series of calls passes over the
/// text once.
struct Scan {
  enum class Type { literal, folded, custom } type;
  std::string needle;  ///< lower case for folded
  size_t (*fn)(std::string_view, size_t) = nullptr;
};

constexpr size_t kUnset = npos - 1;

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

/// A digit, '.', a digit: what every IPv4 match holds.
size_t DigitDotDigit(std::string_view s, size_t from) {
  for (size_t i = std::max<size_t>(from, 1); (i = Find(s, ".", i)) != npos; ++i)
    if (i + 1 < s.size() && IsDigit(s[i - 1]) && IsDigit(s[i + 1])) return i - 1;
  return npos;
}

/// A hex digit, ':', then a hex digit or ':': what every IPv6 match holds.
size_t HexColon(std::string_view s, size_t from) {
  for (size_t i = std::max<size_t>(from, 1); (i = Find(s, ":", i)) != npos; ++i)
    if (i + 1 < s.size() && IsHex(s[i - 1]) && (IsHex(s[i + 1]) || s[i + 1] == ':')) return i - 1;
  return npos;
}

bool RunChar(char c) { return IsWord(c) || c == '+' || c == '=' || c == '-'; }

/// A run of at least 32 of [A-Za-z0-9_+=-].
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

/// For rules 4 and 5: whether a match could go on over the end of this line
/// (given without its line end). Rule 4 crosses only in the white space after
/// its scheme word, rule 5 only in the white space around its separator, so
/// the line must end, white space aside, with such a word, a key (optionally
/// quoted) or the separator.
bool ContinuesAuth(std::string_view line) {
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  return EndsWithFold(line, "bearer") || EndsWithFold(line, "basic") || EndsWithFold(line, "token");
}
bool ContinuesAssignment(std::string_view line) {
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  if (line.empty()) return false;
  if (line.back() == '=' || line.back() == ':') return true;
  if (line.back() == '"' || line.back() == '\'') line.remove_suffix(1);
  for (const char* k : {"token", "secret", "password", "passwd", "key", "authorization", "id", "cookie"})
    if (EndsWithFold(line, k)) return true;
  return false;
}

RE2::Options RuleOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  // The lazily built DFA falls back to the (slower, still linear) NFA when
  // its cache fills; give it room for megabyte inputs.
  o.set_max_mem(32 << 20);
  return o;
}

}  // namespace

constexpr size_t kMaxScans = 8;
// Windows less than this far apart are joined.

struct Scrubber::Rule {
  enum class Kind { lines, whole, opaque };
  Rule(const std::string& pattern, std::string rw, std::vector<Scan> s, Kind k = Kind::lines,
       bool (*cont)(std::string_view) = nullptr)
      : re(pattern, RuleOptions()), rewrite(std::move(rw)), scans(std::move(s)), kind(k), continues(cont) {}

  RE2 re;
  std::string rewrite;
  std::vector<Scan> scans;  // at most kMaxScans
  Kind kind;
  bool (*continues)(std::string_view line);

  /// The rule's replacement over one window.
  bool Replace(std::string& w) const {
    if (kind != Kind::opaque) return RE2::GlobalReplace(&w, re, rewrite) > 0;
    // Runs are scrubbed only when they hold a digit and a letter.
    std::string out;
    re2::StringPiece in(w), run;
    const char* copied = w.data();
    bool changed = false;
    while (RE2::FindAndConsume(&in, re, &run)) {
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

  void Apply(std::string& s, bool whole_text) const {
    if (!re.ok()) return;
    if (whole_text) {
      Replace(s);
      return;
    }
    std::array<ScanState, kMaxScans> st{};
    // The earliest place any scan finds at or after from; each scan's answer
    // is kept while it lies ahead, so every scan passes over the text once.
    auto first = [&](size_t from) {
      size_t best = npos;
      for (size_t i = 0; i < scans.size(); ++i) {
        size_t& n = st[i].next;
        if (n == npos) continue;
        if (n == kUnset || n < from) n = RunScan(scans[i], st[i], s, from);
        best = std::min(best, n);
      }
      return best;
    };
    if (kind == Kind::whole) {
      if (first(0) != npos) RE2::GlobalReplace(&s, re, rewrite);
      return;
    }
    std::string out;
    size_t copied = 0;
    bool changed = false;
    // The end of the window holding pos: its line, and for rules 4 and 5
    // the lines a match could go on into.
    auto window_end = [&](size_t begin, size_t pos) {
      size_t end = s.find('\n', pos);
      end = end == npos ? s.size() : end + 1;
      while (continues && end < s.size() && continues(std::string_view(s).substr(begin, end - 1 - begin))) {
        size_t q = end;
        while (q < s.size() && IsSpace(s[q])) ++q;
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
};

Scrubber::Scrubber(std::string_view home, bool whole_text) : whole_text_(whole_text) {
  using K = Rule::Kind;
  auto add = [&](const std::string& p, std::string rw, std::vector<Scan> scans, K k = K::lines,
                 bool (*cont)(std::string_view) = nullptr) {
    rules_.push_back(std::make_unique<Rule>(p, std::move(rw), std::move(scans), k, cont));
  };
  // 0. The user's home folder, followed by a separator or the end.
  if (home.size() > 3) {
    std::string lower;
    for (char c : home) lower += Lower(c);
    add("(?i)" + RE2::QuoteMeta(re2::StringPiece(home.data(), home.size())) + R"(([/\\\s"':,;)\]]|$))", "~\\1",
        Folded({lower}));
  }
  // 1. User and password in URLs.
  add(R"((?i)\b((?:https?|wss?|ftp|git|ssh|redis|postgres(?:ql)?|mysql|mongodb(?:\+srv)?|amqps?)://)[^/\s@"'<>?#]+@)",
      "\\1<auth>@", Literals({"://"}));
  // 2. Query strings of web URLs.
  add(R"(((?:https?|wss?)://[^\s?#"'<>]+)\?[^\s"'<>]*)", "\\1?<q>", Literals({"://"}));
  // 3. JSON web tokens.
  add(R"(eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,})", "<jwt>", Literals({"eyJ"}));
  // 4. Authorization values.
  add(R"((?i)\b(bearer|basic|token)\s+[A-Za-z0-9._~+/=-]{8,})", "\\1 <token>", Folded({"bearer", "basic", "token"}),
      K::lines, ContinuesAuth);
  // 5. Secret-looking assignments: the key and the separator stay.
  add(R"((?i)\b([a-z0-9_-]*(?:token|secret|password|passwd|api[_-]?key|apikey|authorization|private[_-]?key|access[_-]?key|session[_-]?id|cookie))(["']?\s*[=:]\s*["']?)[^\s"',;&]+)",
      "\\1\\2<redacted>", Folded({"token", "secret", "passw", "key", "authorization", "session", "cookie"}), K::lines,
      ContinuesAssignment);
  // 6. Secret, publishable and restricted API keys of payment and AI services
  //    (sk_live_…, pk_test_…, rk_live_…, sk-…, sk-proj-…, sk-ant-…).
  add(R"(\b(?:sk|pk|rk)[_-](?:(?:live|test|proj|ant|admin|svcacct)[_-])?[A-Za-z0-9_-]{16,})", "<key>",
      Literals({"k_", "k-"}));
  // 7. GitHub classic and fine-grained tokens, GitLab personal access tokens.
  add(R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_-]{16,}))", "<key>",
      Literals({"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "glpat-"}));
  // 8. Slack tokens.
  add(R"(\bxox[abeoprs]-[A-Za-z0-9-]{10,})", "<key>", Literals({"xox"}));
  // 9. AWS long-term access key ids.
  add(R"(\bAKIA[0-9A-Z]{16}\b)", "<key>", Literals({"AKIA"}));
  // 10. Google API keys.
  add(R"(\bAIza[0-9A-Za-z_-]{35}\b)", "<key>", Literals({"AIza"}));
  // 11. Private keys in PEM form, to the nearest end marker or the end of the text.
  add(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)(?:-----END [A-Z ]*PRIVATE KEY-----|$))", "<private-key>",
      Literals({"PRIVATE KEY-----"}), K::whole);
  // 12. E-mail addresses.
  add(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "<email>", Literals({"@"}));
  // 13. IPv4 addresses.
  add(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", "<ip>", Custom(DigitDotDigit));
  // 14. IPv6 addresses.
  add(R"(\b(?:[0-9a-fA-F]{1,4}:){4,7}[0-9a-fA-F]{1,4}\b|\b(?:[0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}\b)", "<ip>",
      Custom(HexColon));
  // 15-17. macOS, Linux and Windows home folders.
  add(R"(/Users/[^/\s"':]+)", "~", Literals({"/Users/"}));
  add(R"(/home/[^/\s"':]+)", "~", Literals({"/home/"}));
  add(R"((?i)[A-Z]:(?:\\{1,2}|/)Users(?:\\{1,2}|/)[^\\/\s"':]+)", "~", Folded({"users"}));
  // 18. Opaque tokens: long runs holding both digits and letters.
  add("([A-Za-z0-9_+=-]{32,})", "", Custom(LongRun), K::opaque);
}

Scrubber::~Scrubber() = default;

std::string Scrubber::Scrub(std::string_view s) const {
  std::string out(s);
  if (out.empty()) return out;
  for (const auto& r : rules_) r->Apply(out, whole_text_);
  return out;
}

std::string Scrub(std::string_view s) {
  static const Scrubber* process = [] {
    auto home = base::HomeDir();
    return new Scrubber(home ? std::string_view(*home) : std::string_view());
  }();
  return process->Scrub(s);
}

std::string Truncate(std::string_view s, int n) {
  if (n <= 0) return "";
  if (s.size() <= static_cast<size_t>(n)) return std::string(s);
  if (n < 2) return std::string(s.substr(0, static_cast<size_t>(n)));
  std::string out(base::TruncateUTF8(s, static_cast<size_t>(std::max(n - 3, 0))));
  out += "\xE2\x80\xA6";
  return out;
}

std::string clean(std::string_view s, int n) { return Truncate(Scrub(s), n); }

std::string Fingerprint(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += '|';
    joined += parts[i];
  }
  return base::HexEncode(base::Sha1(joined).substr(0, 8));
}

}  // namespace quenlor::telemetry
