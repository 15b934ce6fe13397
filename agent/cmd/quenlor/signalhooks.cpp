#include "agent/cmd/quenlor/signalhooks.h"

#include <utility>

#include "agent/internal/keys/keys.h"
#include "agent/internal/peer/deps.h"
#include "pkg/base/file.h"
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

base::Result<sealbox::KeyPair> loadSealKey(const std::string& config_dir) {
  const std::string path = base::JoinPath(config_dir, "automations-seal.key");
  auto data = base::ReadSecretFile(path, base::DefaultLogger(), 1 << 20);
  if (!data && !data.error().Is(base::kNotFound)) return base::Fail(data.error());
  if (data) {
    sealbox::KeyPair kp;
    kp.private_key = std::move(*data);
    if (auto pub = sealbox::PublicKey(kp.private_key)) {
      kp.public_key = std::move(*pub);
      return kp;
    }
  }
  auto fresh = sealbox::GenerateKey();
  if (!fresh) return base::Fail(fresh.error());
  if (auto st = base::WriteFileAtomic(path, fresh->private_key, 0600); !st) return base::Fail(st.error());
  return fresh;
}

bool dispatchInbound(const v1::Envelope& env, const base::Logger& log, const sealbox::KeyPair* seal) {
  if (!env.has_inbound_event()) return false;
  const auto& ev = env.inbound_event();
  std::string payload = ev.payload();
  if (!ev.sealed().empty()) {
    auto opened = seal ? sealbox::Open(seal->private_key, ev.event_id(), ev.sealed(), kMaxInboundPlain)
                       : base::Result<std::string>(base::Fail("no seal key"));
    if (!opened) {
      log.Warn("held event can't be decrypted; dropping", {{"event", ev.event_id()}, {"err", opened.error()}});
      return true;
    }
    payload = std::move(*opened);
  }
  // The payload goes to the automations engine once this agent has one.
  log.Debug("inbound event dropped: no automations engine",
            {{"event_id", ev.event_id()}, {"bytes", static_cast<int64_t>(payload.size())}});
  return true;
}

signal::Handler envelopeHandler(std::shared_ptr<const PeerSlot> peers, base::Logger log,
                                std::shared_ptr<const sealbox::KeyPair> seal) {
  return [peers = std::move(peers), log = std::move(log), seal = std::move(seal)](const v1::Envelope& env) {
    if (env.has_notify() && env.notify().title() == "__login_code__") {
      log.Info("login_code", {{"code", env.notify().body()}});
      return;
    }
    if (dispatchInbound(env, log, seal.get())) return;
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
