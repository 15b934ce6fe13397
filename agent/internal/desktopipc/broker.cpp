#include "agent/internal/desktopipc/broker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktopipc {

namespace {

constexpr std::string_view kNoApp = "no Quenlor desktop app is running on this computer";
constexpr std::string_view kClosed = "the Quenlor desktop app closed";
constexpr std::string_view kUnreachable = "couldn't reach the Quenlor desktop app";
constexpr std::string_view kNobodyApproved = "nobody approved the change on this computer in time";
constexpr std::string_view kNoAnswer = "no answer from the Quenlor desktop app";
constexpr std::string_view kBadReply = "bad reply from the Quenlor desktop app";
constexpr std::string_view kNoApprovals =
    "the Quenlor desktop app on this computer can't hold approvals \u2014 update it";
constexpr std::string_view kNoUpdates =
    "this Quenlor desktop app can't update from the phone: update it on the computer once";

constexpr size_t kReadChunk = 16 * 1024;

using Json = nlohmann::json;

// Go's decoding of one member into a typed field: absent or null leaves the
// zero value, a value of another type fails the whole reply.
bool take(const Json& j, const char* key, std::string& out) {
  const Json* v = base::GetMember(j, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool take(const Json& j, const char* key, bool& out) {
  const Json* v = base::GetMember(j, key);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}
bool take(const Json& j, const char* key, int64_t& out) {
  const Json* v = base::GetMember(j, key);
  if (!v || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}
bool take(const Json& j, const char* key, std::vector<std::string>& out) {
  const Json* v = base::GetMember(j, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> list;
  for (const Json& e : *v) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return true;
}

std::optional<Json> decodeObject(std::string_view line) {
  auto j = base::ParseJSON(line);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

}  // namespace

// One request's reply slot: it receives at most one line; an empty line
// says that the stream ended.
struct Broker::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> line;

  void Deliver(std::string l) {
    {
      std::lock_guard lock(mu);
      line = std::move(l);
    }
    cv.notify_all();
  }
};

// The keys of a request in the order they are written; which are present
// depends on their values (and auto_approve on whether the kind sets it).
struct Broker::Request {
  std::string t;
  std::string id;
  std::string slug;
  std::string chat;
  bool auto_only = false;
  std::string minter;
  std::optional<bool> auto_approve;
  std::string action;
  bool force = false;

  std::string Line() const {
    nlohmann::ordered_json j;
    j["t"] = t;
    j["id"] = id;
    if (!slug.empty()) j["slug"] = slug;
    if (!chat.empty()) j["chat"] = chat;
    if (auto_only) j["auto_only"] = true;
    if (!minter.empty()) j["minter"] = minter;
    if (auto_approve) j["auto_approve"] = *auto_approve;
    if (!action.empty()) j["action"] = action;
    if (force) j["force"] = true;
    std::string out(kLinePrefix);
    out += base::EncodeJSON(j);
    out += '\n';
    return out;
  }
};

std::shared_ptr<Broker> Broker::New(int in_fd, int out_fd, Options opts) {
  return std::shared_ptr<Broker>(new Broker(in_fd, out_fd, std::move(opts)));
}

Broker::Broker(int in_fd, int out_fd, Options opts) : in_fd_(in_fd), out_fd_(out_fd), opts_(std::move(opts)) {
  reader_ = std::thread([this] {
    base::SetThreadName("desktop.read");
    read();
  });
}

Broker::~Broker() {
  going_.Raise();
  if (reader_.joinable()) reader_.join();
}

bool Broker::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void Broker::ReportBusy(const std::vector<std::string>& reasons) {
  nlohmann::ordered_json j;
  j["t"] = "busy";
  j["reasons"] = nlohmann::ordered_json::array();
  for (const std::string& r : reasons) j["reasons"].push_back(r);
  std::string line(kLinePrefix);
  line += base::EncodeJSON(j);
  line += '\n';
  std::lock_guard lock(mu_);
  if (closed_) return;
  base::WriteLine(out_fd_, line);
}

Broker::CallResult Broker::call(const base::Stop& ctx, std::string_view prefix, std::chrono::milliseconds wait,
                                Request req) {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mu_);
    if (closed_) return {CallFail::kClosed, {}};
    req.id = std::string(prefix) + std::to_string(++next_);
    pending_[req.id] = w;
    if (!base::WriteLine(out_fd_, req.Line())) {
      pending_.erase(req.id);
      return {CallFail::kUnreachable, {}};
    }
  }
  // The caller's context wakes the wait as the reply does.
  base::Stop::Subscription sub = ctx.OnRaise([w] {
    { std::lock_guard lock(w->mu); }
    w->cv.notify_all();
  });
  std::optional<std::string> got;
  {
    std::unique_lock lock(w->mu);
    w->cv.wait_for(lock, wait, [&] { return w->line.has_value() || ctx.Raised(); });
    got = std::move(w->line);
  }
  if (!got) {
    std::lock_guard lock(mu_);
    pending_.erase(req.id);
    return {CallFail::kNoAnswer, {}};
  }
  if (got->empty()) return {CallFail::kClosed, {}};
  return {CallFail::kNone, std::move(*got)};
}

TicketResult Broker::RequestTicket(const base::Stop& ctx, std::string_view slug, std::string_view chat,
                                   bool auto_only) {
  Request req;
  req.t = "hosting_ticket_request";
  req.slug = slug;
  req.chat = ShortChat(chat);
  req.auto_only = auto_only;
  CallResult r = call(ctx, "t", opts_.ticket_wait, std::move(req));
  TicketResult out;
  switch (r.fail) {
    case CallFail::kClosed: out.error = kClosed; return out;
    case CallFail::kUnreachable: out.error = kUnreachable; return out;
    case CallFail::kNoAnswer: out.error = kNobodyApproved; return out;
    case CallFail::kNone: break;
  }
  auto j = decodeObject(r.line);
  TicketResult got;
  if (!j || !take(*j, "ticket", got.ticket) || !take(*j, "expires_at", got.expires_at) ||
      !take(*j, "error", got.error) || !take(*j, "final", got.final)) {
    out.error = kBadReply;
    return out;
  }
  return got;
}

HostingApprovalsAnswer Broker::approvals(const base::Stop& ctx, Request req) {
  if (!opts_.approvals) return {{}, base::Fail(std::string(kNoApprovals))};
  CallResult r = call(ctx, "a", opts_.approvals_wait, std::move(req));
  switch (r.fail) {
    case CallFail::kClosed: return {{}, base::Fail(std::string(kClosed))};
    case CallFail::kUnreachable: return {{}, base::Fail(std::string(kUnreachable))};
    case CallFail::kNoAnswer: return {{}, base::Fail(std::string(kNoAnswer))};
    case CallFail::kNone: break;
  }
  auto j = decodeObject(r.line);
  HostingApprovals got;
  std::string error;
  if (!j || !take(*j, "linked", got.Linked) || !take(*j, "auto_approve", got.AutoApprove) ||
      !take(*j, "error", error)) {
    return {{}, base::Fail(std::string(kBadReply))};
  }
  if (!error.empty()) return {got, base::Fail(std::move(error))};
  return {got, base::Ok()};
}

HostingApprovalsAnswer Broker::GetApprovals(const base::Stop& ctx) {
  Request req;
  req.t = "hosting_approvals_get";
  return approvals(ctx, std::move(req));
}

HostingApprovalsAnswer Broker::SetApprovals(const base::Stop& ctx, std::string_view minter,
                                                  bool auto_approve) {
  Request req;
  req.t = "hosting_approvals_set";
  req.minter = minter;
  req.auto_approve = auto_approve;
  return approvals(ctx, std::move(req));
}

base::Result<DesktopUpdateState> Broker::DesktopUpdate(const base::Stop& ctx, std::string_view action,
                                                             bool force) {
  if (!opts_.updates) return base::Fail(std::string(kNoUpdates));
  Request req;
  req.t = "desktop_update";
  req.action = action;
  req.force = force;
  CallResult r = call(ctx, "u", opts_.update_wait, std::move(req));
  switch (r.fail) {
    case CallFail::kClosed: return base::Fail(std::string(kClosed));
    case CallFail::kUnreachable: return base::Fail(std::string(kUnreachable));
    case CallFail::kNoAnswer: return base::Fail(std::string(kNoAnswer));
    case CallFail::kNone: break;
  }
  auto j = decodeObject(r.line);
  DesktopUpdateState s;
  if (!j || !take(*j, "current", s.Current) || !take(*j, "ready", s.Ready) || !take(*j, "notes", s.Notes) ||
      !take(*j, "checking", s.Checking) || !take(*j, "checked_at", s.CheckedAt) ||
      !take(*j, "check_error", s.CheckError) || !take(*j, "busy", s.Busy) ||
      !take(*j, "needs_password", s.NeedsPassword) || !take(*j, "restarting", s.Restarting) ||
      !take(*j, "last_at", s.LastAt) || !take(*j, "last_from", s.LastFrom) || !take(*j, "last_to", s.LastTo) ||
      !take(*j, "last_outcome", s.LastOutcome) || !take(*j, "last_error", s.LastError) ||
      !take(*j, "error", s.Error)) {
    return base::Fail(std::string(kBadReply));
  }
  return s;
}

void Broker::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto j = decodeObject(line);
  if (!j) return;
  std::string t, id;
  if (!take(*j, "t", t) || !take(*j, "id", id)) return;
  if (t != "hosting_ticket" && t != "hosting_approvals" && t != "desktop_update") return;
  // The id alone picks the waiter, whatever kind of reply it is.
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    w = std::move(it->second);
    pending_.erase(it);
  }
  w->Deliver(std::string(line));
}

void Broker::read() {
  std::string buf;
  buf.reserve(kReadChunk);
  char chunk[kReadChunk];
  for (bool reading = true; reading;) {
    if (wake_.Wait(in_fd_, POLLIN) != base::Wake::kReady) break;  // the broker goes, or no wait is possible
    ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // A last line without its line end still counts.
      if (!buf.empty()) handleLine(buf);
      break;
    }
    std::string_view data(chunk, static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      if (buf.size() + part.size() + (nl == std::string_view::npos ? 0 : 1) > kMaxReplyLine) {
        // No reply is that long: the other end does not speak this link,
        // and the requests still waiting would wait out their limits.
        opts_.log.Warn("desktop reply line too long; the desktop link is closed",
                       {{"limit", static_cast<uint64_t>(kMaxReplyLine)}});
        reading = false;
        break;
      }
      buf.append(part);
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      handleLine(buf);
      buf.clear();
      if (buf.capacity() > 4 * kReadChunk) {
        std::string().swap(buf);
        buf.reserve(kReadChunk);
      }
    }
  }
  closeAll();
}

void Broker::closeAll() {
  std::map<std::string, std::shared_ptr<Waiter>> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.swap(pending_);
  }
  for (auto& [id, w] : left) w->Deliver("");
}

std::shared_ptr<Broker> FromEnv(Options opts) {
  std::string mode = base::Getenv("QUENLOR_DESKTOP_IPC");
  if (mode != "1" && mode != "2") return nullptr;
  opts.approvals = mode == "2";
  opts.updates = false;
  for (const std::string& cap : base::Split(base::Getenv("QUENLOR_DESKTOP_CAPS"), ',')) {
    if (cap == "update") opts.updates = true;
  }
  int out = 2;
  if (std::string named = base::Getenv(std::string(kRequestFdEnv).c_str()); !named.empty()) {
    // The desktop's request pipe. Anything else under that number (a stale
    // variable inherited from further up) is no way to the desktop.
    auto fd = base::ParseInt(named);
    struct stat st {};
    if (!fd || *fd < 3 || *fd > INT32_MAX || ::fstat(static_cast<int>(*fd), &st) != 0 || !S_ISFIFO(st.st_mode)) {
      return nullptr;
    }
    out = static_cast<int>(*fd);
    // Nothing the agent starts may write requests in its name.
    if (::fcntl(out, F_SETFD, FD_CLOEXEC) != 0) return nullptr;
  }
  return Broker::New(0, out, std::move(opts));
}

void ReportBusy(Broker* b, const std::vector<std::string>& reasons) {
  if (b) b->ReportBusy(reasons);
}

TicketResult RequestTicket(Broker* b, const base::Stop& ctx, std::string_view slug, std::string_view chat,
                           bool auto_only) {
  if (!b) {
    TicketResult out;
    out.error = kNoApp;
    return out;
  }
  return b->RequestTicket(ctx, slug, chat, auto_only);
}

bool ApprovalsAvailable(Broker* b) { return b && b->ApprovalsAvailable(); }

HostingApprovalsAnswer GetApprovals(Broker* b, const base::Stop& ctx) {
  if (!b) return {{}, base::Fail(std::string(kNoApprovals))};
  return b->GetApprovals(ctx);
}

HostingApprovalsAnswer SetApprovals(Broker* b, const base::Stop& ctx, std::string_view minter,
                                          bool auto_approve) {
  if (!b) return {{}, base::Fail(std::string(kNoApprovals))};
  return b->SetApprovals(ctx, minter, auto_approve);
}

bool UpdatesAvailable(Broker* b) { return b && b->UpdatesAvailable(); }

base::Result<DesktopUpdateState> DesktopUpdate(Broker* b, const base::Stop& ctx, std::string_view action,
                                                     bool force) {
  if (!b) return base::Fail(std::string(kNoUpdates));
  return b->DesktopUpdate(ctx, action, force);
}

std::string ShortChat(std::string_view chat) {
  constexpr size_t kMax = 80;
  size_t at = 0;
  for (size_t runes = 0; at < chat.size() && runes < kMax; ++runes) at += base::DecodeRune(chat.substr(at)).second;
  if (at >= chat.size()) return std::string(chat);
  std::string out(chat.substr(0, at));
  out += "\u2026";
  return out;
}

}  // namespace quenlor::desktopipc
