// Package secure: the page's secure store. Values that the page must not
// keep in plain files live in the Secret Service (through libsecret), one
// item per key in the default collection (the login keyring). Nothing is
// cached, copied to a file or logged here: every call goes to the service.
// There is no fallback where no Secret Service can be reached; the calls
// then fail. Depends on nothing of the desktop's own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::desktop::secure {

/// The longest key, in bytes.
inline constexpr size_t kMaxKeyBytes = 513;
/// The longest value, in UTF-16 code units (2,560 bytes of UTF-16).
inline constexpr size_t kMaxValueUnits = 1280;

/// The number of UTF-16 code units of a UTF-8 text: characters above U+FFFF
/// count two, an invalid byte counts one.
size_t UTF16Length(std::string_view utf8);

/// The calls block on the Secret Service (it may even ask the user to unlock
/// the keyring), so callers run them on the blocking pool. Safe from any
/// number of threads at once.
class SecureStore {
 public:
  /// identifier: the application's reverse-domain identifier; the items'
  /// schema (the service name) is it followed by ".v2".
  explicit SecureStore(std::string identifier);

  /// The value stored under key; nullopt when there is none.
  base::Result<std::optional<std::string>> Get(const std::string& key) const;
  /// Stores value under key, replacing what was there.
  base::Status Set(const std::string& key, const std::string& value) const;
  /// Removes the key's item; a key without one is no error.
  base::Status Delete(const std::string& key) const;
  /// The values of every item of this store that the service gives without
  /// asking the user (items of a locked keyring are left out), for hiding
  /// them in texts that leave the application; none without a service.
  std::vector<std::string> Values() const;

  /// "<identifier>.v2"
  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

}  // namespace quenlor::desktop::secure
