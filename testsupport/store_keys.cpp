#include "testsupport/store_keys.h"

namespace quenlor::testsupport {

AscKeyFile MakeAscKey(const std::string&, const std::string& key_id) { return {key_id, "", ""}; }
ServiceAccount MakeServiceAccount(const std::string&, const ServiceAccountOptions& options) {
  return {"", options.clientEmail, ""};
}
UploadKeystore MakeUploadKeystore(const std::string&, const std::string& alias, const std::string& store_password) {
  return {"", alias, store_password, ""};
}
void WritePNG(const std::string&, uint32_t, uint32_t, int, bool) {}

}  // namespace quenlor::testsupport
