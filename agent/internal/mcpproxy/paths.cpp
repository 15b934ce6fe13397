#include "agent/internal/mcpproxy/paths.h"

#include <vector>

#include "pkg/base/strings.h"

namespace quenlor::mcpproxy {

ProviderPath splitProviderPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/mcp/";
  if (!base::HasPrefix(path, kPrefix)) return {};
  const std::string_view tail = path.substr(kPrefix.size());
  const size_t slash = tail.find('/');
  if (slash == std::string_view::npos) return {std::string(tail), ""};
  return {std::string(tail.substr(0, slash)), std::string(tail.substr(slash))};
}

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (aslash || bslash) return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

std::optional<std::string> normalizeRest(std::string_view rest) {
  if (rest.empty()) return std::string();
  if (rest.front() != '/') return std::nullopt;
  std::vector<std::string_view> kept;
  bool trailingSlash = false;
  const auto segments = base::Split(rest.substr(1), '/');
  for (size_t i = 0; i < segments.size(); i++) {
    const std::string& seg = segments[i];
    const bool last = i + 1 == segments.size();
    auto decoded = base::PercentDecode(seg);
    if (!decoded) return std::nullopt;
    if (*decoded == "." || *decoded == "..") {
      if (*decoded == "..") {
        if (kept.empty()) return std::nullopt;
        kept.pop_back();
      }
      trailingSlash = last;
      continue;
    }
    // A separator that only the server would see: refuse rather than guess
    // how it splits the segment.
    if (decoded->find_first_of("/\\") != std::string::npos) {
      std::string part;
      for (char c : *decoded + "/") {
        if (c == '/' || c == '\\') {
          if (part == "." || part == "..") return std::nullopt;
          part.clear();
        } else {
          part += c;
        }
      }
    }
    kept.push_back(seg);
  }
  std::string out;
  for (auto s : kept) {
    out += '/';
    out += s;
  }
  if (trailingSlash || out.empty()) out += "/";
  return out;
}

}  // namespace quenlor::mcpproxy
