// The query of a hosting request, encoded in the standard form.
#pragma once

#include <map>
#include <string>

#include "pkg/base/strings.h"

namespace quenlor::hosting {

/// "k=v&k2=v2" with the keys in sorted order; "" for no parameters.
inline std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return out;
}

}  // namespace quenlor::hosting
