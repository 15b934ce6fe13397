#include "desktop/updates/minisign.h"

namespace quenlor::desktop::updates {

base::Result<PublicKey> ParsePublicKey(std::string_view) {
  return base::Fail("not built yet");
}
base::Result<Signature> ParseSignature(std::string_view) {
  return base::Fail("not built yet");
}
base::Status VerifyFile(const PublicKey &, const Signature &,
                        const std::string &) {
  return base::Fail("The signature verification failed");
}

} // namespace quenlor::desktop::updates
