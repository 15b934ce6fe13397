// The credentials vault: the user's credentials for outside services, one
// JSON file (integrations-credentials.json) in the agent's configuration
// folder, {"providers": {name: {"fields": {name: text}, "label": text,
// "updated_at_unix": int}}}. Field values are sealed at rest (seal.h);
// every reader here gives them unsealed. Field names that begin with "__"
// are the system's own (the MCP server description "__mcp", the OAuth
// refresh material "__mcp_oauth") and are never listed by name.
//
// Writers go through UpdateVault, one read-modify-write at a time for the
// whole process, and replace the file by a rename; readers take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::integrations {

/// The vault's file name in the configuration folder.
inline constexpr std::string_view kVaultFile = "integrations-credentials.json";

/// Kind of the refusals of a request's content ("provider is required"):
/// the control channel answers them with its invalid-argument code. Only an
/// error that itself has the kind counts, not one that wraps it.
inline constexpr std::string_view kInvalidArg = "integrations.invalid_arg";
base::Error InvalidArg(std::string msg);
bool IsInvalidArg(const base::Error& e);

/// Kind of ErrCorruptVault.
inline constexpr std::string_view kCorruptVault = "integrations.corrupt_vault";
/// "integrations vault is unreadable": the file isn't a vault.
base::Error ErrCorruptVault();

/// Kind of the error "integrations vault is locked: ...": the vault holds a
/// value that can't be unsealed now (its key can't be reached, or doesn't
/// fit). Unlike ErrCorruptVault it never lets a writer replace the vault.
inline constexpr std::string_view kVaultLocked = "integrations.vault_locked";

/// One provider's credential.
struct StoredCred {
  std::map<std::string, std::string> fields;  ///< unsealed values
  std::string label;
  int64_t updatedAt = 0;  ///< Unix seconds of the last write of this record
};
using Providers = std::map<std::string, StoredCred>;

/// The vault's providers. A missing file gives none and no error; any other
/// read error is returned; content that isn't a vault gives ErrCorruptVault;
/// a value that can't be unsealed gives an error of kind kVaultLocked.
base::Result<Providers> LoadVault(const std::string& path);
/// Like LoadVault, but a missing file is an error too: for readers that take
/// any failure for an empty vault.
base::Result<Providers> LoadVaultFile(const std::string& path);

/// LoadVaultFile through a cache of the parsed vault, for readers on every
/// request (the MCP proxy's). The vault is only ever replaced whole by a
/// rename, so one stat() tells whether the file is the one read last time
/// (its device, inode, size and times); any change means a new read. Only
/// successful reads are kept; the values of a replaced vault are wiped
/// from memory once its last user lets go of it. Thread-safe.
base::Result<std::shared_ptr<const Providers>> LoadVaultCached(const std::string& path);

/// The only way the vault is written. Under the process-wide vault lock:
/// loads the vault (with reset_corrupt, an unreadable one counts as empty
/// and is replaced; otherwise its error is returned), calls edit, and when
/// edit says it changed something writes the whole vault (values sealed)
/// to path + ".tmp" with mode 0600 and renames it over path.
base::Status UpdateVault(const std::string& path, bool reset_corrupt, const std::function<bool(Providers&)>& edit);

/// The user secret NAME ("secret:NAME" in the vault of config_dir): its
/// field "value", else its field NAME. The name is trimmed; any failure to
/// read the vault is "not found". No lock.
std::optional<std::string> ReadSecret(const std::string& config_dir, std::string_view name);
/// ReadSecret, then deletes the secret; the value is given even when the
/// delete fails.
std::optional<std::string> TakeSecret(const std::string& config_dir, std::string_view name);
/// Every stored value of the vault of config_dir, reserved fields and user
/// secrets included, trimmed, that is at least min_len bytes long; for
/// hiding them in relayed text. Any failure gives none.
std::vector<std::string> SecretValues(const std::string& config_dir, size_t min_len);

}  // namespace quenlor::integrations
