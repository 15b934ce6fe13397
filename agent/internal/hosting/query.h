// The query of a hosting request, encoded in the standard form.
#pragma once

#include <map>
#include <string>

#include "pkg/base/strings.h"

namespace quenlor::hosting {

/// One key or value of a query: every byte but letters, digits, "-", ".",
/// "_" and "~" as %XX, a blank as "+".
inline std::string QueryEscape(std::string_view s) {
  std::string enc = base::PercentEncode(s), out;
  out.reserve(enc.size());
  for (size_t i = 0; i < enc.size(); i++) {
    if (enc.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += enc[i];
    }
  }
  return out;
}

/// "k=v&k2=v2" with the keys in sorted order; "" for no parameters.
inline std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace quenlor::hosting
