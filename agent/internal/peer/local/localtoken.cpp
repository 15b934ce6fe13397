// The shared secret of local clients.
#include <openssl/crypto.h>

#include "agent/internal/peer/local/local.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"

namespace quenlor::peer {

namespace {
constexpr size_t kTokenBytes = 32;
constexpr size_t kMinTokenChars = 32;
}  // namespace

base::Result<std::string> EnsureLocalToken(const std::string& config_dir) {
  std::string path = base::JoinPath(config_dir, "client-token");
  if (auto text = base::ReadSecretFile(path, base::DefaultLogger(), 64 << 10)) {
    std::string token(base::TrimSpace(*text));
    if (token.size() >= kMinTokenChars) return token;
  }
  auto token = base::RandomHex(kTokenBytes);
  if (!token) return base::Fail("random source failed");
  if (auto s = base::WriteFileAtomic(path, *token + "\n", 0600); !s) return base::Fail(s.error());
  return token;
}

bool LocalTokenMatches(std::string_view got, std::string_view want) {
  if (got.size() != want.size() || want.empty()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace quenlor::peer
