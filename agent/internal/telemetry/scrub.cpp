// Each rule is an RE2 expression applied to the whole text, as if by one
// global replace; pkg/redact runs each expression only over the lines that
// can hold a match. That is exact here because no match of a rule crosses a
// line end, except for rules 4 and 5, whose windows grow over a line end
// exactly when the line's tail could be the start of such a match (see
// Continues), and rule 11, which runs over the whole text whenever its begin
// marker is present.
#include "agent/internal/telemetry/scrub.h"

#include <re2/re2.h>

#include <algorithm>

#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "pkg/base/platform.h"
#include "pkg/base/utf8.h"
#include "pkg/redact/redact.h"

namespace quenlor::telemetry {
namespace {

using redact::Custom;
using redact::EndsWithFold;
using redact::Folded;
using redact::IsSpace;
using redact::Literals;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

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

}  // namespace

struct Scrubber::Rule : redact::Rule {
  using redact::Rule::Rule;
};

Scrubber::Scrubber(std::string_view home, bool whole_text) : whole_text_(whole_text) {
  using K = redact::Rule::Kind;
  auto add = [&](const std::string& p, std::string rw, std::vector<redact::Scan> scans, K k = K::lines,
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
  add(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", "<ip>", Custom(redact::DigitDotDigit));
  // 14. IPv6 addresses.
  add(R"(\b(?:[0-9a-fA-F]{1,4}:){4,7}[0-9a-fA-F]{1,4}\b|\b(?:[0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}\b)", "<ip>",
      Custom(redact::HexColon));
  // 15-17. macOS, Linux and Windows home folders.
  add(R"(/Users/[^/\s"':]+)", "~", Literals({"/Users/"}));
  add(R"(/home/[^/\s"':]+)", "~", Literals({"/home/"}));
  add(R"((?i)[A-Z]:(?:\\{1,2}|/)Users(?:\\{1,2}|/)[^\\/\s"':]+)", "~", Folded({"users"}));
  // 18. Opaque tokens: long runs holding both digits and letters.
  add("([A-Za-z0-9_+=-]{32,})", "", Custom(redact::LongRun), K::opaque);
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
