#include "pkg/base/mounts.h"

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::base {

namespace {

// The table's paths are limited by the kernel's path length; the whole
// table of a busy machine stays well under this.
constexpr size_t kMaxTableBytes = 16u << 20;

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Undoes the kernel's "\ooo" escapes (of space, tab, line feed and
// backslash); anything else is kept as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) && IsOctal(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  for (const std::string& line : Split(text, '\n')) {
    // id parent major:minor root target options [optional fields...] - fstype source super-options
    const std::vector<std::string> fields = Split(line, ' ');
    size_t dash = 0;
    for (size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 3 >= fields.size()) continue;
    MountEntry m;
    m.root = Unescape(fields[3]);
    m.target = Unescape(fields[4]);
    m.mount_options = Unescape(fields[5]);
    m.fstype = Unescape(fields[dash + 1]);
    m.source = Unescape(fields[dash + 2]);
    m.super_options = Unescape(fields[dash + 3]);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MountEntry> MountPoints() {
  auto text = ReadFile("/proc/self/mountinfo", kMaxTableBytes);
  if (!text) return {};
  return ParseMountInfo(*text);
}

}  // namespace quenlor::base
