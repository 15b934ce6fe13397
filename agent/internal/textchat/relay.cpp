// The relay channels "telegram" and "messenger", relayed texts and the
// relay's answer check.
#include <utility>

#include "agent/internal/textchat/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace quenlor::textchat {

const char* const kTooBig = "it's over 50 MB, too big to send by text";

namespace {

constexpr size_t kErrorBytes = 16384;
constexpr size_t kHandlerBytes = 4096;

/// The API address without its trailing "/" characters, then the path.
std::string joinURL(std::string_view api, std::string_view path) {
  while (!api.empty() && api.back() == '/') api.remove_suffix(1);
  return std::string(api) + std::string(path);
}

httpc::Headers bearer(const RelayConfig& cfg) {
  return {{"Authorization", "Bearer " + (cfg.DeviceToken ? cfg.DeviceToken() : std::string())}};
}

}  // namespace

std::optional<Inbound> decodeRelayed(std::string_view payload) {
  auto j = base::ParseJSON(payload);
  if (!j || !j->is_object()) return std::nullopt;
  Inbound m;
  for (auto [key, field] : {std::pair{"channel", &m.Channel}, {"from", &m.From}, {"id", &m.ID}, {"text", &m.Text}}) {
    const auto* v = base::GetMember(*j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *field = v->get<std::string>();
  }
  if (const auto* files = base::GetMember(*j, "files"); files && !files->is_null()) {
    if (!files->is_array()) return std::nullopt;
    for (const auto& f : *files) {
      if (!f.is_object()) return std::nullopt;
      InFile in;
      for (auto [key, field] : {std::pair{"id", &in.ID}, {"kind", &in.Kind}, {"name", &in.Name}, {"mime", &in.Mime}}) {
        const auto* v = base::GetMember(f, key);
        if (!v || v->is_null()) continue;
        if (!v->is_string()) return std::nullopt;
        *field = v->get<std::string>();
      }
      if (const auto* size = base::GetMember(f, "size"); size && !size->is_null()) {
        auto n = base::GetInt(f, "size");
        if (!n) return std::nullopt;
        in.Size = *n;
      }
      m.Files.push_back(std::move(in));
    }
  }
  return m;
}

relayChannel::relayChannel(std::string name, RelayConfig cfg, int maxLen, int ack,
                           std::chrono::milliseconds typingEvery, std::shared_ptr<const httpc::Client> relay,
                           std::shared_ptr<const httpc::Client> files)
    : name_(std::move(name)),
      cfg_(std::move(cfg)),
      maxLen_(maxLen),
      ack_(ack),
      typingEvery_(typingEvery),
      relay_(std::move(relay)),
      files_(std::move(files)) {}

std::string relayChannel::url(std::string_view path) const { return joinURL(cfg_.APIURL, path); }

httpc::Headers relayChannel::auth() const { return bearer(cfg_); }

base::Status relayChannel::post(const base::Stop& ctx, const std::string& body) {
  httpc::Request req;
  req.method = "POST";
  req.url = url("/v1/agent/text/send");
  req.headers = auth();
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  req.timeout = kRelayTimeout;
  req.stop = &ctx;
  // Only an error answer's start is read.
  req.maxResponseBytes = kErrorBytes;
  req.keepPartialBody = true;
  auto r = relay_->Do(req);
  if (!r) return base::Fail(r.error());
  if (r->status >= 200 && r->status < 300) return base::Ok();
  return base::Fail(base::Format("sending the %s reply failed: %s (HTTP %d)", name_, relayErrorText(r->body),
                                 r->status));
}

base::Status relayChannel::Send(const base::Stop& ctx, const std::string& to, const std::string& text) {
  nlohmann::ordered_json body = {{"channel", name_}, {"to", to}, {"text", text}};
  return post(ctx, base::EncodeJSON(body));
}

void relayChannel::Typing(const base::Stop& ctx, const std::string& to) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    auto it = lastTyping_.find(to);
    if (it != lastTyping_.end() && now - it->second < typingEvery_) return;
    // Recorded before the request: a failed signal still holds the next one back.
    lastTyping_[to] = now;
  }
  nlohmann::ordered_json body = {{"channel", name_}, {"to", to}, {"typing", true}};
  (void)post(ctx, base::EncodeJSON(body));
}

std::string relayErrorText(std::string_view body) {
  auto j = base::ParseJSON(body.substr(0, kErrorBytes));
  if (!j) return "";
  return base::GetString(*j, "error").value_or("");
}

base::Status relayError(const std::string& channel, const httpc::Response& r) {
  if (r.status >= 200 && r.status < 300) return base::Ok();
  if (r.status == 413) return base::Fail(kTooBig);
  const std::string text = relayErrorText(r.body);
  if (r.status == 404 && text.empty()) return base::Fail("Quenlor's server can't send files yet");
  return base::Fail(base::Format("%s: %s (HTTP %d)", channel, text, r.status));
}

void engine::EnableRelay(RelayConfig cfg) {
  httpc::Client::Options relayOpts;
  relayOpts.timeout = kRelayTimeout;
  httpc::Client::Options fileOpts;
  fileOpts.timeout = kFileTimeout;
  auto relay = std::make_shared<const httpc::Client>(relayOpts);
  auto files = std::make_shared<const httpc::Client>(fileOpts);
  {
    std::lock_guard lock(mu);
    relayCfg = std::make_unique<RelayConfig>(cfg);
    relayClient = relay;
  }
  AddChannel(std::make_shared<relayChannel>("telegram", cfg, 4000, 60, std::chrono::seconds(5), relay, files));
  AddChannel(std::make_shared<relayChannel>("messenger", cfg, 2000, 0, std::chrono::seconds(18), relay, files));
}

void engine::HandleRelayed(std::string_view payload) {
  if (payload.size() > kMaxRelayedBytes) return refused("text too long", "relay");
  auto m = decodeRelayed(payload);
  if (!m || m->From.empty()) return;
  if (m->Channel != "telegram" && m->Channel != "messenger") return;
  submit(std::move(*m));
}

bool engine::answersTexts() {
  RelayConfig cfg;
  std::shared_ptr<const httpc::Client> client;
  bool cached = true;
  {
    std::lock_guard lock(mu);
    if (!relayCfg) return true;
    if (std::chrono::system_clock::now() - handlerAt < d.Times.handlerCheckEvery) return handlerYes;
    cfg = *relayCfg;
    client = relayClient;
    cached = handlerYes;
  }

  base::DeadlineStop limit(stop, d.Times.handlerCheckLimit);
  httpc::Request req;
  req.method = "GET";
  req.url = joinURL(cfg.APIURL, "/v1/agent/text/handler");
  req.headers = bearer(cfg);
  req.timeout = d.Times.handlerCheckLimit;
  req.stop = &limit.stop();
  req.maxResponseBytes = kHandlerBytes;
  req.keepPartialBody = true;

  bool answer = cached;
  if (auto r = client->Do(req)) {
    if (r->status == 200 && !r->bodyCut) {
      if (auto j = base::ParseJSON(r->body))
        if (auto yes = base::GetBool(*j, "answers")) answer = *yes;
    } else if (r->status == 404 || r->status == 503) {
      answer = true;
    }
  }
  std::lock_guard lock(mu);
  handlerAt = std::chrono::system_clock::now();
  handlerYes = answer;
  return answer;
}

}  // namespace quenlor::textchat
