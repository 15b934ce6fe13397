// The records of the automations: the stored file with its settings and
// automations, the parts of an automation (source, filter, actions, limits,
// chat and state), the events that sources produce, the run history's lines,
// the held unsorted inbound events, templates and mail-provider hints, and
// the in-memory alert and turn request. Every JSON record is written with
// its keys in the order declared here, maps with their keys in byte order,
// and reading ignores unknown keys and leaves missing ones at their zero
// value, so that equal records give equal text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace quenlor::automations {

inline constexpr int64_t DefaultMaxRunsPerHour = 4;
inline constexpr int64_t DefaultCooldownSec = 300;
inline constexpr int64_t MaxHelpers = 10;
inline constexpr int64_t MinWakeEveryMin = 15;
inline constexpr size_t eventTextCap = 16384;
inline constexpr size_t eventDataCap = 32768;
inline constexpr int64_t runsRotateBytes = 10485760;
inline constexpr size_t unsortedCap = 500;
inline constexpr size_t BatchMax = 20;
inline constexpr size_t maxQueued = 200;
inline constexpr size_t inboundSeenCap = 1000;
inline constexpr size_t maxInboundPlain = 1048576;
inline constexpr int64_t scheduleCatchUpMs = 10 * 60 * 1000;
inline constexpr int64_t checkClockMinSec = 5 * 60;
inline constexpr size_t untrustedCap = 32768;

/// A value held by pointer that copies deeply: for the one record that
/// holds a record of its own kind (an automation's previous version).
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  explicit operator bool() const { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  void set(T v) { p_ = std::make_unique<T>(std::move(v)); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

/// A list of patterns; its JSON form is one text for a list of exactly one,
/// a list otherwise. Reading takes a text or a list of texts (null reads as
/// one empty text); anything else fails with "filter patterns must be a
/// string or a list of strings".
using Patterns = std::vector<std::string>;
using PatternMap = std::map<std::string, Patterns>;

struct Settings {
  bool Primary = true;
  std::vector<std::string> BlockedSenders;
  std::vector<std::string> BlockedTags;
};

struct Signature {
  std::string Kind;
  std::string Secret;
  std::string Header;
};

struct Source {
  std::string Type;
  std::string Cron;
  int64_t EverySec = 0;
  int64_t PID = 0;
  std::string Name;
  std::string Command;
  std::string Cwd;
  bool Restart = false;
  std::string URL;
  std::string Method;
  int64_t ExpectStatus = 0;
  std::string BodyContains;
  int64_t TimeoutSec = 0;
  std::string Host;
  int64_t Port = 0;
  std::string EmitOn;
  std::string Path;
  std::string Regex;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> Secrets;
  std::string Tag;
  std::optional<Signature> Sig;  ///< "signature"
  std::string User;
  std::string PasswordSecret;
  std::string Folder;
};

struct Filter {
  PatternMap Match;
  PatternMap StartsWith;
  std::vector<std::string> AllowedSenders;
  bool RequireAuth = false;
  std::optional<bool> IgnoreAutoSubmitted;  ///< absent means on
  std::vector<std::string> BlockedSenders;
  PatternMap Exclude;
};

struct Permissions {
  std::string Mode;
  std::vector<std::string> AllowedTools;
  bool HostingAutoApprove = false;
};

/// Mode "ask" with "Read", "Grep", "Glob" and "LS".
Permissions readMostly();

/// Whether events of this source type come from outside the user's control
/// ("imap", "email", "script", "webhook").
bool untrustedSource(std::string_view type);

struct Action {
  std::string Type;
  std::string Level;
  std::string Title;
  std::string Body;
  std::string Link;
  std::string Runtime;
  std::string Model;
  std::string Prompt;
  std::optional<Permissions> Perms;  ///< "permissions"
  bool Worktree = false;
};

struct QuietHours {
  std::string Start;
  std::string End;
};

struct Limits {
  int64_t MaxRunsPerHour = 0;
  int64_t CooldownSec = 0;
  std::optional<QuietHours> Quiet;  ///< "quietHours"
  int64_t Helpers = 0;
  int64_t WakeEveryMin = 0;

  /// The effective cooldown in seconds: 0 for a negative value, 300 for 0.
  int64_t cooldownSec() const;
  /// The effective hourly limit: 4 below 1.
  int64_t maxPerHour() const;
};

struct ChatState {
  std::string ChatID;
  std::string Resume;
  std::string Provider;
  int64_t CreatedAt = 0;  ///< Unix seconds
  std::string WorktreePath;
  std::string Branch;
};

struct Usage {
  std::string Month;  ///< "YYYY-MM"
  int64_t Runs = 0;
  int64_t ActiveMs = 0;
  std::string PrevMonth;
  int64_t PrevRuns = 0;
  int64_t PrevActiveMs = 0;
};

struct State {
  std::string Status;
  int64_t LastEventAt = 0;
  int64_t LastRunAt = 0;
  std::string Error;
  int64_t LastFireAt = 0;
  int64_t ScheduleFrom = 0;
  int64_t LastCheckAt = 0;
  std::string LastOutputHash;
  bool Down = false;
  int64_t DownSince = 0;
  std::optional<Usage> Use;  ///< "usage"
};

struct Automation {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string CreatedBy;
  std::string Project;
  Source Src;  ///< "source"
  Filter Filt;  ///< "filter"
  std::vector<Action> Actions;
  Limits Lim;  ///< "limits"
  ChatState Chat;
  int64_t MutedUntil = 0;  ///< Unix seconds
  State St;  ///< "state"
  std::string Approval;
  bool NeedsApproval = false;
  Boxed<Automation> Previous;
};

/// The automation's first "run_llm" action, or null.
const Action* llmAction(const Automation& a);

struct File {
  int64_t Version = 1;
  Settings Set;  ///< "settings"
  std::vector<Automation> Automations;
};

struct Event {
  std::string ID;
  std::string AutomationID;
  std::string Source;
  int64_t At = 0;
  std::string Summary;
  std::string Text;
  std::string Data;  ///< raw JSON text; empty when absent
  bool Untrusted = false;
  std::string Kind;
  std::string Tag;
};

struct ActionResult {
  std::string Type;
  bool OK = false;
  std::string Detail;
  std::string ChatSession;
};

struct SelfEdit {
  std::string Field;
  nlohmann::ordered_json From;
  nlohmann::ordered_json To;
};

struct Run {
  std::string ID;
  std::string AutomationID;
  int64_t At = 0;
  std::string Summary;
  std::string Source;
  std::string From;
  std::string Outcome;
  int64_t Coalesced = 0;  ///< read when present; the engine never sets it
  std::vector<ActionResult> Actions;
  std::optional<SelfEdit> Edit;  ///< "selfEdit"
  bool Test = false;
  std::optional<Event> Ev;  ///< "event"
  bool HasEvent = false;
};

struct UnsortedItem {
  Event Ev;  ///< "event"
  std::string Kind;
  std::string Link;
  std::string Code;
};

struct Template {
  std::string Key;
  std::string Title;
  std::string Description;
  Automation Preset;  ///< "automation"
};

struct ProviderInfo {
  std::string Provider;
  std::string IMAPHost;
  int64_t IMAPPort = 993;
  std::string AppPasswordURL;
  bool Supported = false;
  std::string Note;
};

/// A push handed to the notifier (in memory only).
struct Alert {
  std::string Title;
  std::string Body;
  std::string Level;
  std::string Link;
  std::string Source;
  std::string AutomationID;
  std::string EventID;
  std::string DedupeKey;
};

/// The request for an AI run in an automation's chat (in memory only).
struct TurnSpec {
  std::string AutomationID;
  std::string ChatID;
  std::string ChatTitle;
  std::string Cwd;
  std::string Provider;
  std::string Resume;
  std::string Message;
  std::string Model;
  Permissions Perms;
  int64_t Helpers = 0;
  /// Called once when the turn ends, with the session id to resume next;
  /// never from inside StartTriggeredTurn.
  std::function<void(const std::string& resume)> OnFinish;
};

struct TurnResult {
  bool Started = false;
  std::string Session;
  bool Busy = false;
  std::string Reason;
  std::string WorktreePath;
  std::string Branch;
};

/// Starts AI runs in automation chats (the daemon's chat-turn starter).
class TriggeredTurnStarter {
 public:
  virtual ~TriggeredTurnStarter() = default;
  virtual TurnResult StartTriggeredTurn(TurnSpec spec) = 0;
};

// --- JSON forms ---
// ToJSON writes the record's JSON form; FromJSON reads one, failing only on
// a value of the wrong type where a record or pattern list must be (the
// message names what was wrong), never throwing.
nlohmann::ordered_json ToJSON(const Patterns& p);
nlohmann::ordered_json ToJSON(const Settings& v);
nlohmann::ordered_json ToJSON(const Signature& v);
nlohmann::ordered_json ToJSON(const Source& v);
nlohmann::ordered_json ToJSON(const Filter& v);
nlohmann::ordered_json ToJSON(const Permissions& v);
nlohmann::ordered_json ToJSON(const Action& v);
nlohmann::ordered_json ToJSON(const QuietHours& v);
nlohmann::ordered_json ToJSON(const Limits& v);
nlohmann::ordered_json ToJSON(const ChatState& v);
nlohmann::ordered_json ToJSON(const Usage& v);
nlohmann::ordered_json ToJSON(const State& v);
nlohmann::ordered_json ToJSON(const Automation& v);
nlohmann::ordered_json ToJSON(const File& v);
nlohmann::ordered_json ToJSON(const Event& v);
nlohmann::ordered_json ToJSON(const ActionResult& v);
nlohmann::ordered_json ToJSON(const SelfEdit& v);
nlohmann::ordered_json ToJSON(const Run& v);
nlohmann::ordered_json ToJSON(const UnsortedItem& v);
nlohmann::ordered_json ToJSON(const Template& v);
nlohmann::ordered_json ToJSON(const ProviderInfo& v);

base::Status FromJSON(const nlohmann::json& j, Patterns& out);
base::Status FromJSON(const nlohmann::json& j, Source& out);
base::Status FromJSON(const nlohmann::json& j, Filter& out);
base::Status FromJSON(const nlohmann::json& j, Action& out);
base::Status FromJSON(const nlohmann::json& j, Limits& out);
base::Status FromJSON(const nlohmann::json& j, State& out);
base::Status FromJSON(const nlohmann::json& j, Automation& out);
/// A file read with version 0 or without the key is version 1; settings
/// without "primary" keep Primary true.
base::Status FromJSON(const nlohmann::json& j, File& out);
base::Status FromJSON(const nlohmann::json& j, Event& out);
base::Status FromJSON(const nlohmann::json& j, Run& out);
base::Status FromJSON(const nlohmann::json& j, UnsortedItem& out);

/// Compact JSON text of a record (key order kept, '<', '>' and '&'
/// escaped), and the parse of one.
template <typename T>
std::string Encode(const T& v) {
  return base::EncodeJSON(ToJSON(v));
}
template <typename T>
base::Result<T> Decode(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  T out;
  if (auto st = FromJSON(*j, out); !st) return base::Fail(st.error());
  return out;
}

}  // namespace quenlor::automations
