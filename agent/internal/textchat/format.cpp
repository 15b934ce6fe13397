// Outgoing texts: Markdown to plain text, secret hiding, splitting.
//
// Hiding runs once per outgoing text over texts of any size (a final answer
// can quote a whole log), so each of its three steps is one forward pass:
// the stored values through a skip scan that hands the places where a value
// may start to an Aho-Corasick automaton; the key shapes only over the long
// runs of the characters a key is made of; the assignments only where a ":"
// or "=" follows a secret-looking name. The expressions are the rules; the
// scans only choose where they run (redactKeysWhole runs them over the
// whole text, and the tests hold the two to the same result).
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "agent/internal/textchat/internal.h"
#include "pkg/base/utf8.h"

namespace quenlor::textchat {

namespace {

constexpr std::string_view kHidden = "[hidden key]";
constexpr size_t kMinValue = 8;

// --- Markdown ---

struct markdown {
  RE2 fence{R"((?m)^```[^\n]*\n?)"};
  RE2 heading{R"((?m)^#{1,6}\s+)"};
  RE2 bold{R"(\*\*([^*\n]+)\*\*|__([^_\n]+)__)"};
  RE2 link{R"(\[([^\]\n]+)\]\(([^)\s]+)\))"};
  RE2 image{R"(!\[([^\]\n]*)\]\(([^)\s]+)\))"};
  RE2 code{R"(`([^`\n]+)`)"};
  RE2 rule{R"((?m)^\s*(-{3,}|\*{3,})\s*$)"};
  RE2 blank{R"(\n{3,})"};
};

const markdown& md() {
  static const markdown m;
  return m;
}

/// Replaces every match of re (two groups) with what make returns for it.
template <class Make>
std::string replaceEach(const std::string& in, const RE2& re, Make make) {
  std::string out;
  re2::StringPiece g[3];
  size_t at = 0;
  while (at <= in.size() && re.Match(in, at, in.size(), RE2::UNANCHORED, g, 3)) {
    const size_t begin = static_cast<size_t>(g[0].data() - in.data());
    out.append(in, at, begin - at);
    out += make(std::string_view(g[1].data(), g[1].size()), std::string_view(g[2].data(), g[2].size()));
    at = begin + g[0].size();
  }
  if (at == 0) return in;
  out.append(in, at, std::string::npos);
  return out;
}

// --- The key shapes and the assignment rule ---

/// An ASCII word in any letter case, as an RE2 fragment ("Ab" -> "[Aa][Bb]").
std::string anyCase(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (c >= 'a' && c <= 'z') {
      out += '[';
      out += static_cast<char>(c - 'a' + 'A');
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

struct keyRules {
  // A PEM private key block runs to its end marker or to the end of the text.
  RE2 pem{R"(-----BEGIN[A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----(?s:.*?)(?:-----END[A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----|\z))"};
  // The shapes after it, in order; each matches whole words only.
  std::vector<std::unique_ptr<RE2>> shapes;
  // Any of them (to pass over a run that holds none).
  std::unique_ptr<RE2> anyShape;
  std::unique_ptr<RE2> assign;
  // The assignment rule in two steps, as the scan applies it: the name with
  // the separator, then the value (found without submatches, so that a long
  // value is read once).
  std::unique_ptr<RE2> assignName;
  RE2 assignValue{R"([^\s"'`,;]{8,})"};

  keyRules() {
    const char* const words[] = {
        R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)",                                    // AWS access key id
        R"(\bgh[pousr]_[A-Za-z0-9]{30,}\b)",                                   // GitHub token
        R"(\bgithub_pat_[A-Za-z0-9_]{40,}\b)",                                 // GitHub fine-grained token
        R"(\bsk-(?:ant-|proj-)?[A-Za-z0-9_-]{20,}\b)",                         // OpenAI, Anthropic
        R"(\b[srp]k_(?:live|test)_[A-Za-z0-9]{16,}\b)",                        // Stripe
        R"(\bxox[abprs]-[A-Za-z0-9-]{10,}\b)",                                 // Slack
        R"(\bAIza[A-Za-z0-9_-]{35}\b)",                                        // Google API key
        R"(\b[0-9]{8,10}:[A-Za-z0-9_-]{35}\b)",                                // Telegram bot token
        R"(\beyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)",  // JSON web token
        R"(\b(?:re|SG)\.?_?[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,}\b)",         // Resend, SendGrid
    };
    std::string any;
    for (const char* w : words) {
      shapes.push_back(std::make_unique<RE2>(w));
      if (!any.empty()) any += '|';
      any.append("(?:").append(w).append(")");
    }
    anyShape = std::make_unique<RE2>(any);
    std::string names;
    for (const char* w : {"secret", "token", "password", "passwd", "api_?key", "private_?key", "access_?key"}) {
      if (!names.empty()) names += '|';
      names += anyCase(w);
    }
    // The name, the separator with its quotes, the value.
    std::string pattern(R"(([A-Za-z0-9_]*(?:)");
    pattern.append(names).append(R"()[A-Za-z0-9_]*)(["']?\s*[:=]\s*["']?))");
    assignName = std::make_unique<RE2>(pattern);
    assign = std::make_unique<RE2>(pattern + assignValue.pattern());
  }
};

const keyRules& keys() {
  static const keyRules k;
  return k;
}

// The characters a key shape is made of; no shape matches across any other.
constexpr std::array<bool, 256> shapeChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : {'_', '-', '.', ':'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The shortest match of any shape ("xoxb-" and ten more).
constexpr size_t kShortestShape = 15;

bool isShapeChar(char c) { return shapeChars[static_cast<unsigned char>(c)]; }

/// Bit k: byte k of p (of the first n <= 64) is a shape character.
uint64_t shapeMask(const char* p, size_t n) {
#if defined(__SSE2__)
  if (n == 64) {
    uint64_t m = 0;
    for (int part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
      auto in = [](__m128i x, char lo, char hi) {
        return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                             _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
      };
      // Bytes from 0x80 compare as negative and fall outside every range.
      __m128i hit = in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
      hit = _mm_or_si128(hit, in(v, '0', ':'));
      hit = _mm_or_si128(hit, in(v, '-', '.'));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
      m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(hit))) << (16 * part);
    }
    return m;
  }
#endif
  uint64_t m = 0;
  for (size_t k = 0; k < n; ++k) m |= static_cast<uint64_t>(isShapeChar(p[k])) << k;
  return m;
}

/// Calls f(begin, end) for every maximal run of shape characters of at least
/// kShortestShape bytes, in order; f returns where the search goes on (at or
/// after end).
template <class F>
void longRuns(std::string_view s, F f) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i + kShortestShape <= n) {
    const size_t w = std::min<size_t>(64, n - i);
    const uint64_t m = shapeMask(p + i, w);
    // Bit k of r: bytes k to k+14 are all shape characters. Near the top of a
    // full window the bits past it read as 0, so only the first 50 starts
    // count there and the next window begins at the 51st.
    uint64_t r = m & (m >> 1);
    r &= r >> 2;
    r &= r >> 4;
    r &= r >> 7;
    const size_t starts = w == 64 ? 50 : w;
    if (starts < 64) r &= (uint64_t{1} << starts) - 1;
    if (r == 0) {
      i += starts;
      continue;
    }
    // A run is always found at its start: the search starts at 0 or after a
    // byte that is no shape character, and a run that starts within the
    // first 50 bytes of a full window is whole in it.
    const size_t begin = i + static_cast<size_t>(__builtin_ctzll(r));
    size_t end = begin + kShortestShape;
    while (end < n && isShapeChar(p[end])) ++end;
    // The byte at end is not a shape character, so no run starts there.
    i = std::max(f(begin, end), end) + 1;
  }
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/// Whether a shape can match at the start of t (a word start within a run,
/// up to the run's end): its first characters and its shortest length.
bool startsShape(std::string_view t) {
  auto has = [&](std::string_view prefix, size_t shortest) { return t.size() >= shortest && t.starts_with(prefix); };
  switch (t[0]) {
    case 'A':
      return has("AKIA", 20) || has("ASIA", 20) || has("AIza", 39);
    case 'g':
      return (t.size() >= 34 && t[1] == 'h' && t[3] == '_' && std::memchr("pousr", t[2], 5)) ||
             has("github_pat_", 51);
    case 's':
    case 'r':
    case 'p':
      return (t.size() >= 24 && t[1] == 'k' && t[2] == '_') || has("sk-", 23) || has("re", 43);
    case 'x':
      return has("xox", 15);
    case 'e':
      return has("eyJ", 38);
    case 'S':
      return has("SG", 43);
    default:
      return t[0] >= '0' && t[0] <= '9' && t.size() >= 44;
  }
}

/// Whether a run of shape characters may hold a shape: every shape begins
/// at a word boundary, so only at the run's start or after a "-", "." or ":".
bool mayHoldShape(std::string_view run) {
  for (size_t i = 0; i < run.size(); ++i) {
    if ((i == 0 || !isNameChar(run[i - 1])) && isNameChar(run[i]) && startsShape(run.substr(i))) return true;
  }
  return false;
}

/// Applies the shapes in order to one run of shape characters.
std::string hideShapesIn(std::string run) {
  for (const auto& re : keys().shapes) RE2::GlobalReplace(&run, *re, re2::StringPiece(kHidden.data(), kHidden.size()));
  return run;
}

void hidePEM(std::string& s) {
  if (::memmem(s.data(), s.size(), "PRIVATE KEY", 11) == nullptr) return;
  RE2::GlobalReplace(&s, keys().pem, re2::StringPiece(kHidden.data(), kHidden.size()));
}

void hideShapes(std::string& s) {
  hidePEM(s);
  std::string out;
  size_t copied = 0;
  longRuns(s, [&](size_t begin, size_t end) {
    const re2::StringPiece run(s.data() + begin, end - begin);
    if (!mayHoldShape(std::string_view(run.data(), run.size())) || !RE2::PartialMatch(run, *keys().anyShape))
      return end;
    out.append(s, copied, begin - copied);
    out += hideShapesIn(std::string(run));
    copied = end;
    return end;
  });
  if (copied == 0) return;
  out.append(s, copied, std::string::npos);
  s = std::move(out);
}

bool isRE2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Whether the name holds one of the secret words, in any letter case.
bool secretName(std::string_view name) {
  auto word = [&](size_t i, std::string_view w) {
    if (name.size() - i < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k)
      if (lower(name[i + k]) != w[k]) return false;
    return true;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    switch (lower(name[i])) {
      case 's':
        if (word(i, "secret")) return true;
        break;
      case 't':
        if (word(i, "token")) return true;
        break;
      case 'p':
        if (word(i, "passw") && (word(i, "password") || word(i, "passwd"))) return true;
        if (word(i, "privatekey") || word(i, "private_key")) return true;
        break;
      case 'a':
        if (word(i, "apikey") || word(i, "api_key") || word(i, "accesskey") || word(i, "access_key")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

/// Calls f(at) for every ":" and "=" of s, in order; f returns where the
/// search goes on (after at).
template <class F>
void separators(std::string_view s, F f) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')), _mm_cmpeq_epi8(v, _mm_set1_epi8('=')))));
    const size_t block = i;
    i += 16;
    while (m != 0) {
      const size_t at = block + static_cast<size_t>(__builtin_ctz(m));
      const size_t go = f(at);
      if (go >= i) {
        i = go;
        break;
      }
      m &= ~0u << (go - block);
    }
  }
#endif
  while (i < n) {
    if (p[i] == ':' || p[i] == '=') {
      i = f(i);
    } else {
      ++i;
    }
  }
}

bool endsValue(char c) { return isRE2Space(c) || c == '"' || c == '\'' || c == '`' || c == ',' || c == ';'; }

void hideAssignments(std::string& s) {
  const keyRules& k = keys();
  std::string out;
  size_t copied = 0;
  separators(s, [&](size_t sep) {
    // The name ends before an optional quote and white space.
    size_t end = sep;
    while (end > copied && isRE2Space(s[end - 1])) --end;
    if (end > copied && (s[end - 1] == '"' || s[end - 1] == '\'')) --end;
    size_t begin = end;
    while (begin > copied && isNameChar(s[begin - 1])) --begin;
    if (begin == end || !secretName(std::string_view(s).substr(begin, end - begin))) return sep + 1;
    // At least 8 bytes of value must follow (8 characters take no fewer).
    size_t value = sep + 1;
    while (value < s.size() && isRE2Space(s[value])) ++value;
    if (value < s.size() && (s[value] == '"' || s[value] == '\'')) ++value;
    size_t seen = value;
    while (seen < s.size() && seen - value < 8 && !endsValue(s[seen])) ++seen;
    if (seen - value < 8) return sep + 1;
    re2::StringPiece g[3], v;
    if (!k.assignName->Match(s, begin, s.size(), RE2::ANCHOR_START, g, 3)) return sep + 1;
    const size_t at = begin + g[0].size();
    if (!k.assignValue.Match(s, at, s.size(), RE2::ANCHOR_START, &v, 1)) return sep + 1;
    out.append(s, copied, begin - copied);
    out.append(g[1].data(), g[1].size()).append(g[2].data(), g[2].size()) += kHidden;
    copied = at + v.size();
    return copied;
  });
  if (copied == 0) return;
  out.append(s, copied, std::string::npos);
  s = std::move(out);
}

// --- The stored values ---

/// The stored values of at least 8 bytes, found together in one pass. A
/// skip scan over blocks of 3 bytes (the Wu-Manber way) passes over the
/// places where no value can start; from a place where one can, an
/// Aho-Corasick automaton reads byte by byte until it is back at its root,
/// so every byte is read a bounded number of times and no occurrence is
/// missed, overlapping ones included.
class valueFinder {
 public:
  explicit valueFinder(const std::vector<std::string>& values) {
    std::vector<std::string_view> vs;
    for (const auto& v : values)
      if (v.size() >= kMinValue) vs.push_back(v);
    if (vs.empty()) return;
    shortest_ = vs.front().size();
    for (auto v : vs) shortest_ = std::min(shortest_, v.size());
    shortest_ = std::min<size_t>(shortest_, 255);
    const size_t most = shortest_ - kBlock + 1;
    shift_.assign(size_t{1} << kHashBits, static_cast<uint8_t>(most));
    nodes_.push_back({});
    for (auto v : vs) {
      for (size_t j = 0; j + kBlock <= shortest_; ++j) {
        uint8_t& sh = shift_[hash(reinterpret_cast<const unsigned char*>(v.data()) + j)];
        sh = std::min<uint8_t>(sh, static_cast<uint8_t>(shortest_ - kBlock - j));
      }
      int at = 0;
      for (unsigned char c : v) {
        int next = child(at, c);
        if (next < 0) {
          next = static_cast<int>(nodes_.size());
          nodes_.push_back({});
          edges_.push_back({c, next, nodes_[at].first});
          nodes_[at].first = static_cast<int>(edges_.size()) - 1;
          if (at == 0) root_[c] = next;
        }
        at = next;
      }
      nodes_[at].longest = std::max(nodes_[at].longest, static_cast<int>(v.size()));
    }
    // Failure links breadth first; longest becomes the longest value that
    // ends at the node (its own or one that is a suffix of it).
    std::vector<int> order{0};
    for (size_t i = 0; i < order.size(); ++i) {
      const int n = order[i];
      for (int e = nodes_[n].first; e >= 0; e = edges_[e].sibling) {
        const int to = edges_[e].to;
        nodes_[to].fail = n == 0 ? 0 : step(nodes_[n].fail, edges_[e].c);
        nodes_[to].longest = std::max(nodes_[to].longest, nodes_[nodes_[to].fail].longest);
        order.push_back(to);
      }
    }
  }

  bool empty() const { return nodes_.empty(); }

  /// Calls hit(begin, end) for each occurrence that is the longest ending at
  /// end, in order of end; stops when hit returns true.
  template <class Hit>
  void find(std::string_view text, Hit hit) const {
    if (empty()) return;
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t pos = 0;
    int state = 0;
    while (pos < n) {
      if (state == 0) {
        // No value that started before pos is under way.
        while (pos + shortest_ <= n) {
          const uint8_t sh = shift_[hash(t + pos + shortest_ - kBlock)];
          if (sh == 0) break;
          pos += sh;
        }
        if (pos + shortest_ > n) return;
      }
      state = step(state, t[pos++]);
      if (const int len = nodes_[state].longest; len > 0 && hit(pos - static_cast<size_t>(len), pos)) return;
    }
  }

 private:
  static constexpr size_t kBlock = 3;
  static constexpr int kHashBits = 15;
  static size_t hash(const unsigned char* p) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    return (v * 0x9E3779B1u) >> (32 - kHashBits);
  }
  int child(int n, unsigned char c) const {
    if (n == 0) return root_[c];
    for (int e = nodes_[n].first; e >= 0; e = edges_[e].sibling)
      if (edges_[e].c == c) return edges_[e].to;
    return -1;
  }
  int step(int n, unsigned char c) const {
    for (;;) {
      const int next = child(n, c);
      if (next >= 0) return next;
      if (n == 0) return 0;
      n = nodes_[n].fail;
    }
  }

  struct node {
    int first = -1;  ///< the first edge out
    int fail = 0;
    int longest = 0;
  };
  struct edge {
    unsigned char c;
    int to;
    int sibling;
  };
  size_t shortest_ = 0;
  std::vector<uint8_t> shift_;
  std::vector<node> nodes_;
  std::vector<edge> edges_;
  std::array<int, 256> root_ = [] {
    std::array<int, 256> a;
    a.fill(-1);
    return a;
  }();
};

/// The text with every place a stored value covers hidden; overlapping
/// occurrences become one hidden piece, so no part of a value shows.
std::string hideValues(std::string_view text, const std::vector<std::string>& values) {
  const valueFinder finder(values);
  std::vector<std::pair<size_t, size_t>> hidden;
  finder.find(text, [&](size_t begin, size_t end) {
    // Ends come in order; a piece may reach back over the ones before it.
    while (!hidden.empty() && hidden.back().second > begin) {
      begin = std::min(begin, hidden.back().first);
      hidden.pop_back();
    }
    hidden.emplace_back(begin, end);
    return false;
  });
  if (hidden.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (auto [begin, end] : hidden) {
    out.append(text.substr(at, begin - at));
    out += kHidden;
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string plainText(std::string_view markdown) {
  const auto& m = md();
  std::string s;
  s.reserve(markdown.size());
  for (size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n') continue;
    s += markdown[i];
  }
  s = replaceEach(s, m.image, [](std::string_view alt, std::string_view) {
    std::string out("(");
    out.append(alt.empty() ? "a picture" : alt).append(": open the chat in Quenlor to see it)");
    return out;
  });
  RE2::GlobalReplace(&s, m.fence, "");
  RE2::GlobalReplace(&s, m.heading, "");
  RE2::GlobalReplace(&s, m.bold, "\\1\\2");
  s = replaceEach(s, m.link, [](std::string_view text, std::string_view target) {
    if (text == target || target.starts_with('#') || target.find("://") == std::string_view::npos)
      return std::string(text);
    std::string out(text);
    out.append(" (").append(target).append(")");
    return out;
  });
  RE2::GlobalReplace(&s, m.code, "\\1");
  RE2::GlobalReplace(&s, m.rule, "");
  RE2::GlobalReplace(&s, m.blank, "\n\n");
  return std::string(base::TrimSpaceRunes(s));
}

std::vector<std::string> splitText(std::string_view text, int max) {
  if (text.empty()) return {};
  if (max <= 0) return {std::string(text)};
  std::vector<std::string> pieces;
  std::string_view rest = text;
  for (;;) {
    const std::string_view window = base::CutRunes(rest, static_cast<size_t>(max));
    if (window.size() == rest.size()) break;
    size_t cut = window.size();
    for (std::string_view sep : {"\n\n", "\n", ". ", " "}) {
      const size_t at = window.rfind(sep);
      if (at != std::string_view::npos && at > window.size() / 3) {
        cut = at + sep.size();
        break;
      }
    }
    // A window of white space alone gives no piece: an empty message would
    // fail at the channel and lose the pieces after it.
    if (const std::string_view piece = base::TrimSpaceRunes(rest.substr(0, cut)); !piece.empty())
      pieces.emplace_back(piece);
    rest = base::TrimSpaceRunes(rest.substr(cut));
  }
  if (!rest.empty()) pieces.emplace_back(rest);
  return pieces;
}

std::string redactKeys(std::string_view text, const std::vector<std::string>& values) {
  std::string s = hideValues(text, values);
  hideShapes(s);
  hideAssignments(s);
  return s;
}

std::string redactKeysWhole(std::string_view text, const std::vector<std::string>& values) {
  std::string s = hideValues(text, values);
  const re2::StringPiece hidden(kHidden.data(), kHidden.size());
  RE2::GlobalReplace(&s, keys().pem, hidden);
  for (const auto& re : keys().shapes) RE2::GlobalReplace(&s, *re, hidden);
  RE2::GlobalReplace(&s, *keys().assign, "\\1\\2[hidden key]");
  return s;
}

bool containsValue(std::string_view content, const std::vector<std::string>& values) {
  bool found = false;
  valueFinder(values).find(content, [&](size_t, size_t) { return found = true; });
  return found;
}

}  // namespace quenlor::textchat
