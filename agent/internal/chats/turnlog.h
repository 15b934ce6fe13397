// The settings of agent-started assistant turns (autonomous.json) and the log
// of the turns the agent started by itself (autonomous-pending.json), both in
// the agent's configuration folder. The phone and the desktop read the log
// through the control channel: each listing names the log's epoch, and a
// reader that keeps the epoch and the highest sequence number it saw asks
// only for what is new. Thread-safe; the log is kept in memory from its
// first use and written back after every change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::chats {

/// The two per-computer settings of agent-started turns.
struct autonomousState {
  bool disabled = false;
  bool autoApprove = false;
};

/// The settings in dir/autonomous.json; both false when the file is missing,
/// unreadable or not the settings object.
autonomousState readAutonomousState(const std::string& dir);
/// Writes both settings straight to dir/autonomous.json (mode 0600).
base::Status writeAutonomousState(const std::string& dir, const autonomousState& st);
/// Stores a new auto-approve flag and keeps the stored `disabled`. A file
/// that exists but does not hold the settings object is left as it is and
/// the change refused ("autonomous.json is not a settings object"), so a
/// hand edit gone wrong loses nothing.
base::Status setAutonomousAutoApprove(const std::string& dir, bool auto_approve);

/// One turn the agent started by itself.
struct autonomousPendingTurn {
  std::string Session;
  std::string Resume;
  std::string AutomationID;
  std::string ChatTitle;
  std::string Cwd;
  std::string Provider;
  std::string ChatID;
  std::string WorktreePath;
  std::string Branch;
  uint64_t Seq = 0;
};

/// The most turns the log keeps; older ones drop out.
inline constexpr size_t autonomousPendingCap = 64;

/// Appends the turn with the next sequence number. A turn without Session,
/// or with neither Resume nor AutomationID, is not logged.
void recordAutonomousTurn(const std::string& dir, autonomousPendingTurn turn);
/// Sets the resume id of the logged turns of the exec session; nothing for
/// an empty resume id.
void setAutonomousTurnResume(const std::string& dir, const std::string& session, const std::string& resume);

struct autonomousPendingList {
  std::vector<autonomousPendingTurn> turns;
  std::string epoch;
};
/// The logged turns after after_seq, oldest first, and the current epoch; an
/// epoch other than the current one lists every turn. Nothing, and no epoch,
/// for an empty dir.
autonomousPendingList listAutonomousPendingAfter(const std::string& dir, const std::string& epoch,
                                                 uint64_t after_seq);

/// 16 lower-case hexadecimal digits from 8 random bytes.
base::Result<std::string> newPendingEpoch();

}  // namespace quenlor::chats
