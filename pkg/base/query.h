// The query of a request or the body of a form, encoded in the standard form.
#pragma once

#include <map>
#include <string>

#include "pkg/base/strings.h"

namespace quenlor::base {

/// "k=v&k2=v2" with the keys in ascending order, each key and value through
/// QueryEscape; "" for no parameters.
inline std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace quenlor::base
