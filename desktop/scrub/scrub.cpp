// The steps, each on the result of the one before: the profile folder, the
// pattern rules and the opaque tokens (rules.cpp), the cut. The text is made
// valid UTF-8 first: the rules' classes and the private-key rule's "any
// character" match only whole characters, so a stray invalid byte would
// otherwise stop a match short and leave the rest of a secret in place.
#include "desktop/scrub/scrub.h"

#include <re2/re2.h>

#include "desktop/scrub/rules.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::scrub {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

}  // namespace

Scrubber::Scrubber(std::string profile) {
  std::string folder = base::RepairUTF8(profile);
  if (folder.size() >= 4) profile_ = std::move(folder);
}

bool Scrubber::SecretName(std::string_view name) {
  static const re2::RE2 re(
      "(?i)(token|secret|password|passwd|credential|cookie|minter|api[_-]?key|apikey|access[_-]?key|"
      "private[_-]?key|authorization|session[_-]?id)");
  return re2::RE2::PartialMatch(name, re);
}

std::string Scrubber::ScrubReport(std::string_view text) const {
  std::string out = base::ValidUTF8(text) ? std::string(text) : base::RepairUTF8(text);
  if (!profile_.empty()) out = base::ReplaceAll(out, profile_, "~");
  ApplyReportRules(out);
  return out;
}

std::string Scrubber::Scrub(std::string_view text, size_t limit) const {
  std::string out = base::ValidUTF8(text) ? std::string(text) : base::RepairUTF8(text);
  if (!profile_.empty()) out = base::ReplaceAll(out, profile_, "~");
  ApplyRules(out);
  if (out.size() <= limit) return out;
  out.resize(base::TruncateUTF8(out, limit >= kEllipsis.size() ? limit - kEllipsis.size() : 0).size());
  out += kEllipsis;
  return out;
}

}  // namespace quenlor::desktop::scrub
