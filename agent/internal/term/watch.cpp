// The once-a-second status pass over every live session, and the search
// over the sessions' scrollback.
#include <algorithm>

#include "agent/internal/term/manager.h"
#include "agent/internal/term/session.h"
#include "agent/internal/term/screen_search.h"

namespace quenlor::term {

void Manager::startStatusLoop() {
  std::lock_guard lk(status_mu_);
  if (status_running_ || stopping_) return;
  status_running_ = true;
  tasks_.Go([this] {
    for (;;) {
      {
        std::unique_lock lk(status_mu_);
        if (status_cv_.wait_for(lk, opts_.status_interval, [&] { return stopping_; })) {
          status_running_ = false;
          return;
        }
      }
      if (refreshStatuses()) continue;
      // Stop only while no session exists under status_mu_: a creation
      // that lands after this check starts a new loop.
      std::lock_guard lk(status_mu_);
      bool none;
      {
        std::lock_guard mlk(mu_);
        none = sessions_.empty();
      }
      if (none) {
        status_running_ = false;
        return;
      }
    }
  });
}

bool Manager::refreshStatuses() {
  std::vector<std::shared_ptr<Session>> snap;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_) snap.push_back(s);
  }
  if (snap.empty()) return false;
  auto t = SessionStatus::Clock::now();
  for (const auto& s : snap) {
    Foreground fg = s->pty->ForegroundProgram();
    std::string prev, next, line;
    bool task, viewed;
    {
      std::lock_guard lk(s->mu);
      viewed = !s->atts.empty();
      next = s->st.Evaluate(t, viewed, fg.name, fg.busy, fg.known, [&s](size_t n) { return s->ring.Tail(n); });
      prev = s->st.current;
      s->st.current = next;
      line = s->st.last_line;
      task = s->task || s->view;
    }
    if (next == prev || task) continue;
    callStatus(s->id, next);
    if (next == "needs_you" && !viewed)
      callNotify("Terminal needs you", line.empty() ? "A terminal is waiting for you" : line, s->id);
  }
  return true;
}

std::vector<v1::TerminalSearchHit> Manager::Search(const std::string& query, const std::vector<std::string>& ids,
                                                   int per_session) {
  std::vector<v1::TerminalSearchHit> hits;
  std::string q = NormalizeQuery(query);
  if (q.empty()) return hits;
  std::vector<std::shared_ptr<Session>> chosen;
  {
    std::lock_guard lk(mu_);
    if (ids.empty()) {
      for (const auto& [id, s] : sessions_)
        if (!s->task && !s->view) chosen.push_back(s);
    } else {
      for (const auto& [id, s] : sessions_)
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) chosen.push_back(s);
    }
  }
  for (const auto& s : chosen) {
    std::string bytes;
    {
      std::lock_guard lk(s->mu);
      bytes = s->ring.Bytes();
    }
    for (SearchHit& sh : SearchOutput(bytes, q, per_session)) {
      v1::TerminalSearchHit& h = hits.emplace_back();
      h.set_session_id(s->id);
      h.set_line(std::move(sh.line));
      h.set_match_start(sh.match_start);
      h.set_match_length(sh.match_length);
      h.set_lines_ago(sh.lines_ago);
    }
  }
  return hits;
}

}  // namespace quenlor::term
