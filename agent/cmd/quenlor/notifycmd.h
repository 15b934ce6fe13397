// The notify, alert and storage commands: short-lived clients of the running
// daemon's control pipe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace CLI {
class App;
}

namespace quenlor::cmd {

/// Adds `notify`, `alert` and `storage` (with `make-room`) to the root command.
void addNotifyCommands(CLI::App& root);

/// The socket of the daemon to talk to: QUENLOR_NOTIFY_SOCKET when it is set
/// and no --config was given, else the configuration's socket path, else ""
/// when the configuration cannot be loaded.
std::string clientSocketPath();

/// A size such as "2GB", "500mb", "1.5 g", "10 kb" or "100" in bytes; units
/// are powers of two and the empty text is 0. Fails with
/// "--need: <quoted number> isn't a size like 2GB" for anything else, "nan"
/// and "inf" included, and with "--need: <quoted text> is too large" past
/// 64 bits.
base::Result<uint64_t> parseBytes(std::string_view text);

}  // namespace quenlor::cmd
