// The follow table: the turns the text chat follows, by assistant session,
// and what it remembers of the sessions it followed or is about to follow.
// Away mode, a texted turn and the hooks of started sessions all go through
// it, so that a session's reply is texted once.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quenlor::textchat {

struct turn;

/// Not thread-safe: the engine's mutex guards it.
class followTable {
 public:
  /// The finished sessions remembered, at most.
  static constexpr size_t kFinishedKept = 1024;

  /// The turn that follows the session; none when it isn't followed.
  std::shared_ptr<turn> find(const std::string& session) const;
  bool has(const std::string& session) const { return bySession_.count(session) > 0; }
  bool empty() const { return bySession_.empty(); }
  /// Every turn followed now.
  std::vector<std::shared_ptr<turn>> turns() const;

  /// Files t for the session unless a turn follows it already: false then,
  /// and the earlier one stays.
  bool add(const std::string& session, std::shared_ptr<turn> t);
  /// Files t for the session in place of the turn that followed it (returned; none when none did).
  std::shared_ptr<turn> replace(const std::string& session, std::shared_ptr<turn> t);
  /// Takes t out, when it is the turn that follows the session.
  void remove(const std::string& session, const std::shared_ptr<turn>& t);
  void clear() { bySession_.clear(); }

  /// Notes that the session's followed turn finished: its reply was texted,
  /// so nothing follows it again. The oldest beyond kFinishedKept are forgotten.
  void finish(const std::string& session);
  bool finished(const std::string& session) const;

  /// Claims the session while a follower for it is being set up (away mode
  /// finding its chat and topic): false when the session is followed,
  /// finished or claimed already. Released with release once the follower
  /// is filed or given up.
  bool claim(const std::string& session);
  void release(const std::string& session) { opening_.erase(session); }

 private:
  std::map<std::string, std::shared_ptr<turn>> bySession_;
  std::deque<std::string> finished_;  ///< oldest first
  std::set<std::string> opening_;
};

}  // namespace quenlor::textchat
