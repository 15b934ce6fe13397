// The one compilation of nlohmann::json, which nlohmann/json.hpp beside
// this file declares extern.
#define QUENLOR_JSON_INSTANTIATE
#include <nlohmann/json.hpp>

QUENLOR_JSON_INSTANCES()
