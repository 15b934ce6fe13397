// Package records: the JSON forms of the small records that the desktop
// application hands to its page (command answers and event payloads), and
// strict readers of JSON documents (document.h, pending.h). Every record is
// written compactly, with every member in its declared order (absent values
// as null) and camelCase names; writing never fails. Depends on the
// dispatcher's JSON sentences only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenlor::desktop::records {

using Json = nlohmann::ordered_json;

/// One model installed on the local model server.
struct InstalledModel {
  std::string name;
  uint64_t size = 0;  ///< bytes
};

/// One toolchain tool and what its detection found.
struct ToolStatus {
  std::string id;
  std::string label;
  bool installed = false;
  std::string detail;
  bool required = false;
};

/// The progress of a toolchain installation.
struct DepsProgress {
  std::string tool;
  std::string phase;
  std::optional<double> pct;  ///< written as null when absent or not finite
  std::string message;
  bool done = false;
  std::optional<std::string> error;
};

/// The agent's feature switches, in the agent settings' order.
struct AgentFeatures {
  bool terminal = false;
  bool files = false;
  bool forward = false;
  bool emulator = false;
  bool devices = false;
  bool git = false;
};

enum class CheckState { kReady, kNeeded, kWaiting, kOptional, kUnknown };

/// What the page offers to do about a set-up check.
struct CheckAction {
  enum class Kind { kOpenUrl, kOpenXcode, kOpenSetup };
  Kind kind = Kind::kOpenSetup;
  std::string url;  ///< kOpenUrl only
};

/// One check of the phone set-up checks.
struct SetupCheck {
  std::string id;
  std::string label;
  CheckState state = CheckState::kUnknown;
  std::string detail;
  std::optional<CheckAction> action;
  std::optional<std::string> action_label;
};

/// One emulator OS image.
struct OsImage {
  std::string id;
  std::string label;
  std::string platform;
  bool installed = false;
};

/// One pending hosting change shown to the user.
struct PendingChange {
  std::string id;
  std::string slug;
  std::string chat;
};

/// One model of the model library.
struct LibraryModel {
  std::string name;
  std::string description;
  std::vector<std::string> capabilities;
  std::vector<std::string> sizes;
  std::optional<std::string> pulls;
};

/// The signed-in account as the page sees it.
struct AccountView {
  std::string email;
  bool needs_sign_in = false;
};

/// The state of hosting approvals.
struct ApprovalStatus {
  bool linked = false;
  bool auto_approve = false;
  std::optional<std::string> error;
};

Json ToJSON(const InstalledModel& r);
Json ToJSON(const ToolStatus& r);
Json ToJSON(const DepsProgress& r);
Json ToJSON(const AgentFeatures& r);
Json ToJSON(CheckState s);
Json ToJSON(const CheckAction& r);
Json ToJSON(const SetupCheck& r);
Json ToJSON(const OsImage& r);
Json ToJSON(const PendingChange& r);
Json ToJSON(const LibraryModel& r);
Json ToJSON(const AccountView& r);
Json ToJSON(const ApprovalStatus& r);

/// The compact text of the account view and of the approvals view.
std::string AccountViewJSON(const AccountView& r);
std::string ApprovalsViewJSON(const ApprovalStatus& r);

}  // namespace quenlor::desktop::records
