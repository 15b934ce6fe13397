#include "pkg/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/hex.h"

namespace quenlor::base {

Status RandomFill(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno).Wrap("read random bytes"));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Ok();
}

Result<std::string> RandomHex(size_t n) {
  std::string raw(n, '\0');
  if (auto st = RandomFill(raw.data(), raw.size()); !st) return Fail(st.error());
  std::string out = HexEncode(raw);
  // Ids may be secrets (the local client token): leave no copy behind.
  ::explicit_bzero(raw.data(), raw.size());
  return out;
}

}  // namespace quenlor::base
