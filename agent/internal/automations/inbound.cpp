// Relayed inbound events and the route table.
//
// An event's road: HandleInbound, on the signalling reader's task, only puts
// the event on the receive queue. The receiver task takes what is queued in
// batches: it opens sealed payloads, drops duplicates, writes each new
// event's inbox file (the files of one batch in parallel, then one sync of
// the folder, so a burst costs far fewer disk flushes than events), and only
// then acknowledges the batch's ids, in arrival order, in one message. The
// router task then routes the inbox files one at a time in the order they
// were received; a file is deleted only after its event was routed and the
// seen set saved. The files found at start go first, through the same
// router, so that no file is ever routed by two tasks.
#include "agent/internal/automations/inbound.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/filter.h"
#include "agent/internal/automations/queue.h"
#include "agent/internal/automations/store.h"
#include "agent/internal/automations/text.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/base64.h"
#include "pkg/sealbox/sealbox.h"

namespace quenlor::automations {

namespace {

// Events taken off the receive queue at once, and the writers of one batch.
constexpr size_t kReceiveBatch = 256;
constexpr size_t kWriters = 8;
// The most bytes of event ids one acknowledgement carries.
constexpr size_t kAckBytes = 64u << 10;
// The longest name part kept from an id (file names end at 255 bytes).
constexpr size_t kNameMax = 96;
// The largest inbox record read back (a 1 MiB payload, escaped).
constexpr size_t kRecordMax = 16u << 20;
constexpr int64_t kStripeTolerance = 300;

// The mail provider's forwarding confirmation.
constexpr std::string_view kConfirmSender = "forwarding-noreply@google.com";
constexpr const char* kConfirmLink = R"((https://(?:mail\.google\.com|mail-settings\.google\.com)/[^\s<>"']*))";
constexpr const char* kConfirmCode = R"((?i)confirmation code:\s*([0-9]{6,12}))";

const re2::RE2& compiled(const char* pattern) {
  // Built once per pattern; the texts are ours and always compile.
  static std::mutex mu;
  static std::map<const char*, std::unique_ptr<re2::RE2>> cache;
  std::lock_guard l(mu);
  auto& re = cache[pattern];
  if (!re) {
    re2::RE2::Options o;
    o.set_log_errors(false);
    re = std::make_unique<re2::RE2>(pattern, o);
  }
  return *re;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string stringMember(const nlohmann::json& j, std::string_view key) {
  return base::GetString(j, key).value_or("");
}

// The body's text: base64 bodies decoded when they decode.
std::string webhookBody(const nlohmann::json& payload) {
  std::string body = stringMember(payload, "body");
  if (stringMember(payload, "bodyEncoding") == "base64")
    if (auto raw = base::Base64Decode(body)) return *raw;
  return body;
}

// A header by name, ignoring case: a text, or a list's first element when
// that is a text; "" otherwise.
std::string header(const nlohmann::json& headers, std::string_view name) {
  if (!headers.is_object()) return "";
  const std::string want = base::ToLower(name);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (base::ToLower(it.key()) != want) continue;
    const auto& v = it.value();
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array() && !v.empty() && v[0].is_string()) return v[0].get<std::string>();
    return "";
  }
  return "";
}

std::string stripSha256(std::string v) {
  if (v.size() > 6 && v.starts_with("sha256=")) v.erase(0, 7);
  return v;
}

bool hexIs(std::string_view text, std::string_view digest) {
  auto raw = base::HexDecode(text);
  return raw && equalConstantTime(*raw, digest);
}

// Why the webhook's signature fails, "" when it is accepted.
std::string webhookFailure(const std::optional<Signature>& sig, const nlohmann::json& payload,
                           const std::function<std::optional<std::string>(const std::string&)>& secret,
                           int64_t nowSec) {
  if (!sig || sig->Kind.empty() || sig->Kind == "none") return "";
  auto typed = [&](std::string_view key, bool (nlohmann::json::*is)() const noexcept) {
    const nlohmann::json* m = base::GetMember(payload, key);
    return !m || m->is_null() || ((*m).*is)();
  };
  if (!payload.is_object() || !typed("headers", &nlohmann::json::is_object) ||
      !typed("body", &nlohmann::json::is_string) || !typed("bodyEncoding", &nlohmann::json::is_string) ||
      !typed("truncated", &nlohmann::json::is_boolean))
    return "unreadable webhook payload";
  if (base::GetBool(payload, "truncated").value_or(false))
    return "body was truncated in transit, so its signature can't be checked";
  std::optional<std::string> key = secret ? secret(sig->Secret) : std::nullopt;
  if (!key) return "signing secret " + sig->Secret + " isn't stored on this computer";
  std::string body = stringMember(payload, "body");
  if (stringMember(payload, "bodyEncoding") == "base64") {
    auto raw = base::Base64Decode(body);
    if (!raw) return "bad base64 body";
    body = std::move(*raw);
  }
  static const nlohmann::json noHeaders = nlohmann::json::object();
  const nlohmann::json* hm = base::GetMember(payload, "headers");
  const nlohmann::json& headers = hm ? *hm : noHeaders;
  auto mac = [&](std::string_view data) { return base::HmacSha256(*key, data); };

  if (sig->Kind == "github") {
    const std::string v = stripSha256(header(headers, "X-Hub-Signature-256"));
    return hexIs(v, mac(body)) ? "" : "GitHub signature doesn't match";
  }
  if (sig->Kind == "stripe") {
    std::optional<std::string> ts;
    std::vector<std::string> candidates;
    for (const std::string& part : base::Split(header(headers, "Stripe-Signature"), ',')) {
      std::string_view p = base::TrimSpace(part);
      size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = p.substr(0, eq), v = p.substr(eq + 1);
      if (k == "t") ts = std::string(v);
      else if (k == "v1") candidates.emplace_back(v);
    }
    std::optional<long long> t = ts ? base::ParseInt(*ts) : std::nullopt;
    if (!t || candidates.empty()) return "missing Stripe-Signature";
    if (*t > nowSec + kStripeTolerance || *t < nowSec - kStripeTolerance) return "Stripe signature timestamp is too old";
    const std::string digest = mac(*ts + "." + body);
    for (const auto& c : candidates)
      if (hexIs(c, digest)) return "";
    return "Stripe signature doesn't match";
  }
  if (sig->Kind == "hmac-sha256") {
    const std::string name = sig->Header.empty() ? "X-Signature" : sig->Header;
    const std::string v = stripSha256(std::string(base::TrimSpace(header(headers, name))));
    const std::string digest = mac(body);
    if (hexIs(v, digest)) return "";
    if (auto raw = base::Base64Decode(v); raw && equalConstantTime(*raw, digest)) return "";
    return "signature in " + name + " doesn't match";
  }
  return "unknown signature kind";
}

// The unsorted item of a forwarding confirmation, when the mail is one.
std::optional<UnsortedItem> gmailConfirm(const Event& ev) {
  nlohmann::json data = eventData(ev);
  if (base::ToLower(fieldString(data, "from")) != kConfirmSender) return std::nullopt;
  if (base::ToLower(fieldString(data, "subject")).find("forwarding confirmation") == std::string::npos)
    return std::nullopt;
  UnsortedItem item;
  item.Ev = ev;
  item.Kind = "gmail_confirm";
  re2::StringPiece text(ev.Text);
  std::string found;
  if (re2::RE2::PartialMatch(text, compiled(kConfirmLink), &found)) item.Link = found;
  found.clear();
  if (re2::RE2::PartialMatch(text, compiled(kConfirmCode), &found)) item.Code = found;
  return item;
}

// Syncs a folder, so that the names just renamed into it survive a crash.
bool syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool regularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string inboundName(std::string_view eventID) {
  std::string name = safeID(eventID.substr(0, std::min(eventID.size(), kNameMax)));
  if (name != eventID) name += "-" + base::HexEncode(base::Sha256(eventID)).substr(0, 12);
  return name;
}

std::string mailSummary(std::string_view from, std::string_view subject) {
  std::string s = "From " + std::string(base::TrimSpace(from)) + ": ";
  s += subject.empty() ? std::string_view("(no subject)") : subject;
  return oneLine(s);
}

v1::AutomationRoutes BuildRoutes(const File& f) {
  struct Acc {
    std::set<std::string> channels;
    bool anyone = false;
    std::set<std::string> senders;
  };
  std::map<std::string, Acc> acc;
  bool untagged = false;
  for (const auto& a : f.Automations) {
    const std::string& type = a.Src.Type;
    if (type != "email" && type != "webhook") continue;
    if (a.Src.Tag.empty()) {
      untagged = true;
      continue;
    }
    Acc& x = acc[a.Src.Tag];
    x.channels.insert(type);
    if (type == "email") {
      if (a.Filt.AllowedSenders.empty()) x.anyone = true;
      for (const auto& s : a.Filt.AllowedSenders) x.senders.insert(base::ToLower(base::TrimSpace(s)));
    }
  }
  v1::AutomationRoutes out;
  out.set_primary(f.Set.Primary && untagged);
  for (const auto& [tag, x] : acc) {
    v1::AutomationRoute* r = out.add_routes();
    r->set_tag(tag);
    if (x.channels.size() == 1) r->set_channel(*x.channels.begin());
    if (x.channels.count("email") && !x.anyone && !x.channels.count("webhook"))
      for (const auto& s : x.senders) r->add_allowed_senders(s);
  }
  for (const auto& s : f.Set.BlockedSenders) out.add_blocked_senders(s);
  for (const auto& t : f.Set.BlockedTags) out.add_blocked_tags(t);
  return out;
}

base::Result<SealKeys> loadSealKey(const std::string& dir) {
  const std::string path = base::JoinPath(dir, sealKeyFileName);
  auto data = base::ReadSecretFile(path, base::DefaultLogger(), 1 << 20);
  if (!data && !data.error().Is(base::kNotFound)) return base::Fail(data.error());
  if (data) {
    if (auto pub = sealbox::PublicKey(*data)) return SealKeys{std::move(*data), std::move(*pub)};
  }
  auto fresh = sealbox::GenerateKey();
  if (!fresh) return base::Fail(fresh.error());
  if (auto st = writeAtomic(path, fresh->private_key); !st) return base::Fail(st.error());
  return SealKeys{fresh->private_key, fresh->public_key};
}

// --- the engine's side ---

struct Engine::Inbound {
  std::mutex mu;  // everything below up to the seen set
  std::condition_variable done;
  std::deque<v1::InboundEvent> received;  // waiting for the receiver task
  bool receiving = false;                 // a receiver task runs
  std::deque<std::string> pending;        // inbox files waiting for the router, in arrival order
  bool routing = false;                   // a router task runs
  bool started = false;
  int tasks = 0;  // running receiver and router tasks
  base::Stop stop;

  // Guarded by the engine's mu_.
  std::unordered_set<std::string> seen;
  std::deque<std::string> seenQ;

  std::mutex textMu;
  std::shared_ptr<const std::function<void(const std::string&)>> text;

  std::string folder;
};

struct Engine::InboxItem {
  // kSame: a copy of an earlier event of the batch; kKnown: routed or in
  // the inbox already.
  enum Kind { kNew, kSame, kKnown, kUnsealable } kind = kNew;
  std::string id;
  std::string path;
  size_t first = 0;
  bool ok = false;
  std::string err;
};

void Engine::loadInbound() {
  in_ = std::make_shared<Inbound>();
  in_->folder = base::JoinPath(deps_.Dir, inboxFolderName);
  if (auto keys = loadSealKey(deps_.Dir)) {
    sealPriv_ = std::move(keys->Private);
    sealPub_ = std::move(keys->Public);
  } else {
    log_.Warn("no seal key: events held while offline won't be encrypted", {{"err", keys.error()}});
  }

  // The ids routed before, newest last.
  if (auto text = base::ReadFile(base::JoinPath(deps_.Dir, inboundSeenFileName))) {
    if (auto j = base::ParseJSON(*text); j && j->is_array()) {
      const size_t from = j->size() > inboundSeenCap ? j->size() - inboundSeenCap : 0;
      for (size_t i = from; i < j->size(); ++i) {
        if (!(*j)[i].is_string()) continue;
        std::string id = (*j)[i].get<std::string>();
        if (in_->seen.insert(id).second) in_->seenQ.push_back(std::move(id));
      }
    }
  }

  // Events received but not routed before the agent stopped go first. A
  // temporary file left by a write that never finished is removed.
  if (auto names = base::ListNames(in_->folder)) {
    for (const auto& name : *names) {
      const std::string path = base::JoinPath(in_->folder, name);
      if (!regularFile(path)) continue;
      if (base::HasSuffix(name, ".json")) in_->pending.push_back(path);
      else if (name.find(".json.tmp") != std::string::npos) ::unlink(path.c_str());
    }
  }
}

void Engine::startInbox() {
  base::Stop stop;
  {
    std::lock_guard l(mu_);
    if (!ctx_) return;
    stop = *ctx_;
  }
  bool router = false, receiver = false;
  {
    std::lock_guard l(in_->mu);
    if (in_->started) return;
    in_->started = true;
    in_->stop = stop;
    if (!in_->pending.empty()) {
      in_->routing = router = true;
      ++in_->tasks;
    }
    if (!in_->received.empty()) {
      in_->receiving = receiver = true;
      ++in_->tasks;
    }
  }
  if (router) startInboundTask(true);
  if (receiver) startInboundTask(false);
}

void Engine::startInboundTask(bool router) {
  // The task holds the engine and counts itself out before letting go.
  std::thread([self = shared_from_this(), router]() mutable {
    base::SetThreadName(router ? "auto-inbox" : "auto-receive");
    if (router) self->routeInbox();
    else self->receiveInbound();
    {
      std::lock_guard l(self->in_->mu);
      --self->in_->tasks;
      self->in_->done.notify_all();
    }
    self.reset();
  }).detach();
}

void Engine::HandleInbound(const v1::InboundEvent& ev) {
  if (ev.event_id().empty()) return;
  bool start = false;
  {
    std::lock_guard l(in_->mu);
    in_->received.push_back(ev);
    if (in_->started && !in_->receiving && !in_->stop.Raised()) {
      in_->receiving = start = true;
      ++in_->tasks;
    }
  }
  if (start) startInboundTask(false);
}

void Engine::receiveInbound() {
  for (;;) {
    std::vector<v1::InboundEvent> batch;
    {
      std::lock_guard l(in_->mu);
      // Once the engine stops, what is not stored stays unacknowledged:
      // the service delivers it again.
      if (in_->stop.Raised()) in_->received.clear();
      if (in_->received.empty()) {
        in_->receiving = false;
        return;
      }
      while (!in_->received.empty() && batch.size() < kReceiveBatch) {
        batch.push_back(std::move(in_->received.front()));
        in_->received.pop_front();
      }
    }
    receiveBatch(batch);
  }
}

void Engine::receiveBatch(std::vector<v1::InboundEvent>& batch) {
  // First, in arrival order, which events are new: the id alone tells.
  std::vector<InboxItem> items(batch.size());
  std::unordered_map<std::string, size_t> firstOf;  // id -> its first item in the batch
  std::vector<size_t> fresh;
  for (size_t i = 0; i < batch.size(); ++i) {
    InboxItem& it = items[i];
    it.id = batch[i].event_id();
    it.path = base::JoinPath(in_->folder, inboundName(it.id) + ".json");
    if (auto f = firstOf.find(it.id); f != firstOf.end()) {
      it.kind = InboxItem::kSame;
      it.first = f->second;
      continue;
    }
    firstOf.emplace(it.id, i);
    bool seen;
    {
      std::lock_guard l(mu_);
      seen = in_->seen.count(it.id) > 0;
    }
    if (seen || base::FileExists(it.path)) it.kind = InboxItem::kKnown;
    else fresh.push_back(i);
  }

  // Then the new ones side by side: opening a sealed payload is the costly
  // part of an event, and the flushes of parallel writes overlap on the disk.
  auto store = [&](size_t k) {
    InboxItem& it = items[fresh[k]];
    v1::InboundEvent& ev = batch[fresh[k]];
    std::string payload = std::move(*ev.mutable_payload());
    if (!ev.sealed().empty()) {
      auto opened = sealPriv_.empty() ? base::Result<std::string>(base::Fail("no seal key"))
                                      : sealbox::Open(sealPriv_, it.id, ev.sealed(), maxInboundPlain);
      if (!opened) {
        it.kind = InboxItem::kUnsealable;
        it.err = opened.error().message();
        return;
      }
      payload = std::move(*opened);
    }
    nlohmann::ordered_json rec = nlohmann::ordered_json::object();
    rec["eventId"] = it.id;
    rec["channel"] = ev.channel();
    rec["tag"] = base::ToLower(ev.tag());
    rec["receivedUnix"] = ev.received_unix();
    if (auto j = base::ParseOrderedJSON(payload)) rec["payload"] = std::move(*j);
    else rec["payload"] = payload;
    rec["redelivery"] = ev.redelivery();
    auto st = writeAtomic(it.path, base::EncodeJSON(rec));
    it.ok = static_cast<bool>(st);
    if (!st) it.err = st.error().message();
  };
  if (fresh.size() == 1) {
    store(0);
  } else if (!fresh.empty()) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < std::min(kWriters, fresh.size()); ++w)
      workers.emplace_back([&] {
        for (size_t k; (k = next.fetch_add(1)) < fresh.size();) store(k);
      });
    for (auto& t : workers) t.join();
  }
  // The names must be on the disk too before anything is acknowledged.
  bool durable = true;
  if (std::any_of(fresh.begin(), fresh.end(), [&](size_t i) { return items[i].ok; }) && !syncFolder(in_->folder)) {
    durable = false;
    log_.Warn("queue inbound event failed; not acking", {{"err", "sync " + in_->folder + " failed"}});
  }

  // Last, in arrival order again: acknowledgements, and the work list.
  std::vector<std::string> routed, acked;
  for (const auto& it : items) {
    bool ack = false;
    switch (it.kind) {
      case InboxItem::kNew:
        if (!it.ok) {
          log_.Warn("queue inbound event failed; not acking", {{"err", it.err}});
          break;
        }
        routed.push_back(it.path);
        ack = durable;
        break;
      case InboxItem::kUnsealable:
        log_.Warn("held event can't be decrypted; dropping", {{"event", it.id}, {"err", it.err}});
        ack = true;
        if (deps_.Notify) {
          Alert a;
          a.Title = "An automation event couldn't be read";
          a.Body = "It was held while this computer was offline and encrypted to a key it no longer has.";
          a.Level = "info";
          a.Source = "Automations";
          a.EventID = it.id;
          a.DedupeKey = "auto:unsealable";
          (void)deps_.Notify(a);
        }
        break;
      case InboxItem::kSame: {
        const InboxItem& first = items[it.first];
        ack = first.kind == InboxItem::kKnown || first.kind == InboxItem::kUnsealable || (first.ok && durable);
        break;
      }
      case InboxItem::kKnown:
        ack = true;
        break;
    }
    if (ack) acked.push_back(it.id);
  }
  // One acknowledgement for the batch: the service reads a list, and a
  // message per event would fill the signalling queue in a burst.
  if (deps_.Ack) {
    for (size_t from = 0; from < acked.size();) {
      size_t to = from, bytes = 0;
      while (to < acked.size() && (to == from || bytes + acked[to].size() <= kAckBytes)) bytes += acked[to++].size();
      deps_.Ack(std::vector<std::string>(std::make_move_iterator(acked.begin() + from),
                                         std::make_move_iterator(acked.begin() + to)));
      from = to;
    }
  }
  if (routed.empty()) return;
  bool start = false;
  {
    std::lock_guard l(in_->mu);
    for (auto& p : routed) in_->pending.push_back(std::move(p));
    if (!in_->routing && !in_->stop.Raised()) {
      in_->routing = start = true;
      ++in_->tasks;
    }
  }
  if (start) startInboundTask(true);
}

void Engine::routeInbox() {
  for (;;) {
    std::string path;
    {
      std::lock_guard l(in_->mu);
      // Files left when the engine stops are routed at the next start.
      if (in_->pending.empty() || in_->stop.Raised()) {
        in_->routing = false;
        return;
      }
      path = std::move(in_->pending.front());
      in_->pending.pop_front();
    }
    processInboxFile(path);
  }
}

void Engine::processInboxFile(const std::string& path) {
  auto text = base::ReadFile(path, kRecordMax);
  if (!text) return;
  auto j = base::ParseOrderedJSON(*text);
  std::optional<std::string> id = j ? base::GetString(*j, "eventId") : std::nullopt;
  if (!id) {
    ::unlink(path.c_str());
    return;
  }
  {
    std::lock_guard l(mu_);
    if (!in_->seen.insert(*id).second) {
      ::unlink(path.c_str());
      return;
    }
    in_->seenQ.push_back(*id);
    if (in_->seenQ.size() > inboundSeenCap) {
      in_->seen.erase(in_->seenQ.front());
      in_->seenQ.pop_front();
    }
  }
  const nlohmann::ordered_json* payload = base::GetMember(*j, "payload");
  routeInbound(*id, base::GetString(*j, "channel").value_or(""), base::GetString(*j, "tag").value_or(""),
               base::GetInt(*j, "receivedUnix").value_or(0), payload ? base::EncodeJSON(*payload) : "null");
  saveInboundSeen();
  ::unlink(path.c_str());
}

void Engine::saveInboundSeen() {
  // Only the router saves, one file after the other, so the text encoded
  // here is never older than the one on the disk.
  std::string text;
  {
    std::lock_guard l(mu_);
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& id : in_->seenQ) arr.push_back(id);
    text = base::EncodeJSON(arr);
  }
  if (auto st = writeAtomic(base::JoinPath(deps_.Dir, inboundSeenFileName), text); !st)
    log_.Warn("persist routed inbound ids failed", {{"err", st.error()}});
}

void Engine::routeInbound(const std::string& id, const std::string& channel, const std::string& tag,
                          int64_t receivedUnix, const std::string& payloadJSON) {
  const nlohmann::json payload = base::ParseJSON(payloadJSON).value_or(nullptr);
  if (channel == "text") {
    std::shared_ptr<const std::function<void(const std::string&)>> h;
    {
      std::lock_guard l(in_->textMu);
      h = in_->text;
    }
    if (!h) {
      log_.Warn("texted message dropped: texting isn't running");
      return;
    }
    // On the routing task, so the texts reach the handler in the order they
    // arrived; the handler only queues the text and returns.
    (*h)(payload.is_string() ? payload.get<std::string>() : payloadJSON);
    return;
  }

  Event ev;
  ev.ID = "in_" + inboundName(id);
  ev.Source = channel;
  ev.Tag = tag;
  ev.At = receivedUnix != 0 ? receivedUnix * 1000 : UnixMs(now());
  ev.Data = payloadJSON;
  ev.Untrusted = true;
  if (channel == "email") {
    ev.Summary = mailSummary(stringMember(payload, "from"), stringMember(payload, "subject"));
    ev.Text = stringMember(payload, "text");
  } else if (channel == "webhook") {
    std::string path = stringMember(payload, "path");
    if (path.starts_with("/")) path.erase(0, 1);
    ev.Summary = oneLine(toUpper(stringMember(payload, "method")) + " /" + path);
    if (!tag.empty()) ev.Summary = "[" + tag + "] " + ev.Summary;
    ev.Text = webhookBody(payload);
  } else {
    ev.Summary = "Inbound " + channel + " event";
  }

  if (channel == "email") {
    if (auto item = gmailConfirm(ev)) {
      if (auto st = store_->AddUnsorted(std::move(*item)); !st)
        log_.Warn("store gmail confirmation failed", {{"err", st.error()}});
      if (deps_.Changed) deps_.Changed();
      if (deps_.Notify) {
        Alert a;
        a.Title = "Gmail wants to confirm forwarding";
        a.Body = "Open Automations → Forwarded Emails to confirm it.";
        a.Level = "high";
        a.Source = "Automations";
        a.EventID = ev.ID;
        a.DedupeKey = "auto:gmail-confirm";
        (void)deps_.Notify(a);
      }
      return;
    }
  }

  bool taken = false;
  const File snap = store_->Snapshot();
  for (const auto& a : snap.Automations) {
    if (!a.Enabled || a.Src.Type != channel || a.Src.Tag != tag) continue;
    if (channel == "webhook") {
      std::string failure = webhookFailure(a.Src.Sig, payload, deps_.Secret, UnixSec(now()));
      if (!failure.empty()) {
        automations::Run run;
        run.ID = ev.ID;
        run.AutomationID = a.ID;
        run.At = UnixMs(now());
        run.Summary = ev.Summary;
        run.Source = ev.Source;
        run.Outcome = "filtered";
        run.Actions.push_back({"signature", false, failure, ""});
        record(run);
        continue;
      }
    }
    Event copy = ev;
    copy.AutomationID = a.ID;
    if (HandleEvent(a.ID, std::move(copy)).Outcome != "filtered") taken = true;
  }
  if (taken) return;
  UnsortedItem item;
  item.Ev = ev;
  item.Kind = channel;
  if (auto st = store_->AddUnsorted(std::move(item)); !st)
    log_.Warn("store unsorted event failed", {{"err", st.error()}});
  if (deps_.Changed) deps_.Changed();
}

void Engine::SendRoutes() {
  if (!deps_.SendRoutes) return;
  v1::AutomationRoutes routes = BuildRoutes(store_->Snapshot());
  routes.set_seal_key(sealPub_);
  deps_.SendRoutes(routes);
}

void Engine::SetTextHandler(std::function<void(const std::string&)> h) {
  auto p = h ? std::make_shared<const std::function<void(const std::string&)>>(std::move(h)) : nullptr;
  std::lock_guard l(in_->textMu);
  in_->text = std::move(p);
}

void Engine::WaitInbound() {
  std::unique_lock l(in_->mu);
  in_->done.wait(l, [&] { return in_->tasks == 0; });
}

}  // namespace quenlor::automations
