// Random bytes and ids from the operating system's cryptographic random
// source (getrandom). A failure is an error value, never a weaker source.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/base/error.h"

namespace quenlor::base {

/// Fills out with n random bytes.
Status RandomFill(void* out, size_t n);

/// n random bytes as 2n lower-case hex digits: session ids, message ids,
/// tokens and temporary names.
Result<std::string> RandomHex(size_t n);

}  // namespace quenlor::base
