// The one compilation of nlohmann::ordered_json, which nlohmann/json.hpp
// beside this file declares extern.
#define QUENLOR_JSON_INSTANTIATE
#include <nlohmann/json.hpp>

QUENLOR_ORDERED_JSON_INSTANCES()
