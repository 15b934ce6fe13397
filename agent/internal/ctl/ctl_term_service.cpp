#include "agent/internal/ctl/ctl_term_service.h"

#include <limits>

namespace quenlor::ctl {

base::Result<uint64_t> ManagerTerminals::Attach(const std::string& id, std::shared_ptr<term::Channel> ch, uint32_t cols,
                                                uint32_t rows) {
  return m_->Attach(id, std::move(ch), cols, rows);
}
base::Result<std::string> ManagerTerminals::Create(const v1::TerminalCreate& req) { return m_->Create(req); }
base::Status ManagerTerminals::Detach(const std::string& id) { return m_->Detach(id); }
base::Status ManagerTerminals::Input(const std::string& id, std::string_view data) { return m_->Input(id, data); }
base::Status ManagerTerminals::Kill(const std::string& id) { return m_->Kill(id); }
std::vector<v1::TerminalSessionInfo> ManagerTerminals::List() { return m_->List(); }
bool ManagerTerminals::WaitGone(const std::vector<std::string>& ids, std::chrono::milliseconds within) {
  return m_->WaitGone(ids, within);
}
base::Status ManagerTerminals::Resize(const std::string& id, uint32_t cols, uint32_t rows) {
  return m_->Resize(id, cols, rows);
}

bool ManagerTerminals::Activate(const std::string& id, const std::string& client) { return m_->Activate(id, client); }
base::Status ManagerTerminals::DetachChannel(const std::string& id, const term::Channel* ch) {
  return m_->DetachChannel(id, ch);
}
base::Status ManagerTerminals::InputFrom(const std::string& id, const term::Channel* ch, std::string_view data) {
  return m_->InputFrom(id, ch, data);
}
bool ManagerTerminals::TryInputFrom(const std::string& id, const term::Channel* ch, std::string_view data) {
  return m_->TryInputFrom(id, ch, data);
}
base::Status ManagerTerminals::ResizeFrom(const std::string& id, const term::Channel* ch, uint32_t cols,
                                          uint32_t rows) {
  return m_->ResizeFrom(id, ch, cols, rows);
}

base::Result<uint64_t> ManagerTerminals::AttachClient(const std::string& id, std::shared_ptr<term::Channel> ch,
                                                      uint32_t cols, uint32_t rows, const std::string& client,
                                                      bool passive) {
  return m_->AttachClient(id, std::move(ch), cols, rows, client, passive);
}

std::vector<v1::TerminalSearchHit> ManagerTerminals::Search(const std::string& query,
                                                            const std::vector<std::string>& ids, uint32_t per_session) {
  // The manager chooses its own limit below 1.
  int limit = per_session > static_cast<uint32_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                   : static_cast<int>(per_session);
  return m_->Search(query, ids, limit);
}

base::Result<std::string> ManagerTerminals::CreateTask(const v1::TerminalCreate& req) { return m_->CreateTask(req); }
base::Status ManagerTerminals::CreateTaskID(const std::string& id, const v1::TerminalCreate& req) {
  return m_->CreateTaskID(id, req);
}

base::Status ManagerTerminals::CreateView(const std::string& id, std::shared_ptr<term::PTY> pty, const std::string& cwd,
                                          uint32_t cols, uint32_t rows) {
  return m_->CreateView(id, std::move(pty), cwd, cols, rows);
}

}  // namespace quenlor::ctl
