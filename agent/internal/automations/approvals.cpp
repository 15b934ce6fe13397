#include "agent/internal/automations/approvals.h"

#include <sys/stat.h>

#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/random.h"

namespace quenlor::automations {

namespace {

constexpr std::string_view noChangeKind = "no_change";

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Whether the file is there but cannot hold a key (so it is replaced
// without being read whole, however large it is).
bool wrongSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size != static_cast<off_t>(approvalKeySize);
}

}  // namespace

base::Result<ApprovalKey> loadApprovalKey(const std::string& folder) {
  std::string path = base::JoinPath(folder, approvalKeyFileName);
  if (!wrongSize(path)) {
    auto text = base::ReadFile(path, approvalKeySize);
    if (text && text->size() == approvalKeySize) return ApprovalKey{.Key = std::move(*text), .Created = false};
    if (!text && !text.error().Is(base::kNotFound)) return base::Fail(text.error().Wrap("read approval key"));
  }
  ApprovalKey k;
  k.Key.resize(approvalKeySize);
  if (auto st = base::RandomFill(k.Key.data(), k.Key.size()); !st) {
    return base::Fail(st.error().Wrap("make approval key"));
  }
  if (auto st = writeAtomic(path, k.Key); !st) return base::Fail(st.error().Wrap("save approval key"));
  k.Created = true;
  return k;
}

std::string Fingerprint(const Automation& a) {
  Automation c = a;
  c.Chat = ChatState{};
  c.MutedUntil = 0;
  c.St = State{};
  c.Approval.clear();
  c.NeedsApproval = false;
  c.Previous.reset();
  return base::HexEncode(base::Sha256(Encode(c)));
}

std::string signature(std::string_view key, const Automation& a) {
  if (key.empty()) return "";
  return base::HexEncode(base::HmacSha256(key, Fingerprint(a)));
}

bool approved(std::string_view key, const Automation& a) {
  if (key.empty() || a.Approval.empty()) return false;
  std::string want = signature(key, a);
  if (want.empty()) return false;
  return equalConstantTime(want, a.Approval);
}

void keepPrevious(std::string_view key, Automation& saved, const Automation& replaced) {
  saved.Previous.reset();
  if (approved(key, replaced)) {
    Automation prev = replaced;
    prev.Previous.reset();
    prev.Chat = ChatState{};
    prev.St = State{};
    saved.Previous.set(std::move(prev));
  } else if (replaced.Previous && approved(key, *replaced.Previous)) {
    saved.Previous = replaced.Previous;
  }
}

base::Status revert(std::string_view key, Automation& a) {
  if (!a.Previous || !approved(key, *a.Previous)) {
    return base::Fail("there is no approved version of this automation to go back to");
  }
  Automation back = *a.Previous;
  back.ID = a.ID;
  back.Chat = std::move(a.Chat);
  back.St = std::move(a.St);
  back.MutedUntil = a.MutedUntil;
  back.Previous.reset();
  a = std::move(back);
  return base::Ok();
}

void verifyApprovals(Store& store, std::string_view key, bool /*created*/, const base::Logger& log) {
  if (key.empty()) return;
  // A key made just now trusts nothing: were unsigned automations signed on
  // a first start, deleting the key file would approve any hand edit.
  auto st = store.Update([&](File& f) -> base::Status {
    bool changed = false;
    for (Automation& a : f.Automations) {
      if (!approved(key, a) && (a.Enabled || !a.NeedsApproval)) {
        a.Enabled = false;
        a.Approval.clear();
        a.NeedsApproval = true;
        changed = true;
        log.Warn("automation changed outside the Quenlor app; turned off until approved",
                 {{"id", a.ID}, {"name", a.Name}});
      }
      if (a.Previous && (a.Previous->ID != a.ID || !approved(key, *a.Previous))) {
        a.Previous.reset();
        changed = true;
      }
    }
    if (!changed) return base::Fail(base::Error("no change").WithKind(std::string(noChangeKind)));
    return base::Ok();
  });
  if (!st && !st.error().Is(noChangeKind)) log.Warn("couldn't save automation approvals", {{"err", st.error()}});
}

}  // namespace quenlor::automations
