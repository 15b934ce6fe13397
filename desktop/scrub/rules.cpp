// The rules are written in RE2's syntax with Unicode classes spelt out:
// white space is Unicode's (SPACE below), digits are \p{Nd}, and (?i) folds
// by Unicode's simple case folding (which RE2 does), so "k" also matches the
// Kelvin sign and "s" the long s. RE2's \b is ASCII's. In rules 3, 5 to 8
// and 12 every character of a match beside a \b is ASCII, so RE2's boundary
// holds wherever Unicode's does, and also next to a non-ASCII letter, digit
// or mark, where Unicode's does not: there these rules scrub more. Rule 4's
// key may start with '-' after a non-ASCII letter (RE2 then starts it at its
// first ASCII letter or digit, which gives the same text) or with the Kelvin
// sign or the long s, before which RE2 sees no boundary unless an ASCII
// letter or digit stands there (such a key is missed). Rule 11's edges can be non-ASCII digits, so it checks both
// of its boundaries itself (UnicodeBoundaries).
//
// pkg/redact runs each expression only over the lines that can hold a
// match. That is exact here because every class but rule 3's and rule 4's
// white space excludes the line end: those two rules' windows grow over a
// line end exactly when the line's tail could start such a match (see the
// Continues functions), and rule 9 (private keys, any number of lines) runs
// over the whole text whenever its begin marker is present. The scans of the
// (?i) rules also take the two non-ASCII characters that fold to ASCII
// letters of their words (rule 3's as literals of their own, rule 4's in
// EndsWithWord).
#include "desktop/scrub/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/base/utf8.h"
#include "pkg/redact/redact.h"

namespace quenlor::desktop::scrub {
namespace {

using redact::Custom;
using redact::Folded;
using redact::Literals;
using redact::Rule;
using K = Rule::Kind;

// Unicode's white space, as the inside of a character class.
#define SPACE R"(\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"

constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to k
constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds to s

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

/// s without its trailing white space (ASCII and Unicode).
std::string_view TrimRight(std::string_view s) {
  static constexpr std::string_view kWide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                               "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (;;) {
    if (!s.empty() && redact::IsSpace(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    bool cut = false;
    for (std::string_view w : kWide) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        cut = true;
        break;
      }
    }
    // U+2000 to U+200A
    if (!cut && s.size() >= 3 && s[s.size() - 3] == '\xE2' && s[s.size() - 2] == '\x80' &&
        static_cast<unsigned char>(s.back()) >= 0x80 && static_cast<unsigned char>(s.back()) <= 0x8A) {
      s.remove_suffix(3);
      cut = true;
    }
    if (!cut) return s;
  }
}

/// Whether s ends with word (lower-case ASCII) under (?i)'s folding.
bool EndsWithWord(std::string_view s, std::string_view word) {
  for (size_t i = word.size(); i-- > 0;) {
    const char c = word[i];
    if (c == 'k' && s.ends_with(kKelvin)) {
      s.remove_suffix(kKelvin.size());
    } else if (c == 's' && s.ends_with(kLongS)) {
      s.remove_suffix(kLongS.size());
    } else if (!s.empty() && Lower(s.back()) == c) {
      s.remove_suffix(1);
    } else {
      return false;
    }
  }
  return true;
}

/// Rule 3 crosses a line end only in the white space after its scheme word.
bool ContinuesAuth(std::string_view window) {
  std::string_view t = TrimRight(window);
  return EndsWithWord(t, "bearer") || EndsWithWord(t, "basic") || EndsWithWord(t, "token");
}

/// Whether t (white space trimmed) ends with one of rule 4's key words,
/// optionally followed by a quote.
bool EndsWithKey(std::string_view t) {
  if (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  if (t.empty()) return false;
  switch (Lower(t.back())) {
    case 'n': return EndsWithWord(t, "token") || EndsWithWord(t, "authorization");
    case 't': return EndsWithWord(t, "secret");
    case 'd':
      return EndsWithWord(t, "password") || EndsWithWord(t, "passwd") || EndsWithWord(t, "sessionid") ||
             EndsWithWord(t, "session_id") || EndsWithWord(t, "session-id");
    case 'y': return EndsWithWord(t, "key");
    case 'e': return EndsWithWord(t, "cookie") || EndsWithWord(t, "code");
    case 'r': return EndsWithWord(t, "minter");
    default: return false;
  }
}

/// Rule 4 crosses a line end only in the white space around its separator:
/// the tail is then the separator, or a key (optionally quoted).
bool ContinuesAssignment(std::string_view window) {
  std::string_view t = TrimRight(window);
  if (t.empty()) return false;
  if (t.back() == '=' || t.back() == ':') return true;
  return EndsWithKey(t);
}

/// Rule 4's scan, one pass: a separator with a key word before it on its
/// line, or the last character of a line whose tail is a key word (its
/// match goes on over the line end). from is a line start.
size_t AssignmentAt(std::string_view s, size_t from) {
  static constexpr auto kStop = [] {
    std::array<bool, 256> t{};
    t['='] = t[':'] = t['\n'] = true;
    return t;
  }();
  size_t line = from;
  for (size_t i = from; i < s.size(); ++i) {
    while (i < s.size() && !kStop[static_cast<unsigned char>(s[i])]) ++i;
    if (i >= s.size()) break;
    std::string_view t = TrimRight(s.substr(line, i - line));
    if (EndsWithKey(t)) return s[i] == '\n' ? i - 1 : i;
    if (s[i] == '\n') line = i + 1;
  }
  return std::string_view::npos;
}

/// A '.' between two digits, ASCII or not (any non-ASCII character beside
/// it is taken as a possible digit): what every match of rule 11 holds.
size_t DotBetweenDigits(std::string_view s, size_t from) {
  auto digitish = [](char c) { return (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80; };
  for (size_t i = std::max<size_t>(from, 1); i + 1 < s.size(); ++i) {
    const void* p = std::memchr(s.data() + i, '.', s.size() - 1 - i);
    if (!p) return std::string_view::npos;
    i = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    if (digitish(s[i - 1]) && digitish(s[i + 1])) return i - 1;
  }
  return std::string_view::npos;
}

/// Unicode's word characters (alphabetic, marks, decimal digits, connector
/// punctuation, the joiners).
const RE2& WordChar() {
  static const RE2 re(R"([\pL\p{Nl}\pM\p{Nd}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149})"
                      R"(\x{1F150}-\x{1F169}\x{1F170}-\x{1F189}])");
  return re;
}

bool IsWordRune(std::string_view c) {
  if (c.size() == 1) {
    const char a = c[0];
    return (a >= '0' && a <= '9') || (Lower(a) >= 'a' && Lower(a) <= 'z') || a == '_';
  }
  return RE2::FullMatch(c, WordChar());
}

/// Rule 11's \b on both sides, by Unicode's word characters.
bool UnicodeBoundaries(std::string_view w, size_t begin, size_t end) {
  if (begin > 0) {
    size_t p = begin - 1;
    while (p > 0 && begin - p < 4 && (static_cast<unsigned char>(w[p]) & 0xC0) == 0x80) --p;
    if (IsWordRune(w.substr(p, begin - p))) return false;
  }
  if (end < w.size()) {
    const size_t n = base::DecodeRune(w.substr(end)).second;
    if (IsWordRune(w.substr(end, n))) return false;
  }
  return true;
}

struct Table {
  std::vector<std::unique_ptr<Rule>> rules;
  /// The rules of IP addresses, which a report leaves out.
  std::vector<const Rule*> addresses;

  Table() {
    auto add = [&](const std::string& p, std::string rw, std::vector<redact::Scan> scans, K k = K::lines,
                   bool (*cont)(std::string_view) = nullptr, Rule::Accept accept = nullptr) {
      rules.push_back(std::make_unique<Rule>(p, std::move(rw), std::move(scans), k, cont, accept));
    };
    auto with_folds = [](std::vector<redact::Scan> scans) {
      for (std::string_view c : {kKelvin, kLongS}) scans.push_back({redact::Scan::Type::literal, std::string(c)});
      return scans;
    };
    // 1. The query of a web or websocket address.
    add(R"(((?:https?|wss?)://[^)" SPACE R"(?#"'<>]+)\?[^)" SPACE R"("'<>]*)", "\\1?<q>", Literals({"://"}));
    // 2. JSON Web Tokens.
    add(R"(eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,})", "<jwt>", Literals({"eyJ"}));
    // 3. An authorisation scheme word and its credential.
    add(R"((?i)\b(bearer|basic|token)[)" SPACE R"(]+[A-Za-z0-9._~+/=-]{8,})", "\\1 <token>",
        with_folds(Folded({"bearer", "basic", "token"})), K::lines, ContinuesAuth);
    // 4. The value of a key whose name ends in a secret-looking word.
    add(R"((?i)\b([a-z0-9_-]*(?:token|secret|password|passwd|api[_-]?key|apikey|authorization|private[_-]?key|)"
        R"(access[_-]?key|session[_-]?id|cookie|minter|code))(["']?[)" SPACE R"(]*[=:][)" SPACE R"(]*["']?))"
        R"([^)" SPACE R"("',;&]+)",
        "\\1\\2<redacted>",
        Custom(AssignmentAt), K::lines, ContinuesAssignment);
    // 5. Secret, publishable and restricted provider keys (sk_live_, pk_test_,
    //    rk_live_, sk-ant-, sk-proj-, sk-).
    add(R"(\b[spr]k[_-](?:live|test|ant|proj)?[_-]?[A-Za-z0-9_-]{16,})", "<key>", Literals({"k_", "k-"}));
    // 6. GitHub tokens (personal access, OAuth, user-to-server, server-to-server,
    //    refresh), GitHub fine-grained and GitLab personal access tokens.
    add(R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_-]{16,}))", "<key>",
        Literals({"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "glpat-"}));
    // 7. Slack tokens.
    add(R"(\bxox[abprs]-[A-Za-z0-9-]{10,})", "<key>", Literals({"xox"}));
    // 8. AWS long-term access key ids.
    add(R"(\bAKIA[0-9A-Z]{16}\b)", "<key>", Literals({"AKIA"}));
    // 9. Private keys in PEM form, to the nearest end line or the end of the text.
    add(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)(?:-----END [A-Z ]*PRIVATE KEY-----|$))", "<private-key>",
        Literals({"PRIVATE KEY-----"}), K::whole);
    // 10. E-mail addresses.
    add(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "<email>", Literals({"@"}));
    // 11. Dotted IPv4 addresses, any one to three digits per group; its
    //     word boundaries are checked by Unicode's word characters.
    add(R"((?:\p{Nd}{1,3}\.){3}\p{Nd}{1,3})", "<ip>", Custom(DotBetweenDigits), K::checked, nullptr,
        UnicodeBoundaries);
    addresses.push_back(rules.back().get());
    // 12. IPv6 addresses of five to eight groups.
    add(R"(\b(?:[0-9a-fA-F]{1,4}:){4,7}[0-9a-fA-F]{1,4}\b)", "<ip>", Custom(redact::HexColon));
    addresses.push_back(rules.back().get());
    // 13-15. macOS, Linux and Windows home folders with the user name.
    add(R"(/Users/[^/)" SPACE R"("':]+)", "~", Literals({"/Users/"}));
    add(R"(/home/[^/)" SPACE R"("':]+)", "~", Literals({"/home/"}));
    add(R"((?i)[A-Z]:\\Users\\[^\\)" SPACE R"("':]+)", "~", Literals({":\\"}));
    // Then the opaque tokens: runs of 32 or more holding an ASCII digit and an ASCII letter.
    add("([A-Za-z0-9_+=-]{32,})", "", Custom(redact::LongRun), K::opaque);
  }
};

/// A report's own rules, each an expression and its replacement.
struct ReportTable {
  std::vector<std::pair<std::unique_ptr<RE2>, std::string>> rules;

  ReportTable() {
    auto add = [&](const std::string& p, std::string rw) {
      rules.emplace_back(std::make_unique<RE2>(p), std::move(rw));
    };
    // The user information of an address, whatever its scheme and host.
    add(R"(\b([A-Za-z][A-Za-z0-9+.-]*://)[^/?#@)" SPACE R"("'<>]+@)", "\\1<redacted>@");
    // The path of a chat webhook, which is its credential.
    add(R"((https?://(?:hooks\.slack\.com|(?:canary\.|ptb\.)?discord(?:app)?\.com/api/webhooks)/)[^)" SPACE
        R"("'<>]+)",
        "\\1<redacted>");
    // "-u user:password" and "--user user:password" (curl and its kin).
    add(R"((?m)(^|[)" SPACE R"(])(-u|--user)([)" SPACE R"(]+|=)["']?[^)" SPACE R"("':]*:[^)" SPACE R"("']+)",
        "\\1\\2\\3<redacted>");
    // NAME=value where the name holds a secret word anywhere (EMU_TOKEN_X=).
    add(R"((?i)\b([a-z0-9_.-]*(?:token|secret|password|passwd)[a-z0-9_.-]*[)" SPACE R"(]*=[)" SPACE
        R"(]*["']?)[^)" SPACE R"("',;&]+)",
        "\\1<redacted>");
  }
};

#undef SPACE

const Table& Rules() {
  static const Table table;
  return table;
}

}  // namespace

void ApplyRules(std::string& text, bool whole_text) {
  const Table& table = Rules();
  if (text.empty()) return;
  for (const auto& r : table.rules) r->Apply(text, whole_text);
}

void ApplyReportRules(std::string& text) {
  static const ReportTable report;
  const Table& table = Rules();
  if (text.empty()) return;
  for (const auto& [re, rewrite] : report.rules) RE2::GlobalReplace(&text, *re, rewrite);
  for (const auto& r : table.rules) {
    if (std::find(table.addresses.begin(), table.addresses.end(), r.get()) == table.addresses.end()) {
      r->Apply(text, false);
    }
  }
}

}  // namespace quenlor::desktop::scrub
