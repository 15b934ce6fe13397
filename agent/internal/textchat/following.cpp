// The follow table.
#include "agent/internal/textchat/following.h"

#include <algorithm>
#include <utility>

namespace quenlor::textchat {

std::shared_ptr<turn> followTable::find(const std::string& session) const {
  auto it = bySession_.find(session);
  return it == bySession_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<turn>> followTable::turns() const {
  std::vector<std::shared_ptr<turn>> out;
  out.reserve(bySession_.size());
  for (const auto& [session, t] : bySession_) out.push_back(t);
  return out;
}

bool followTable::add(const std::string& session, std::shared_ptr<turn> t) {
  return bySession_.emplace(session, std::move(t)).second;
}

std::shared_ptr<turn> followTable::replace(const std::string& session, std::shared_ptr<turn> t) {
  std::shared_ptr<turn>& slot = bySession_[session];
  return std::exchange(slot, std::move(t));
}

void followTable::remove(const std::string& session, const std::shared_ptr<turn>& t) {
  if (auto it = bySession_.find(session); it != bySession_.end() && it->second == t) bySession_.erase(it);
}

void followTable::finish(const std::string& session) {
  if (finished(session)) return;
  finished_.push_back(session);
  if (finished_.size() > kFinishedKept) finished_.pop_front();
}

bool followTable::finished(const std::string& session) const {
  return std::find(finished_.begin(), finished_.end(), session) != finished_.end();
}

bool followTable::claim(const std::string& session) {
  if (has(session) || finished(session)) return false;
  return opening_.insert(session).second;
}

}  // namespace quenlor::textchat
