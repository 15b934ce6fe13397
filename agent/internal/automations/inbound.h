// Relayed inbound events: mails, webhook calls and texts that the service
// relays to this computer (sealed to the seal key while it was offline).
// Each is stored in the inbox folder before it is acknowledged and routed in
// arrival order to the automations whose channel and tag match, to the text
// chat, or to the unsorted list. Also the route table that tells the service
// which tags this computer serves, and the seal key pair.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/automations/records.h"
#include "pkg/base/error.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::automations {

inline constexpr std::string_view inboxFolderName = "automations-inbox";
inline constexpr std::string_view inboundSeenFileName = "automations-inbound-seen.json";
inline constexpr std::string_view sealKeyFileName = "automations-seal.key";

/// The form in which a relayed event id becomes a file name and an event
/// id: safeID of the id, cut to 96 bytes; when that changed the id, "-" and
/// 12 hex digits of the raw id's SHA-256 follow, so that ids that differ
/// (such as "a/b" and "a_b") never share a name.
std::string inboundName(std::string_view eventID);

/// The route table of the automations file, without the seal key: one route
/// per tag of an email or webhook automation (enabled or not), in byte order.
v1::AutomationRoutes BuildRoutes(const File& f);

/// The seal key pair kept in dir/automations-seal.key (the 32 raw bytes of
/// the private key, owner-only). A missing file, or one that holds no valid
/// private key, is replaced by a new key; any other read error, or a failed
/// write, is returned.
struct SealKeys {
  std::string Private;
  std::string Public;
};
base::Result<SealKeys> loadSealKey(const std::string& dir);

/// "From <from>: <subject>" ("(no subject)" when empty), on one line.
std::string mailSummary(std::string_view from, std::string_view subject);

}  // namespace quenlor::automations
