#include "agent/internal/term/queries.h"

#include <algorithm>
#include <array>

namespace quenlor::term {
namespace {

constexpr std::array<unsigned, 21> kSetModes = {1,    6,    7,    9,    12,   25,   47,   66,   1000, 1002, 1003,
                                                 1004, 1005, 1006, 1015, 1016, 1047, 1048, 1049, 2004, 2026};

// Matches ESC [ (0?c | ? digits $ p) at s[i]; returns the end or 0. For a
// mode request, [*db, *de) are the digits.
size_t MatchQuery(std::string_view s, size_t i, size_t* db, size_t* de) {
  *db = *de = 0;
  if (i + 2 >= s.size() || s[i + 1] != '[') return 0;
  size_t j = i + 2;
  if (s[j] == 'c') return j + 1;
  if (s[j] == '0') return j + 1 < s.size() && s[j + 1] == 'c' ? j + 2 : 0;
  if (s[j] != '?') return 0;
  size_t k = j + 1;
  while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
  if (k == j + 1 || k + 1 >= s.size() || s[k] != '$' || s[k + 1] != 'p') return 0;
  *db = j + 1;
  *de = k;
  return k + 2;
}

void AppendModeAnswer(std::string& out, std::string_view digits) {
  size_t nz = 0;
  while (nz + 1 < digits.size() && digits[nz] == '0') ++nz;
  digits.remove_prefix(nz);
  // A number too long for any known mode is simply not one of them.
  unsigned long long n = 0;
  bool fits = digits.size() <= 9;
  for (char c : digits) n = fits ? n * 10 + static_cast<unsigned>(c - '0') : n;
  bool set = fits && std::find(kSetModes.begin(), kSetModes.end(), n) != kSetModes.end();
  out += "\x1b[?";
  out += digits;
  out += set ? ";2$y" : ";0$y";
}

}  // namespace

QueryAnswers AnswerQueries(std::string_view output) {
  QueryAnswers r;
  if (output.find("\x1b[") == std::string_view::npos) {
    r.output.assign(output);
    return r;
  }
  r.output.reserve(output.size());
  size_t kept = 0;
  size_t db = 0, de = 0;
  for (size_t i = output.find('\x1b'); i != std::string_view::npos; i = output.find('\x1b', i + 1)) {
    size_t end = MatchQuery(output, i, &db, &de);
    if (end == 0) continue;
    r.output.append(output.substr(kept, i - kept));
    kept = end;
    if (de > db) AppendModeAnswer(r.answers, output.substr(db, de - db));
    else r.answers += "\x1b[?1;2c";
    i = end - 1;
  }
  r.output.append(output.substr(kept));
  return r;
}

}  // namespace quenlor::term
