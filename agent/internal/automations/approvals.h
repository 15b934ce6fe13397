// Approvals: an automation runs only as the user approved it. Each approved
// automation carries an HMAC-SHA256 signature of its behaviour (the
// fingerprint), made with a key that never leaves this computer; the check
// at start turns off what changed behind the app's back, and an automation
// keeps its last approved version to go back to.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/automations/records.h"
#include "agent/internal/automations/store.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::automations {

inline constexpr std::string_view approvalKeyFileName = "automations-approval.key";
inline constexpr size_t approvalKeySize = 32;

struct ApprovalKey {
  std::string Key;       ///< 32 raw bytes
  bool Created = false;  ///< made just now (the file was missing or of another length)
};

/// Reads folder/automations-approval.key; a missing file or one of another
/// length than 32 bytes is replaced by 32 new random bytes (written 0600).
/// Any other read failure, or a failed write, is the error.
base::Result<ApprovalKey> loadApprovalKey(const std::string& folder);

/// SHA-256 (lower-case hex) of the compact record JSON of the automation with
/// its chat, mute, state, approval, waiting flag and previous version cleared.
std::string Fingerprint(const Automation& a);

/// HMAC-SHA256 (lower-case hex) of the fingerprint; "" without a key.
std::string signature(std::string_view key, const Automation& a);

/// Whether a.Approval is the automation's signature (compared in constant
/// time); false without a key or an approval.
bool approved(std::string_view key, const Automation& a);

/// Sets saved.Previous to the newest approved version: the replaced one when
/// it is approved (without its chat, state and own previous version), else
/// the replaced one's approved previous version, else none.
void keepPrevious(std::string_view key, Automation& saved, const Automation& replaced);

/// Goes back to the approved previous version, keeping the automation's id,
/// chat, state and mute; fails when there is none.
base::Status revert(std::string_view key, Automation& a);

/// The check at start: every stored automation that is not approved is
/// turned off and marked waiting for approval (with a warning), and previous
/// versions that are not approved or belong elsewhere are dropped. A new key
/// (created) trusts nothing: unsigned automations wait like tampered ones.
/// Without a key nothing is checked; nothing is written when nothing changed.
void verifyApprovals(Store& store, std::string_view key, bool created, const base::Logger& log);

}  // namespace quenlor::automations
