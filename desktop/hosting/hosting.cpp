#include "desktop/hosting/hosting.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "desktop/config/config.h"
#include "pkg/base/json.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::hosting {

namespace {


constexpr const char* kNotSetUp =
    "this computer isn't set up to approve hosting changes (Quenlor desktop app \u2192 Settings \u2192 Hosting changes)";
constexpr const char* kNotAuto = "this computer doesn't approve hosting changes automatically";
constexpr const char* kDeclined = "the user declined this change on their computer";
constexpr const char* kNoAnswer = "nobody answered on this computer in time";
constexpr const char* kTurnedOff =
    "this computer's hosting approvals were turned off; sign in again in the Quenlor desktop app";
constexpr const char* kConnectFirst = "connect this computer first";
constexpr const char* kSetUpFirst = "set up hosting approvals on this computer first";
constexpr const char* kApprovalsNotSetUp = "this computer isn't set up to approve hosting changes";

supervisor::TicketResult TicketError(std::string error, bool final) {
  supervisor::TicketResult r;
  r.error = std::move(error);
  r.final = final;
  return r;
}

// Runs job on the pool and waits for it; nullopt when the job never ran or
// threw (the pool went, or the job failed).
template <typename T>
std::optional<T> OnPool(const std::function<void(std::function<void()>)>& pool, std::function<T()> job) {
  auto done = std::make_shared<std::promise<T>>();
  auto got = done->get_future();
  try {
    pool([done, job = std::move(job)] {
      try {
        done->set_value(job());
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    return got.get();
  } catch (...) {
    return std::nullopt;
  }
}

std::string Text(const nlohmann::json& j, const char* key, bool* ok) {
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (!it->is_string()) {
    *ok = false;
    return "";
  }
  return it->get<std::string>();
}

}  // namespace

std::string EncodeStored(const Stored& s) {
  nlohmann::ordered_json j;
  j["minter"] = s.minter;
  j["api"] = s.api;
  j["auto_approve"] = s.auto_approve;
  return base::EncodeJSON(j, {.escape_html = false});
}

std::optional<Stored> DecodeStored(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto minter = j->find("minter");
  if (minter == j->end() || !minter->is_string()) return std::nullopt;
  Stored s;
  s.minter = minter->get<std::string>();
  bool ok = true;
  s.api = Text(*j, "api", &ok);
  if (auto a = j->find("auto_approve"); a != j->end()) {
    if (!a->is_boolean()) return std::nullopt;
    s.auto_approve = a->get<bool>();
  }
  if (!ok) return std::nullopt;
  return s;
}

PromptText ApprovalPromptText(std::string_view slug, std::string_view chat) {
  std::string site = "your website";
  if (!slug.empty()) site += " \u201c" + std::string(slug) + "\u201d";
  std::string who = chat.empty() ? "An AI chat" : "The chat \u201c" + std::string(chat) + "\u201d";
  return {"Allow this website change?",
          who + " wants to change " + site + " (deploy, settings, database, storage or domains)."};
}

Hosting::Hosting(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.vault || !deps_.blocking) throw std::invalid_argument("hosting: the vault and the blocking pool are required");
  if (!deps_.api_url) deps_.api_url = config::ConfigApiUrl;
  if (!deps_.device_id) deps_.device_id = config::ConfigDeviceId;
  if (!deps_.device_token) deps_.device_token = config::ConfigDeviceToken;
  if (!deps_.emit) deps_.emit = [](const std::string&, const nlohmann::ordered_json&) {};
  if (!deps_.notify) deps_.notify = [](const PromptText&) {};
  if (!deps_.prompt) deps_.prompt = [](const PendingChange&, const PromptText&, std::function<void(bool)>) {};
  if (!deps_.start_job) deps_.start_job = [] { return std::shared_ptr<void>(); };
}

std::optional<Stored> Hosting::LoadMinter() const {
  auto text = deps_.vault->Get(kMinterKey);
  if (!text || !*text) return std::nullopt;
  auto s = DecodeStored(**text);
  if (!s || s->minter.empty() || s->api != deps_.api_url()) return std::nullopt;
  return s;
}

base::Status Hosting::SaveMinter(const Stored& s) const {
  if (auto st = deps_.vault->Set(kMinterKey, EncodeStored(s)); !st) {
    return base::Fail("couldn't save to the system keychain: " + st.error().message());
  }
  return base::Ok();
}

void Hosting::DeleteMinter() const { (void)deps_.vault->Delete(kMinterKey); }

std::optional<Stored> Hosting::LoadMinterAsync() const {
  auto r = OnPool<std::optional<Stored>>(deps_.blocking, [this] { return LoadMinter(); });
  return r ? *r : std::nullopt;
}

base::Status Hosting::SaveOnPool(const Stored& s) const {
  auto r = OnPool<base::Status>(deps_.blocking, [this, s] { return SaveMinter(s); });
  if (!r) return base::Fail("the keychain job failed");
  return *r;
}

void Hosting::DeleteOnPool() const {
  (void)OnPool<bool>(deps_.blocking, [this] {
    DeleteMinter();
    return true;
  });
}

void Hosting::SetLinkError(std::string text) {
  std::lock_guard lock(mu_);
  last_link_error_ = std::move(text);
}

base::Status Hosting::LinkMinter(const std::string& access_token) {
  auto link = [&]() -> base::Status {
    const std::string device = deps_.device_id();
    if (device.empty() || deps_.device_token().empty() || access_token.empty()) {
      return base::Fail(kConnectFirst);
    }
    const std::string api = deps_.api_url();
    // An empty minter is refused there: it would link nothing while the
    // link reported success.
    auto minter = service::CreateMinter(Api(), access_token, device);
    if (!minter) return base::Fail(minter.error());
    auto present = LoadMinterAsync();
    return SaveOnPool({std::move(*minter), api, present && present->auto_approve});
  };
  base::Status st = link();
  SetLinkError(st ? std::string() : st.error().message());
  return st;
}

nlohmann::ordered_json Hosting::ApprovalsGet() {
  auto present = LoadMinterAsync();
  nlohmann::ordered_json j;
  j["linked"] = present.has_value();
  j["autoApprove"] = present && present->auto_approve;
  std::lock_guard lock(mu_);
  j["error"] = last_link_error_.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(last_link_error_);
  return j;
}

base::Status Hosting::ApprovalsLink(const std::string& minter) {
  std::string trimmed(base::TrimSpaceRunes(minter));
  if (trimmed.empty()) return base::Fail("no minter");
  auto present = LoadMinterAsync();
  auto r = OnPool<base::Status>(deps_.blocking, [this, s = Stored{trimmed, deps_.api_url(),
                                                                  present && present->auto_approve}] {
    return SaveMinter(s);
  });
  if (!r) return base::Fail("the keychain job failed");
  SetLinkError(*r ? std::string() : r->error().message());
  return *r;
}

base::Status Hosting::ApprovalsSetAuto(bool enabled) {
  auto present = LoadMinterAsync();
  if (!present) return base::Fail(kSetUpFirst);
  present->auto_approve = enabled;
  return SaveOnPool(*present);
}

void Hosting::ApprovalsDisable() {
  DeleteOnPool();
  const std::string device = deps_.device_id(), token = deps_.device_token();
  if (device.empty() || token.empty()) return;
  service::DeleteMinter(Api(), device, token);
}

nlohmann::ordered_json Hosting::Pending() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::lock_guard lock(mu_);
  for (const Entry& e : pending_) {
    nlohmann::ordered_json j;
    j["id"] = e.change.id;
    j["slug"] = e.change.slug;
    j["chat"] = e.change.chat;
    list.push_back(std::move(j));
  }
  return list;
}

std::shared_ptr<std::promise<bool>> Hosting::TakePending(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return e.change.id == id; });
  if (it == pending_.end()) return nullptr;
  auto answer = std::move(it->answer);
  pending_.erase(it);
  return answer;
}

void Hosting::EmitPending() {
  try {
    deps_.emit(kPendingEvent, Pending());
  } catch (...) {
    // A page that can't be told misses one list; the next one is whole.
  }
}

base::Status Hosting::Answer(const std::string& id, bool allow) {
  auto answer = TakePending(id);
  if (!answer) return base::Fail(kAlreadyAnswered);
  answer->set_value(allow);
  EmitPending();
  return base::Ok();
}

void Hosting::Close() {
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(pending_);
  }
  // Dropping the senders ends the waits.
}

supervisor::Approvals Hosting::AnswerApprovals(const supervisor::IpcRequest& req) {
  supervisor::Approvals out;
  std::optional<Stored> present = LoadMinterAsync();
  if (req.t == "hosting_approvals_set") {
    const bool wanted = req.auto_approve.value_or(false);
    std::optional<Stored> next;
    if (req.minter && !req.minter->empty()) {
      next = Stored{*req.minter, deps_.api_url(), wanted};
    } else if (present) {
      next = *present;
      next->auto_approve = wanted;
    } else if (wanted) {
      out.error = kApprovalsNotSetUp;
    }
    if (next) {
      if (base::Status st = SaveOnPool(*next); st) {
        present = next;
        SetLinkError("");
      } else {
        out.error = st.error().message();
      }
    }
  }
  out.linked = present.has_value();
  out.auto_approve = present && present->auto_approve;
  return out;
}

supervisor::TicketResult Hosting::HandleTicket(const supervisor::IpcRequest& req) {
  std::optional<Stored> minter = LoadMinterAsync();
  if (!minter) return TicketError(kNotSetUp, false);
  if (minter->auto_approve) return Mint(*minter, req);
  if (req.auto_only) return TicketError(kNotAuto, false);

  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> got = answer->get_future();
  PendingChange change{req.id, req.slug, req.chat};
  {
    std::lock_guard lock(mu_);
    if (closed_) return TicketError(kNoAnswer, false);
    pending_.push_back({change, answer});
  }
  answer.reset();  // the list holds the only sender: taking the entry closes the channel
  std::optional<bool> allowed;
  {
    std::shared_ptr<void> job = deps_.start_job();
    EmitPending();
    const PromptText text = ApprovalPromptText(req.slug, req.chat);
    try {
      deps_.notify(text);
    } catch (...) {
    }
    deps_.prompt(change, text, [this, id = req.id](bool allow) { (void)Answer(id, allow); });
    if (got.wait_for(deps_.answer_wait) == std::future_status::ready) {
      try {
        allowed = got.get();
      } catch (const std::future_error&) {
        // The entry went without an answer.
      }
    }
    if (!allowed) {
      TakePending(req.id);
      EmitPending();
    }
  }
  if (!allowed) return TicketError(kNoAnswer, false);
  if (!*allowed) return TicketError(kDeclined, true);
  return Mint(*minter, req);
}

supervisor::TicketResult Hosting::Mint(const Stored& minter, const supervisor::IpcRequest& req) {
  auto resp = service::MintDeployTicket(Api(), minter.minter, req.slug);
  if (!resp) return TicketError("couldn't reach Quenlor: " + resp.error().message(), false);
  if (resp->status == 401) {
    DeleteOnPool();
    return TicketError(kTurnedOff, false);
  }
  const bool settled = resp->status == 403;
  const std::string fallback = "Quenlor answered " + std::to_string(resp->status);
  supervisor::TicketResult r;
  r.ticket = resp->ticket;
  r.expires_at = resp->expires_at;
  const std::string& error = resp->error;
  if (resp->status >= 200 && resp->status <= 299 && !r.ticket.empty()) return r;
  if (!error.empty()) return TicketError(error, settled);
  return TicketError(fallback, settled);
}

}  // namespace quenlor::desktop::hosting
