#include "agent/internal/hosting/hosting.h"

#include "pkg/base/json.h"

namespace quenlor::hosting {

std::string EventJSON(const Event& e) {
  nlohmann::ordered_json j;
  j["type"] = e.Type;
  base::PutIfSet(j, "phase", e.Phase);
  base::PutIfSet(j, "label", e.Label);
  base::PutIfSet(j, "data", e.Data);
  base::PutIfSet(j, "url", e.URL);
  base::PutIfSet(j, "fileCount", e.FileCount);
  base::PutIfSet(j, "bytes", e.Bytes);
  base::PutIfSet(j, "warnings", e.Warnings);
  base::PutIfSet(j, "message", e.Message);
  base::PutIfSet(j, "code", e.Code);
  return base::EncodeJSON(j);
}

}  // namespace quenlor::hosting
