#include "agent/internal/peer/session/auth.h"

#include <limits>
#include <utility>

#include "agent/internal/netclock/netclock.h"
#include "pkg/base/format.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::peer {

namespace {

class NoKeys : public KeyResolver {
 public:
  std::optional<std::string> RefreshKey(std::string_view) override { return std::nullopt; }
  std::optional<std::string> ResolveKey(std::string_view) override { return std::nullopt; }
};

/// The difference now - ts rounded to whole seconds (halves away from
/// zero), saturated at the largest duration.
std::chrono::nanoseconds RoundedAge(__int128 age_ns) {
  constexpr __int128 kSec = 1'000'000'000;
  const __int128 half = kSec / 2;
  __int128 r = age_ns >= 0 ? (age_ns + half) / kSec * kSec : -((-age_ns + half) / kSec * kSec);
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  if (r > kMax) r = kMax;
  if (r < kMin) r = kMin;
  return std::chrono::nanoseconds(static_cast<int64_t>(r));
}

}  // namespace

base::Error errNoPeerKey() { return base::Error(std::string(kNoPeerKeyText)); }

std::shared_ptr<KeyResolver> noKeys() { return std::make_shared<NoKeys>(); }

/// The fields of an offer or an answer that the checks read.
struct Auth::Signed {
  std::string_view kind;  // "offer" or "answer"
  const std::string& from;
  const std::string& session_id;
  const std::string& sdp;
  const std::string& sig;
  const std::string& nonce;
  int64_t ts;
};

Auth::Auth(identity::Identity id, std::shared_ptr<KeyResolver> keys, base::Logger log, TimeSource now, TimeSource local)
    : id_(std::move(id)),
      keys_(keys ? std::move(keys) : noKeys()),
      log_(log.handler() ? std::move(log) : base::DefaultLogger()),
      now_(now ? std::move(now) : TimeSource([] { return netclock::Now(); })),
      local_(local ? std::move(local) : TimeSource([] { return std::chrono::system_clock::now(); })) {}

base::Result<OwnSignature> Auth::sign(std::string_view sdp, std::string_view session_id) const {
  auto fp = identity::ExtractFingerprint(sdp);
  if (!fp) return base::Fail(base::Errorf("own SDP: %w", fp.error()));
  auto nonce = identity::NewNonce();
  if (!nonce) return base::Fail(nonce.error());
  const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  auto sig = id_.SignFingerprint(*fp, session_id, *nonce, ts);
  if (!sig) return base::Fail(sig.error());
  return OwnSignature{std::move(*sig), std::move(*nonce), ts};
}

base::Status Auth::verifyOffer(const v1::Offer& o) {
  return verify(
      Signed{"offer", o.from_device_id(), o.session_id(), o.sdp(), o.fingerprint_sig(), o.nonce(), o.ts_unix()}, true);
}

base::Status Auth::verifyAnswer(const v1::Answer& a, std::string_view dialled) {
  if (!a.from_device_id().empty() && a.from_device_id() != dialled) {
    // Whoever else answers our offer, even with a valid key of their own,
    // is not the computer we meant to reach.
    return base::Fail(
        base::Errorf("answer from device %q, not from the dialled device %q", a.from_device_id(), dialled));
  }
  return verify(
      Signed{"answer", a.from_device_id(), a.session_id(), a.sdp(), a.fingerprint_sig(), a.nonce(), a.ts_unix()},
      false);
}

base::Status Auth::verify(const Signed& s, bool refresh) {
  // An empty sender names no device whose key could be asked for.
  if (s.from.empty()) return base::Fail(base::Format("%s without from_device_id", s.kind));
  auto fp = identity::ExtractFingerprint(s.sdp);
  if (!fp) return base::Fail(base::Errorf("%s SDP: %w", s.kind, fp.error()));
  if (s.sig.empty()) return base::Fail(base::Format("%s missing fingerprint signature", s.kind));
  if (s.nonce.empty()) return base::Fail(base::Format("%s missing nonce", s.kind));

  const auto now = now_();
  const __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const __int128 age = now_ns - static_cast<__int128>(s.ts) * 1'000'000'000;
  const __int128 window = static_cast<__int128>(identity::kSignatureWindow.count()) * 1'000'000'000;
  if (age > window || age < -window) {
    return base::Fail(base::Format(
        "%s timestamp is %s off this computer's clock (allowed ±%s): check the date and time on both computers", s.kind,
        base::FormatDuration(RoundedAge(age)), base::FormatDuration(identity::kSignatureWindow)));
  }
  const std::string replayed = base::Format("%s nonce replayed", s.kind);
  if (nonceSeen(s.nonce)) return base::Fail(replayed);

  auto key = keys_->ResolveKey(s.from);
  if (!key) {
    log_.Warn(base::Format("no pinned key for device; %s refused", s.kind), {{"from", s.from}});
    return base::Fail(errNoPeerKey());
  }
  auto first = identity::VerifyFingerprint(*key, *fp, s.session_id, s.nonce, s.ts, s.sig, now);
  if (!first) {
    if (!refresh) return first;
    auto fresh = keys_->RefreshKey(s.from);
    if (!fresh) return first;
    if (!identity::VerifyFingerprint(*fresh, *fp, s.session_id, s.nonce, s.ts, s.sig, now)) return first;
    log_.Warn("peer key rotated; verified against refreshed key", {{"from", s.from}});
  }
  // Only a message that proved its sender uses up its nonce; noted and
  // checked in one step, so of two copies checked at once only one passes.
  if (noteNonce(s.nonce)) return base::Fail(replayed);
  return base::Ok();
}

void Auth::pruneLocked(std::chrono::system_clock::time_point local) {
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (local - it->second > kNonceMemory)
      it = seen_.erase(it);
    else
      ++it;
  }
}

bool Auth::noteNonce(std::string_view nonce) {
  const auto local = local_();
  std::lock_guard lk(mu_);
  pruneLocked(local);
  if (seen_.find(nonce) != seen_.end()) return true;
  seen_.emplace(std::string(nonce), local);
  return false;
}

bool Auth::nonceSeen(std::string_view nonce) {
  const auto local = local_();
  std::lock_guard lk(mu_);
  pruneLocked(local);
  return seen_.find(nonce) != seen_.end();
}

size_t Auth::nonceCount() {
  std::lock_guard lk(mu_);
  return seen_.size();
}

}  // namespace quenlor::peer
