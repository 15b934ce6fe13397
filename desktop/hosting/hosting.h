// Module hosting: this computer's hosting ticket minter and the approval of
// the agent's hosting changes. The minter record lives in one Secret Service
// item (through desktop/secure); the page links, unlinks and switches
// automatic approval; the agent asks for the settings and for deploy
// tickets, which are approved automatically or by the user (a notification,
// a dialog and the page's list of pending changes) and then minted with the
// service. Depends on base, httpc, desktop/config, desktop/secure and the
// supervisor's request records; the dialog, the notification, the events
// and the desktop's job count come in through Deps.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/secure/secure.h"
#include "desktop/service/service.h"
#include "desktop/supervisor/ipc.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::hosting {

/// The secure store's key of the minter record.
inline constexpr const char* kMinterKey = "hosting-ticket-minter";
/// The page's event with the list of pending changes.
inline constexpr const char* kPendingEvent = "hosting://pending";
inline constexpr const char* kAlreadyAnswered = "that change was already answered";

/// The minter record.
struct Stored {
  std::string minter;
  std::string api;  ///< the API address the minter was issued for
  bool auto_approve = false;
};
/// {"minter","api","auto_approve"}, compact, in this order.
std::string EncodeStored(const Stored& s);
/// nullopt for anything but a JSON object with a string minter (api and
/// auto_approve, when given, of their types); other keys are skipped.
std::optional<Stored> DecodeStored(std::string_view text);

/// One change that waits for the user's answer, as the page sees it.
struct PendingChange {
  std::string id;
  std::string slug;
  std::string chat;
};
struct PromptText {
  std::string title;
  std::string body;
};
/// The dialog's and the notification's texts for a change.
PromptText ApprovalPromptText(std::string_view slug, std::string_view chat);

class Hosting {
 public:
  struct Deps {
    /// Required: the store of the minter record (its calls block).
    const secure::SecureStore* vault = nullptr;
    /// Required: runs a job on the blocking pool; every store call runs there.
    std::function<void(std::function<void()>)> blocking;
    /// The API address in use, and the pairing's device id and token; the
    /// configuration's by default.
    std::function<std::string()> api_url, device_id, device_token;
    /// Sends an event to the page; nothing by default.
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
    /// Shows a desktop notification; its failure is ignored. Nothing by default.
    std::function<void(const PromptText&)> notify;
    /// Shows the approval dialog without blocking; answer(true) for "Allow",
    /// answer(false) for "Deny" or any other close. Nothing by default (the
    /// page alone answers).
    std::function<void(const PendingChange&, const PromptText&, std::function<void(bool allow)> answer)> prompt;
    /// Counts a desktop job while the handle lives; nothing by default.
    std::function<std::shared_ptr<void>()> start_job;
    /// How long a prompt waits for an answer.
    std::chrono::milliseconds answer_wait = std::chrono::seconds(570);
  };

  /// Throws std::invalid_argument without a vault or a blocking pool.
  explicit Hosting(Deps deps);
  Hosting(const Hosting&) = delete;
  Hosting& operator=(const Hosting&) = delete;

  // The record. These block on the store: call them on the blocking pool.
  /// The record when this computer is linked (readable, a minter, made for
  /// the API address in use); never fails.
  std::optional<Stored> LoadMinter() const;
  base::Status SaveMinter(const Stored& s) const;
  /// Removes the record; never fails.
  void DeleteMinter() const;

  // The rest blocks the calling task (on the pool's jobs, the service or the
  // user), never on the store itself; call it off the pool's threads.
  /// LoadMinter on the blocking pool; nothing when that job fails.
  std::optional<Stored> LoadMinterAsync() const;
  /// Asks the service for a minter with the sign-in's access token and
  /// stores it; the outcome is kept as the last link error.
  base::Status LinkMinter(const std::string& access_token);

  /// The page's commands.
  nlohmann::ordered_json ApprovalsGet();  ///< {"linked","autoApprove","error"}
  base::Status ApprovalsLink(const std::string& minter);
  base::Status ApprovalsSetAuto(bool enabled);
  void ApprovalsDisable();
  nlohmann::ordered_json Pending();  ///< the pending changes, oldest first
  base::Status Answer(const std::string& id, bool allow);

  /// Ends every wait for the user's answer at once, as if its time had run
  /// out, and lets no new one start: the application is going.
  void Close();

  /// The answers to the agent's requests (the supervisor's hooks).
  supervisor::Approvals AnswerApprovals(const supervisor::IpcRequest& req);
  supervisor::TicketResult HandleTicket(const supervisor::IpcRequest& req);

 private:
  struct Entry {
    PendingChange change;
    std::shared_ptr<std::promise<bool>> answer;
  };
  base::Status SaveOnPool(const Stored& s) const;
  void DeleteOnPool() const;
  std::shared_ptr<std::promise<bool>> TakePending(const std::string& id);
  void EmitPending();
  void SetLinkError(std::string text);
  supervisor::TicketResult Mint(const Stored& minter, const supervisor::IpcRequest& req);
  /// The service's calls, at the API address in use.
  service::Api Api() const { return {.base_url = deps_.api_url}; }

  Deps deps_;
  std::mutex mu_;  // guards the two below, never held while waiting
  std::vector<Entry> pending_;
  std::string last_link_error_;
  bool closed_ = false;
};

}  // namespace quenlor::desktop::hosting
