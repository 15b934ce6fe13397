#include "agent/internal/peer/datachannel.h"

#include "pkg/base/utf8.h"

namespace quenlor::peer {

std::string LogLabel(std::string_view label) {
  constexpr size_t kMax = 64;
  if (label.size() <= kMax) return std::string(label);
  return std::string(base::TruncateUTF8(label, kMax)) + "…";
}

}  // namespace quenlor::peer
