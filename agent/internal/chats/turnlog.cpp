#include "agent/internal/chats/turnlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/random.h"

namespace quenlor::chats {
namespace {

constexpr const char* kStateFile = "autonomous.json";
constexpr const char* kPendingFile = "autonomous-pending.json";

// The read-modify-write of autonomous.json; never destroyed, like the log.
std::mutex& autonomousMu = *new std::mutex;

struct pendingLog {
  std::mutex mu;
  std::string dir;  // the folder whose log is loaded
  std::vector<autonomousPendingTurn> turns;
  std::string epoch;
  uint64_t next = 0;
  // The file on disk could not be read in either form; it is moved aside
  // before the first save so that its bytes are kept.
  bool unreadable = false;
};

// Never destroyed: a turn's watch thread may still record its resume id
// while the process exits.
pendingLog& pending() {
  static pendingLog* p = new pendingLog;
  return *p;
}

base::Status writeWhole(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError(errno).Wrap("open " + path));
  // A file that was already there keeps its mode through O_TRUNC.
  bool ok = ::fchmod(fd, 0600) == 0 && base::WriteFull(fd, data);
  int werr = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    werr = errno;
  }
  if (!ok) return base::Fail(base::ErrnoError(werr).Wrap("write " + path));
  return base::Ok();
}

// The settings object, or nullopt when the text is not one.
std::optional<autonomousState> parseState(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  autonomousState st;
  for (auto [key, field] : {std::pair{"disabled", &st.disabled}, std::pair{"autoApprove", &st.autoApprove}}) {
    const auto* v = base::GetMember(*j, key);
    if (!v) continue;
    if (!v->is_boolean()) return std::nullopt;
    *field = v->get<bool>();
  }
  return st;
}

nlohmann::ordered_json turnJSON(const autonomousPendingTurn& t) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["sessionId"] = t.Session;
  base::PutIfSet(o, "resume", t.Resume);
  base::PutIfSet(o, "automationId", t.AutomationID);
  base::PutIfSet(o, "chatTitle", t.ChatTitle);
  base::PutIfSet(o, "cwd", t.Cwd);
  base::PutIfSet(o, "provider", t.Provider);
  base::PutIfSet(o, "chatId", t.ChatID);
  base::PutIfSet(o, "worktreePath", t.WorktreePath);
  base::PutIfSet(o, "branch", t.Branch);
  if (t.Seq != 0) o["seq"] = t.Seq;
  return o;
}

// False when the value is not a turn object.
bool parseTurn(const nlohmann::json& j, autonomousPendingTurn& t) {
  if (!j.is_object()) return false;
  auto str = [&](const char* key, std::string& out) {
    if (auto v = base::GetString(j, key)) out = *v;
  };
  str("sessionId", t.Session);
  str("resume", t.Resume);
  str("automationId", t.AutomationID);
  str("chatTitle", t.ChatTitle);
  str("cwd", t.Cwd);
  str("provider", t.Provider);
  str("chatId", t.ChatID);
  str("worktreePath", t.WorktreePath);
  str("branch", t.Branch);
  if (const auto* s = base::GetMember(j, "seq"); s && s->is_number_unsigned()) t.Seq = s->get<uint64_t>();
  return true;
}

std::optional<std::vector<autonomousPendingTurn>> parseTurns(const nlohmann::json& arr) {
  if (!arr.is_array()) return std::nullopt;
  std::vector<autonomousPendingTurn> out;
  for (const auto& item : arr) {
    autonomousPendingTurn t;
    if (!parseTurn(item, t)) return std::nullopt;
    out.push_back(std::move(t));
  }
  return out;
}

void loadPendingLocked(pendingLog& p, const std::string& dir) {
  if (dir.empty() || dir == p.dir) return;
  p.dir = dir;
  std::vector<autonomousPendingTurn> turns;
  std::string epoch;
  uint64_t next = 0;
  bool unreadable = false;
  if (auto text = base::ReadFile(base::JoinPath(dir, kPendingFile), 16u << 20)) {
    auto j = base::ParseJSON(*text);
    bool taken = false;
    if (j && j->is_object()) {
      const auto* list = base::GetMember(*j, "turns");
      std::optional<std::vector<autonomousPendingTurn>> parsed =
          list && !list->is_null() ? parseTurns(*list) : std::vector<autonomousPendingTurn>{};
      if (parsed) {
        turns = std::move(*parsed);
        if (auto e = base::GetString(*j, "epoch")) epoch = *e;
        if (const auto* n = base::GetMember(*j, "next"); n && n->is_number_unsigned()) next = n->get<uint64_t>();
        taken = true;
      }
    } else if (j) {
      if (auto parsed = parseTurns(*j)) {
        turns = std::move(*parsed);
        taken = true;
      }
    }
    unreadable = !taken;
  }
  if (epoch.empty()) {
    // Without random bytes the epoch stays empty and is made at the next use.
    epoch = newPendingEpoch().value_or("");
    next = 0;
    for (auto& t : turns) t.Seq = 0;
  }
  for (auto& t : turns) {
    if (t.Seq == 0) {
      t.Seq = ++next;
    } else if (t.Seq > next) {
      next = t.Seq;
    }
  }
  p.turns = std::move(turns);
  p.epoch = std::move(epoch);
  p.next = next;
  p.unreadable = unreadable;
}

void savePendingLocked(pendingLog& p) {
  if (p.dir.empty()) return;
  const std::string path = base::JoinPath(p.dir, kPendingFile);
  if (p.unreadable) {
    // Kept beside the new log rather than overwritten.
    (void)std::rename(path.c_str(), (path + ".unreadable").c_str());
    p.unreadable = false;
  }
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["epoch"] = p.epoch;
  o["next"] = p.next;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& t : p.turns) arr.push_back(turnJSON(t));
  o["turns"] = std::move(arr);
  (void)base::WriteFileAtomic(path, base::EncodeJSON(o), 0600);
}

}  // namespace

base::Result<std::string> newPendingEpoch() { return base::RandomHex(8); }

autonomousState readAutonomousState(const std::string& dir) {
  auto text = base::ReadFile(base::JoinPath(dir, kStateFile), 1u << 20);
  if (!text) return {};
  return parseState(*text).value_or(autonomousState{});
}

base::Status writeAutonomousState(const std::string& dir, const autonomousState& st) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (st.disabled) o["disabled"] = true;
  if (st.autoApprove) o["autoApprove"] = true;
  return writeWhole(base::JoinPath(dir, kStateFile), base::EncodeJSON(o));
}

base::Status setAutonomousAutoApprove(const std::string& dir, bool auto_approve) {
  std::lock_guard lk(autonomousMu);
  autonomousState st;
  const std::string path = base::JoinPath(dir, kStateFile);
  if (auto text = base::ReadFile(path, 1u << 20)) {
    auto parsed = parseState(*text);
    if (!parsed) return base::Fail("autonomous.json is not a settings object");
    st = *parsed;
  } else if (base::FileExists(path)) {
    return base::Fail(text.error());
  }
  st.autoApprove = auto_approve;
  return writeAutonomousState(dir, st);
}

void recordAutonomousTurn(const std::string& dir, autonomousPendingTurn turn) {
  if (dir.empty() || turn.Session.empty() || (turn.Resume.empty() && turn.AutomationID.empty())) return;
  pendingLog& p = pending();
  std::lock_guard lk(p.mu);
  loadPendingLocked(p, dir);
  if (p.epoch.empty()) p.epoch = newPendingEpoch().value_or("");
  turn.Seq = ++p.next;
  p.turns.push_back(std::move(turn));
  if (p.turns.size() > autonomousPendingCap)
    p.turns.erase(p.turns.begin(), p.turns.end() - static_cast<std::ptrdiff_t>(autonomousPendingCap));
  savePendingLocked(p);
}

void setAutonomousTurnResume(const std::string& dir, const std::string& session, const std::string& resume) {
  if (dir.empty() || resume.empty()) return;
  pendingLog& p = pending();
  std::lock_guard lk(p.mu);
  loadPendingLocked(p, dir);
  for (auto& t : p.turns)
    if (t.Session == session) t.Resume = resume;
  savePendingLocked(p);
}

autonomousPendingList listAutonomousPendingAfter(const std::string& dir, const std::string& epoch,
                                                 uint64_t after_seq) {
  // Without a configuration folder there is no log (and not another folder's).
  if (dir.empty()) return {};
  pendingLog& p = pending();
  std::lock_guard lk(p.mu);
  loadPendingLocked(p, dir);
  if (p.epoch.empty()) p.epoch = newPendingEpoch().value_or("");
  if (epoch != p.epoch) after_seq = 0;
  autonomousPendingList out;
  out.epoch = p.epoch;
  for (const auto& t : p.turns)
    if (t.Seq > after_seq) out.turns.push_back(t);
  return out;
}

}  // namespace quenlor::chats
