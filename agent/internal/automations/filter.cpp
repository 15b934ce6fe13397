#include "agent/internal/automations/filter.h"

#include <re2/re2.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

#ifndef QUENLOR_MAIL_DOMAIN
#define QUENLOR_MAIL_DOMAIN "quenlor.dev"
#endif

namespace quenlor::automations {

namespace {

std::string LowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// The member of an object by exact name, else by a name equal without
// regard to case; nullptr when j is not an object or has neither.
const nlohmann::json* FoldMember(const nlohmann::json& j, std::string_view name) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(name); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (base::EqualFold(it.key(), name)) return &*it;
  return nullptr;
}

std::string StringMember(const nlohmann::json& j, std::string_view name) {
  auto v = base::GetString(j, name);
  return v ? *v : std::string();
}

// --- the shell-style name pattern ---
// Its chunks are runs of pattern between stars; each chunk is matched at
// the leftmost place it fits, which is enough for star patterns and keeps
// the match linear in the name for each chunk.

// Splits off the stars at the front and the chunk up to the next star
// outside a class.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, escaped or not; false when malformed.
bool ClassChar(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto [rune, n] = base::DecodeRune(chunk);
  if (rune == base::kRuneError && n == 1) return false;
  r = rune;
  chunk.remove_prefix(n);
  return !chunk.empty();  // a class must still be closed
}

enum class Chunk { kMatch, kNoMatch, kBad };

// Matches chunk at the start of s; on kMatch, rest is what follows. After a
// mismatch the rest of the chunk is still read, to find a malformed one.
Chunk MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rune, n] = base::DecodeRune(s);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!ClassChar(chunk, lo)) return Chunk::kBad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!ClassChar(chunk, hi)) return Chunk::kBad;
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(base::DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Chunk::kBad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return Chunk::kNoMatch;
  rest = s;
  return Chunk::kMatch;
}

// --- the pattern cache ---

constexpr size_t kMaxCachedPatterns = 1024;

struct RegexpCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> compiled;
};

RegexpCache& Cache() {
  static RegexpCache* cache = new RegexpCache();  // lives to the end of the process
  return *cache;
}

bool IsFrom(std::string_view field) { return base::EqualFold(field, "from"); }

bool FieldMatches(std::string_view field, const std::string& pattern, const Event& ev, const nlohmann::json& data) {
  std::string value = fieldValue(field, ev, data);
  if (IsFrom(field)) return globMatch(base::ToLower(pattern), LowerTrim(value));
  auto re = cachedRegexp(pattern);
  return re && re2::RE2::PartialMatch(value, *re);
}

bool AnyPattern(std::string_view field, const Patterns& patterns, const Event& ev, const nlohmann::json& data) {
  for (const auto& p : patterns)
    if (FieldMatches(field, p, ev, data)) return true;
  return false;
}

bool FieldStartsWith(std::string_view field, std::string_view prefix, const Event& ev, const nlohmann::json& data) {
  return base::HasPrefix(LowerTrim(fieldValue(field, ev, data)), LowerTrim(prefix));
}

}  // namespace

std::string_view ownMailDomain() { return QUENLOR_MAIL_DOMAIN; }

nlohmann::json eventData(const Event& ev) {
  if (ev.Data.empty()) return nlohmann::json::object();
  auto j = base::ParseJSON(ev.Data);
  if (!j || !j->is_object()) return nlohmann::json::object();
  return std::move(*j);
}

std::string fieldString(const nlohmann::json& data, std::string_view path) {
  const nlohmann::json* cur = &data;
  for (const auto& step : base::Split(path, '.')) {
    cur = FoldMember(*cur, step);
    if (!cur) return "";
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_null()) return "";
  return base::EncodeJSON(*cur);
}

std::string fieldValue(std::string_view name, const Event& ev, const nlohmann::json& data) {
  if (base::EqualFold(name, "tag")) return ev.Tag;
  if (base::EqualFold(name, "body") || base::EqualFold(name, "text")) return ev.Text.empty() ? StringMember(data, "text") : ev.Text;
  if (base::EqualFold(name, "kind")) return ev.Kind;
  if (base::EqualFold(name, "source")) return ev.Source;
  if (base::EqualFold(name, "summary")) return ev.Summary;
  if (base::HasPrefix(name, "data.")) return fieldString(data, name.substr(5));
  return fieldString(data, name);
}

bool senderMatches(std::string_view sender, std::string_view pattern) {
  std::string p = LowerTrim(pattern);
  if (p.empty() || sender.empty()) return false;
  if (p[0] == '@') {
    size_t ats = 0;
    for (char c : sender) ats += c == '@';
    return ats == 1 && base::HasSuffix(sender, p);
  }
  if (base::HasPrefix(p, "*@")) return base::HasSuffix(sender, std::string_view(p).substr(1));
  return sender == p;
}

bool globMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk, rest;
    ScanChunk(pattern, star, chunk);
    // A trailing star takes the rest of the name unless it holds a "/".
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    Chunk m = MatchChunk(chunk, name, rest);
    // The last chunk must use up the name.
    if (m == Chunk::kMatch && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (m == Chunk::kBad) return false;
    bool found = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        m = MatchChunk(chunk, name.substr(i + 1), rest);
        if (m == Chunk::kMatch) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          found = true;
          break;
        }
        if (m == Chunk::kBad) return false;
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

std::string mailLoopReason(const nlohmann::json& data) {
  // A header's value, trimmed and in lower case; nullopt when absent.
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    const nlohmann::json* headers = base::GetMember(data, "headers");
    if (!headers || !headers->is_object()) return std::nullopt;
    for (auto it = headers->begin(); it != headers->end(); ++it)
      if (it->is_string() && base::EqualFold(it.key(), name)) return LowerTrim(it->get_ref<const std::string&>());
    return std::nullopt;
  };
  if (auto v = header("auto-submitted"); v && *v != "no") return "auto-submitted mail ignored";
  std::string prec = header("precedence").value_or("");
  if (prec == "bulk" || prec == "junk" || prec == "list") return "bulk/list mail ignored";
  std::string id = base::ToLower(StringMember(data, "messageId"));
  std::string domain = base::ToLower(ownMailDomain());
  if (!domain.empty() &&
      (id.find("@" + domain + ">") != std::string::npos || id.find("." + domain + ">") != std::string::npos))
    return "our own message ignored";
  return "";
}

std::string authFailure(const nlohmann::json& data) {
  const nlohmann::json* auth = base::GetMember(data, "auth");
  auto result = [&](std::string_view name) {
    return auth ? base::ToLower(StringMember(*auth, name)) : std::string();
  };
  std::string dmarc = result("dmarc"), spf = result("spf"), dkim = result("dkim");
  if (dmarc == "pass") return "";
  if ((dmarc.empty() || dmarc == "none") && spf == "pass" && dkim == "pass") return "";
  auto shown = [](const std::string& s) { return s.empty() ? std::string("none") : s; };
  return base::Format("sender authentication failed (spf=%s dkim=%s dmarc=%s)", shown(spf), shown(dkim), shown(dmarc));
}

std::shared_ptr<const re2::RE2> cachedRegexp(const std::string& pattern) {
  RegexpCache& cache = Cache();
  {
    std::shared_lock lock(cache.mu);
    if (auto it = cache.compiled.find(pattern); it != cache.compiled.end()) return it->second;
  }
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opt);
  if (!re->ok()) return nullptr;
  std::unique_lock lock(cache.mu);
  if (auto it = cache.compiled.find(pattern); it != cache.compiled.end()) return it->second;
  // Full: make room by dropping one pattern; those in use stay alive with their users.
  if (cache.compiled.size() >= kMaxCachedPatterns) cache.compiled.erase(cache.compiled.begin());
  cache.compiled.emplace(pattern, re);
  return re;
}

FilterVerdict MatchFilter(const Filter& f, const Event& ev) {
  nlohmann::json data = eventData(ev);
  std::string sender = LowerTrim(fieldString(data, "from"));
  bool mail = ev.Source == "email" || ev.Source == "imap";
  auto refuse = [](std::string reason) { return FilterVerdict{false, std::move(reason)}; };

  if (mail && f.IgnoreAutoSubmitted.value_or(true))
    if (auto r = mailLoopReason(data); !r.empty()) return refuse(r);
  for (const auto& p : f.BlockedSenders)
    if (senderMatches(sender, p)) return refuse("sender is blocked");
  if (!f.AllowedSenders.empty()) {
    bool allowed = false;
    for (const auto& p : f.AllowedSenders) allowed = allowed || senderMatches(sender, p);
    if (!allowed) return refuse("sender not in allowed senders");
  }
  if (mail && f.RequireAuth)
    if (auto r = authFailure(data); !r.empty()) return refuse(r);
  for (const auto& [field, patterns] : f.Match)
    if (!patterns.empty() && !AnyPattern(field, patterns, ev, data))
      return refuse(base::Format("%s did not match", field));
  for (const auto& [field, prefixes] : f.StartsWith) {
    if (prefixes.empty()) continue;
    bool any = false;
    for (const auto& p : prefixes) any = any || FieldStartsWith(field, p, ev, data);
    if (any) continue;
    if (prefixes.size() == 1) return refuse(base::Format("%s did not begin with %q", field, prefixes[0]));
    return refuse(base::Format("%s did not begin with any of %d options", field, prefixes.size()));
  }
  for (const auto& [field, patterns] : f.Exclude)
    for (const auto& p : patterns)
      if (FieldMatches(field, p, ev, data)) return refuse(base::Format("%s matched an excluded pattern", field));
  return FilterVerdict{true, ""};
}

}  // namespace quenlor::automations
