#include "agent/internal/peer/dial.h"

#include "pkg/identity/identity.h"

namespace quenlor::peer {

base::Result<std::string> newSessionID() {
  auto raw = identity::NewNonce();  // 16 bytes of the cryptographic random source
  if (!raw) return base::Fail(raw.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(raw->size() * 2);
  for (unsigned char c : *raw) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

}  // namespace quenlor::peer
