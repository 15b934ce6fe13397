#include "agent/cmd/quenlor/signalhooks.h"

#include <utility>

#include "agent/internal/keys/keys.h"
#include "agent/internal/peer/deps.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::cmd {

void PeerSlot::Set(Entry entry) {
  std::lock_guard lock(mu_);
  entry_ = std::move(entry);
}

bool PeerSlot::Deliver(const v1::Envelope& env) const {
  Entry entry;
  {
    std::lock_guard lock(mu_);
    entry = entry_;
  }
  if (!entry) return false;
  entry(env);
  return true;
}

namespace {

// The envelope's kind by its field name ("offer"), "none" without one.
std::string KindName(const v1::Envelope& env) {
  const auto* oneof = v1::Envelope::descriptor()->FindOneofByName("kind");
  const auto* field = env.GetReflection()->GetOneofFieldDescriptor(env, oneof);
  return field ? field->name() : "none";
}

}  // namespace

void InboundSlot::Set(Entry entry) {
  std::lock_guard lock(mu_);
  entry_ = std::move(entry);
}

bool InboundSlot::Deliver(const v1::InboundEvent& ev) const {
  Entry entry;
  {
    std::lock_guard lock(mu_);
    entry = entry_;
  }
  if (!entry) return false;
  entry(ev);
  return true;
}

bool dispatchInbound(const v1::Envelope& env, const InboundSlot* inbound, const base::Logger& log) {
  if (!env.has_inbound_event()) return false;
  const auto& ev = env.inbound_event();
  if (inbound && inbound->Deliver(ev)) return true;
  log.Debug("inbound event dropped: no automations engine", {{"event_id", ev.event_id()}});
  return true;
}

signal::Handler envelopeHandler(std::shared_ptr<const PeerSlot> peers, base::Logger log,
                                std::shared_ptr<const InboundSlot> inbound) {
  return [peers = std::move(peers), log = std::move(log), inbound = std::move(inbound)](const v1::Envelope& env) {
    if (env.has_notify() && env.notify().title() == "__login_code__") {
      log.Info("login_code", {{"code", env.notify().body()}});
      return;
    }
    if (dispatchInbound(env, inbound.get(), log)) return;
    if (peers && peers->Deliver(env)) return;
    log.Debug("envelope dropped: no peer manager", {{"kind", KindName(env)}});
  };
}

telemetry::WSSender telemetrySender(std::shared_ptr<signal::Client> client) {
  return [client = std::move(client)](const base::Stop& stop, std::string_view body) -> base::Result<telemetry::WSAck> {
    auto ack = client->SendTelemetry(stop, body);
    if (!ack) return base::Fail(ack.error());
    return telemetry::WSAck{static_cast<int>(ack->status()), ack->body(), static_cast<int>(ack->retry_after_secs())};
  };
}

namespace {

class SignalSender final : public peer::Sender {
 public:
  explicit SignalSender(std::shared_ptr<signal::Client> client) : client_(std::move(client)) {}
  std::vector<v1::IceServer> ICEServers() override { return client_->ICEServers(); }
  base::Status Send(const v1::Envelope& env) override { return client_->Send(env); }

 private:
  std::shared_ptr<signal::Client> client_;
};

}  // namespace

std::shared_ptr<peer::Sender> peerSender(std::shared_ptr<signal::Client> client) {
  return std::make_shared<SignalSender>(std::move(client));
}

namespace {

class PinnedKeys : public peer::KeyResolver {
 public:
  explicit PinnedKeys(std::shared_ptr<keys::PinnedResolver> store) : store_(std::move(store)) {}
  std::optional<std::string> RefreshKey(std::string_view device_id) override { return store_->RefreshKey(device_id); }
  std::optional<std::string> ResolveKey(std::string_view device_id) override { return store_->ResolveKey(device_id); }

 private:
  std::shared_ptr<keys::PinnedResolver> store_;
};

}  // namespace

std::shared_ptr<peer::KeyResolver> peerKeys(std::shared_ptr<keys::PinnedResolver> store) {
  return std::make_shared<PinnedKeys>(std::move(store));
}

}  // namespace quenlor::cmd
