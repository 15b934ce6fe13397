// The steps, each on the result of the one before: the profile folder, the
// pattern rules and the opaque tokens (rules.cpp), the cut. The text is made
// valid UTF-8 first: the rules' classes and the private-key rule's "any
// character" match only whole characters, so a stray invalid byte would
// otherwise stop a match short and leave the rest of a secret in place.
#include "desktop/scrub/scrub.h"

#include "desktop/scrub/rules.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::scrub {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

/// Every occurrence of profile in text becomes "~", compared exactly.
void ReplaceProfile(std::string& text, std::string_view profile) {
  size_t at = text.find(profile);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (; at != std::string::npos; at = text.find(profile, copied)) {
    out.append(text, copied, at - copied);
    out += '~';
    copied = at + profile.size();
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

}  // namespace

Scrubber::Scrubber(std::string profile) {
  std::string folder = base::RepairUTF8(profile);
  if (folder.size() >= 4) profile_ = std::move(folder);
}

std::string Scrubber::Scrub(std::string_view text, size_t limit) const {
  std::string out = base::ValidUTF8(text) ? std::string(text) : base::RepairUTF8(text);
  if (!profile_.empty()) ReplaceProfile(out, profile_);
  ApplyRules(out);
  if (out.size() <= limit) return out;
  out.resize(base::TruncateUTF8(out, limit >= kEllipsis.size() ? limit - kEllipsis.size() : 0).size());
  out += kEllipsis;
  return out;
}

}  // namespace quenlor::desktop::scrub
