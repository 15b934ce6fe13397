#include "agent/internal/gitsync/gitsync_wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "pkg/base/digest.h"
#include "pkg/base/fd.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/wire/writer.h"

namespace quenlor::gitsync {

namespace {

using json = nlohmann::json;

template <typename T>
bool take(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

std::string encodeSyncMsg(const syncMsg& m) {
  json j = json::object();
  j["t"] = m.T;
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto list = [&](const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) j[k] = v;
  };
  str("target_path", m.TargetPath);
  if (!m.Refs.empty()) j["refs"] = m.Refs;
  str("branch", m.Branch);
  if (m.Dirty) j["dirty"] = true;
  if (m.Size != 0) j["size"] = m.Size;
  str("sha256", m.Sha256);
  str("outcome", m.Outcome);
  str("old_sha", m.OldSha);
  str("new_sha", m.NewSha);
  str("detail", m.Detail);
  str("error", m.Error);
  if (m.Combine) j["combine"] = true;
  str("prefer", m.Prefer);
  list("files", m.Files);
  list("only_source", m.OnlySource);
  list("only_target", m.OnlyTarget);
  // Texts from git (file names, subjects) need not be valid UTF-8.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<syncMsg> decodeSyncMsg(std::string_view bytes) {
  json j = base::ParseJSON(bytes).value_or(nullptr);
  if (!j.is_object()) return std::nullopt;
  syncMsg m;
  // A size must be a whole number of the record's range: a float or a
  // larger number from the other side is refused, not converted.
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  }
  bool ok = take(j, "t", m.T) && take(j, "target_path", m.TargetPath) && take(j, "refs", m.Refs) &&
            take(j, "branch", m.Branch) && take(j, "dirty", m.Dirty) && take(j, "size", m.Size) &&
            take(j, "sha256", m.Sha256) && take(j, "outcome", m.Outcome) && take(j, "old_sha", m.OldSha) &&
            take(j, "new_sha", m.NewSha) && take(j, "detail", m.Detail) && take(j, "error", m.Error) &&
            take(j, "combine", m.Combine) && take(j, "prefer", m.Prefer) && take(j, "files", m.Files) &&
            take(j, "only_source", m.OnlySource) && take(j, "only_target", m.OnlyTarget);
  if (!ok) return std::nullopt;
  return m;
}

std::shared_ptr<syncConn> syncConn::make(peer::DataChannelPtr ch) {
  std::shared_ptr<syncConn> c(new syncConn(std::move(ch)));
  // The callbacks hold the queue only, so a channel that outlives the
  // connection keeps nothing else alive.
  std::weak_ptr<State> weak = c->st_;
  c->ch_->OnMessage([weak](std::string_view bytes) {
    auto st = weak.lock();
    if (!st) return;
    auto m = decodeSyncMsg(bytes);
    if (!m) return;
    std::lock_guard lk(st->mu);
    if (st->in.size() >= kSyncQueueMax) return;
    st->in.push_back(std::move(*m));
    st->cv.notify_all();
  });
  c->ch_->OnClose([weak] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lk(st->mu);
    st->closed = true;
    st->cv.notify_all();
  });
  return c;
}

base::Status syncConn::send(const syncMsg& m) { return ch_->Send(encodeSyncMsg(m)); }

base::Result<syncMsg> syncConn::recv(std::chrono::milliseconds limit) {
  std::unique_lock lk(st_->mu);
  const bool woke = st_->cv.wait_for(lk, limit, [&] { return !st_->in.empty() || st_->closed; });
  if (!st_->in.empty()) {
    syncMsg m = std::move(st_->in.front());
    st_->in.pop_front();
    return m;
  }
  if (woke && st_->closed) return base::Fail(std::string(kSyncChannelClosed));
  return base::Fail(std::string(kSyncTimedOut));
}

void syncConn::close() { (void)ch_->Close(); }

std::string sha256Hex(std::string_view bytes) { return base::HexEncode(base::Sha256(bytes)); }

std::string fileSHA256(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  base::Digester d(base::DigestKind::kSha256);
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    d.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return base::HexEncode(d.Sum());
}

base::Result<std::string> sendBundleFile(const peer::DataChannelPtr& ch, const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::PathError("open", path, errno));
  std::shared_ptr<wire::Writer> w = wire::NewWriterWatermarks(ch, kBundleLowWater, kBundleHighWater);
  // A channel that closes under a waiting write (the other side went away)
  // ends the wait instead of leaving it for a drain that never comes.
  ch->OnClose([weak = std::weak_ptr<wire::Writer>(w)] {
    if (auto l = weak.lock()) l->Close();
  });
  base::Digester d(base::DigestKind::kSha256);
  // A multiple of the channel message size, so every message but the last is whole.
  std::string buf(wire::kChunkSize * 64, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    d.Add(piece);
    wire::WriteResult r = w->Write(piece);
    if (!r.ok()) return base::Fail(*r.err);
  }
  return base::HexEncode(d.Sum());
}

}  // namespace quenlor::gitsync
