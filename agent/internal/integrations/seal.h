// Sealing of the vault's field values at rest: AES-256-GCM under one key of
// this user, bound to the provider and field name it belongs to. The key
// lives in the desktop's secret service (through libsecret, loaded on first
// use) when a session bus is there, otherwise in an owner-only key file in
// the user's state folder ($XDG_STATE_HOME/quenlor/vault.key). A sealed
// value names the store of its key, so a process that sees only the other
// store (mcp-exec run from an assistant, without the session bus) still
// knows where to look, and fails plainly when it cannot reach it. Each
// store's key is fetched once per process and then kept in memory.
//
// The sealed text is "quenlor-sealed:1:" + store ("keyring" or "file") +
// ":" + hex of the 12-byte nonce, the ciphertext and the 16-byte tag.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::integrations {

/// Kind of the errors of Unseal when the value's key cannot be reached or
/// does not open it: the value is there, but locked, not corrupt.
inline constexpr std::string_view kSealLocked = "integrations.seal_locked";

/// Whether the text is in the sealed form (anything else is a plain value
/// of an older vault).
bool IsSealed(std::string_view text);

/// The value sealed for the field of the provider, under the secret
/// service's key when it answers, else the key file's.
base::Result<std::string> Seal(std::string_view provider, std::string_view field, std::string_view value);

/// The value of a sealed text; errors of kind kSealLocked when its key
/// can't be had or doesn't fit (text moved to another provider or field
/// counts as not fitting).
base::Result<std::string> Unseal(std::string_view provider, std::string_view field, std::string_view sealed);

namespace sealtest {
/// How many times a key was fetched from a store since the process began
/// (or the last ForgetKeys).
int KeyFetches();
/// Drops the keys kept in memory and the chosen store, as in a new process.
void ForgetKeys();
}  // namespace sealtest

}  // namespace quenlor::integrations
