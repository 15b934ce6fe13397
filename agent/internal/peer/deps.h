// The record of what the daemon hands to the peer layer, and the interfaces
// through which the transport reaches the signalling client and the keys of
// the user's other devices. The services' own interfaces and records belong
// to the packages that serve their channels; the services' records beside
// the transport's needs are kept here for the daemon and the tests that
// derive those services' own deps from one record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/core/config.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/identity/identity.h"

namespace quenlor::v1 {
class Envelope;
class IceServer;
}  // namespace quenlor::v1

namespace quenlor::files {
class Service;  // the files root service (agent/internal/files/files.h)
}  // namespace quenlor::files

namespace quenlor::git {
class Service;  // the git service (agent/internal/git/git.h)
}  // namespace quenlor::git

namespace quenlor::workspaces {
class Service;  // the chat workspaces service (agent/internal/workspaces/workspaces.h)
}  // namespace quenlor::workspaces

namespace quenlor::peer {

/// The signalling client as the peer layer sends through it.
class Sender {
 public:
  virtual ~Sender() = default;
  /// The ICE servers of the latest hello acknowledgement (empty before the first).
  virtual std::vector<v1::IceServer> ICEServers() = 0;
  /// Queues one envelope without waiting; fails when the queue is full.
  virtual base::Status Send(const v1::Envelope& env) = 0;
};

/// The public keys of the user's other devices (32 bytes each).
class KeyResolver {
 public:
  virtual ~KeyResolver() = default;
  /// Fetches the device's key anew; nullopt when it cannot be had.
  virtual std::optional<std::string> RefreshKey(std::string_view device_id) = 0;
  /// The device's pinned key (fetched and pinned on first use); nullopt when none.
  virtual std::optional<std::string> ResolveKey(std::string_view device_id) = 0;
};

/// Sends a push notification to the user's phone: title, body, link, dedupe key.
using PushFunc = std::function<void(std::string_view title, std::string_view body, std::string_view link,
                                    std::string_view dedupe_key)>;

/// What the daemon hands to the peer layer, filled once before the peer
/// manager is made and copied; the services live as long as the daemon and
/// the peer layer never closes them.
struct Deps {
  identity::Identity Identity;  ///< the computer's Ed25519 key pair
  std::shared_ptr<Sender> Signal;  ///< the signalling client; absent in tests of the local socket only
  /// The files root service; absent when the files feature is off or its
  /// root could not be opened.
  std::shared_ptr<files::Service> Files;
  /// The git service over the files root; absent when the git feature is
  /// off or there is no files service.
  std::shared_ptr<git::Service> Git;
  core::Features Features;  ///< the nine feature switches
  std::shared_ptr<KeyResolver> Resolver;  ///< the pinned-key store; absent: no key is known
  std::string NotifySocket;  ///< the local control pipe's socket; its folder is the configuration folder
  /// The git service of the personal store in the configuration folder;
  /// absent without a git service or when the store cannot be opened.
  std::shared_ptr<git::Service> UserStoreGit;
  /// The chat workspaces service; absent without a git service.
  std::shared_ptr<workspaces::Service> Workspaces;
  std::string APIURL;
  std::string DeviceToken;  ///< a secret: never logged, never sent in an answer
  std::string DeviceID;
  PushFunc Push;
  base::Logger Log;  ///< the daemon's logger with component=peer
};

}  // namespace quenlor::peer
