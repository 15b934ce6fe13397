// The terminal manager as the peer layer's terminal service: the plain
// operations of TerminalService and every optional capability of
// ctl_term.h, each passed straight to the manager.
#pragma once

#include <memory>

#include "agent/internal/ctl/ctl_term.h"
#include "agent/internal/ctl/deps.h"
#include "agent/internal/term/manager.h"

namespace quenlor::ctl {

/// Thread-safe as the manager is. Holds the manager; whoever made it closes it.
class ManagerTerminals : public TerminalService,
                               public sharedTerminals,
                               public quickTerminalInput,
                               public clientAttacher,
                               public terminalSearcher,
                               public taskTerminals,
                               public viewTerminals {
 public:
  explicit ManagerTerminals(std::shared_ptr<term::Manager> m) : m_(std::move(m)) {}

  base::Result<uint64_t> Attach(const std::string& session_id, std::shared_ptr<term::Channel> ch, uint32_t cols,
                                uint32_t rows) override;
  base::Result<std::string> Create(const v1::TerminalCreate& req) override;
  base::Status Detach(const std::string& session_id) override;
  base::Status Input(const std::string& session_id, std::string_view data) override;
  base::Status Kill(const std::string& session_id) override;
  std::vector<v1::TerminalSessionInfo> List() override;
  base::Status Resize(const std::string& session_id, uint32_t cols, uint32_t rows) override;
  bool WaitGone(const std::vector<std::string>& session_ids, std::chrono::milliseconds within) override;

  bool Activate(const std::string& session_id, const std::string& client) override;
  base::Status DetachChannel(const std::string& session_id, const term::Channel* ch) override;
  base::Status InputFrom(const std::string& session_id, const term::Channel* ch, std::string_view data) override;
  base::Status ResizeFrom(const std::string& session_id, const term::Channel* ch, uint32_t cols,
                          uint32_t rows) override;

  bool TryInputFrom(const std::string& session_id, const term::Channel* ch, std::string_view data) override;

  base::Result<uint64_t> AttachClient(const std::string& session_id, std::shared_ptr<term::Channel> ch, uint32_t cols,
                                      uint32_t rows, const std::string& client, bool passive) override;

  std::vector<v1::TerminalSearchHit> Search(const std::string& query, const std::vector<std::string>& ids,
                                            uint32_t per_session) override;

  base::Result<std::string> CreateTask(const v1::TerminalCreate& req) override;
  base::Status CreateTaskID(const std::string& id, const v1::TerminalCreate& req) override;

  base::Status CreateView(const std::string& session_id, std::shared_ptr<term::PTY> pty, const std::string& cwd,
                          uint32_t cols, uint32_t rows) override;

  term::Manager& manager() { return *m_; }

 private:
  std::shared_ptr<term::Manager> m_;
};

}  // namespace quenlor::ctl
