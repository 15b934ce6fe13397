// Strict reading of one JSON document: exactly one value, then nothing but
// spaces, tabs, line feeds and carriage returns. The members of a top-level
// object come in the order of the text with repeated names kept, so that
// record readers can refuse duplicates.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::desktop::records {

struct Member {
  std::string key;
  nlohmann::json value;
};

struct Document {
  enum class Shape { kObject, kArray, kScalar };
  Shape shape = Shape::kScalar;
  /// kObject: the members in text order, a repeated name as often as it occurs.
  std::vector<Member> members;
  /// kArray: the elements.
  std::vector<nlohmann::json> elements;
  /// kScalar: the value.
  nlohmann::json scalar;
};

/// Reads the text. Errors: the reader's syntax sentence with its line and
/// column ("parse error at line 1, column 3: ..."), or "trailing characters at
/// line L column C" naming the first byte after the value that is not white
/// space (columns count bytes from 1). Invalid UTF-8 inside a string and a
/// byte-order mark are syntax errors.
base::Result<Document> ReadDocument(std::string_view text);

}  // namespace quenlor::desktop::records
