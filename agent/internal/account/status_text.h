// The status line text of an HTTP status code ("409 Conflict"), as the
// service's errors are shown to the user.
#pragma once

#include <string>

namespace quenlor::account {

/// "<code> <reason>", or just the number for a code without a standard reason.
std::string StatusText(int code);

}  // namespace quenlor::account
