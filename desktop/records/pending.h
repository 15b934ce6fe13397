// The record that the desktop updates keep in `update-pending.json`: an
// update installed and waiting for the application's next start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::desktop::records {

struct Pending {
  std::string from;
  std::string to;
  int64_t at = 0;
  bool agent = false;
  std::string backup;
  std::string target;
  bool package = false;
};

enum class PendingField { kFrom, kTo, kAt, kAgent, kBackup, kTarget, kPackage };

/// The field that a member name fills (exact, case-sensitive), or nullopt
/// for a member that the reader skips.
std::optional<PendingField> PendingFieldOf(std::string_view name);

/// Reads one JSON object followed only by white space. Errors, first in the
/// text's order: a known member of the wrong type ("invalid type: floating
/// point `1.5`, expected i64"), a known member given twice ("duplicate field
/// `from`"); then the first of from, to, at, agent that is missing ("missing
/// field `to`"); a syntax error or trailing text as ReadDocument words it.
base::Result<Pending> ReadPending(std::string_view text);

}  // namespace quenlor::desktop::records
