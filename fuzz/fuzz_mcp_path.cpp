// The path part that the MCP proxy joins to a provider's stored URL. Whatever
// a client sends, what normalising lets through must stay below the stored
// path: no segment of it, nor any piece of a segment between escaped
// slashes or backslashes, may read as "." or "..", and the joined path must
// begin with the stored one.
// fuzz-libs: quenlor_mcpproxy_paths
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/mcpproxy/paths.h"

using namespace quenlor;

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A segment as a server would read it; an escape that does not decode stays as it is.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto norm = mcpproxy::normalizeRest(rest);
  if (!norm) return 0;
  if (!norm->empty() && norm->front() != '/') abort();
  for (size_t at = 1; at <= norm->size();) {
    size_t end = norm->find('/', at);
    if (end == std::string::npos) end = norm->size();
    // An escaped slash or backslash may stand in a segment, but what it
    // separates must not climb.
    const std::string seg = Decode(std::string_view(*norm).substr(at, end - at));
    for (size_t from = 0; from <= seg.size();) {
      size_t to = seg.find_first_of("/\\", from);
      if (to == std::string::npos) to = seg.size();
      const std::string_view part = std::string_view(seg).substr(from, to - from);
      if (part == "." || part == "..") abort();
      from = to + 1;
    }
    at = end + 1;
  }
  const std::string joined = mcpproxy::singleJoiningSlash("/base/", *norm);
  if (joined.rfind("/base/", 0) != 0) abort();
  // The split a request goes through first never invents a provider.
  const std::string path = "/mcp/p" + std::string(rest);
  auto split = mcpproxy::splitProviderPath(path);
  if (split.provider.empty() || path != "/mcp/" + split.provider + split.rest) abort();
  return 0;
}
