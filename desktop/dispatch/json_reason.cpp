#include "desktop/dispatch/json_reason.h"

#include "pkg/base/format.h"

namespace quenlor::desktop::dispatch {
namespace {

template <typename J>
std::string Describe(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case J::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case J::value_t::string:
      return "string " + base::Quote(v.template get_ref<const std::string&>());
    case J::value_t::array:
      return "sequence";
    case J::value_t::object:
      return "map";
    default:
      return "byte array";
  }
}

}  // namespace

std::string DescribeValue(const nlohmann::json& v) { return Describe(v); }
std::string DescribeValue(const nlohmann::ordered_json& v) { return Describe(v); }

std::string InvalidType(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + Describe(found) + ", expected " + std::string(expected);
}

std::string InvalidType(const nlohmann::ordered_json& found, std::string_view expected) {
  return "invalid type: " + Describe(found) + ", expected " + std::string(expected);
}

std::string InvalidValue(const nlohmann::json& found, std::string_view expected) {
  return "invalid value: " + Describe(found) + ", expected " + std::string(expected);
}

std::string InvalidLength(size_t n, std::string_view expected) {
  return base::Format("invalid length %d, expected %s", n, expected);
}

}  // namespace quenlor::desktop::dispatch
