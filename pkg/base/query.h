// The query of a request or the body of a form, encoded in the standard form.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/strings.h"

namespace quenlor::base {

/// How an encoded form writes a space: "+" (QueryEscape), which most
/// servers take, or "%20" (PercentEncode) for those that read a "+" as itself.
enum class FormSpace { kPlus, kPercent };

/// "k=v&k2=v2" of the pairs in the order given, repeated keys kept, each key
/// and value encoded as space says; "" for no pairs.
template <typename Pairs>
std::string EncodeForm(const Pairs& pairs, FormSpace space = FormSpace::kPlus) {
  auto escape = [space](std::string_view s) { return space == FormSpace::kPlus ? QueryEscape(s) : PercentEncode(s); };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

/// "k=v&k2=v2" with the keys in ascending order, each key and value through
/// QueryEscape; "" for no parameters.
inline std::string EncodeQuery(const std::map<std::string, std::string>& params) { return EncodeForm(params); }

}  // namespace quenlor::base
