// Package keys: the pinned Ed25519 public keys of the user's other devices,
// which the peer layer checks offer and answer signatures with. A device's
// key is fetched from the service on first use and pinned in
// peer-keys.json; afterwards the pin is used without asking. A refresh asks
// again and replaces the pin when the device's key has rotated. Failures go
// to the log only (never the device token); callers just see "not found".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::keys {

/// At most this much of a key answer is read.
inline constexpr size_t kMaxKeyAnswerBytes = 64 * 1024;

/// Thread-safe. The pin file is read once, at the first lookup; the store's
/// lock is never held across a request to the service, so one slow fetch
/// does not hold up lookups of other devices.
class PinnedResolver {
 public:
  /// api_url is used as configured; path is peer-keys.json in the
  /// configuration folder. The HTTP client is optional (tests pass one
  /// that trusts their certificate); requests are limited to 5 seconds.
  PinnedResolver(std::string api_url, std::string device_token, std::string path, base::Logger log,
                 std::shared_ptr<const httpc::Client> http = nullptr);

  /// The pinned key of the device, else a freshly fetched and pinned one;
  /// nullopt when neither can be had. Keys are always 32 bytes.
  std::optional<std::string> ResolveKey(std::string_view device_id);
  /// The device's key as the service has it now, pinned if it differs from
  /// the pin; nullopt when the fetch fails (the old pin stays).
  std::optional<std::string> RefreshKey(std::string_view device_id);

  const std::string& Path() const { return path_; }

 private:
  void loadLocked();
  void saveLocked();
  base::Result<std::string> fetch(std::string_view device_id) const;

  std::string api_url_;
  std::string device_token_;
  std::string path_;
  base::Logger log_;
  std::shared_ptr<const httpc::Client> http_;

  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> cache_;
  bool loaded_ = false;
};

/// A resolver with the process's default logger when log is nullopt.
std::unique_ptr<PinnedResolver> NewPinnedResolver(std::string api_url, std::string device_token, std::string path,
                                                  std::optional<base::Logger> log = std::nullopt);

}  // namespace quenlor::keys
