#include "pkg/wire/writer.h"

#include <algorithm>

namespace quenlor::wire {

base::Error ErrWriterClosed() { return base::Error("wire: writer closed").WithKind(std::string(kWriterClosedKind)); }

Writer::Writer(std::shared_ptr<Channel> ch, uint64_t low, uint64_t high)
    : ch_(std::move(ch)), st_(std::make_shared<State>()), high_(high) {
  // The channel keeps this callback for its lifetime, so it holds only the
  // shared flags, never the writer or the channel.
  ch_->OnBufferedAmountLow(low, [st = st_] {
    {
      std::lock_guard lock(st->mu);
      st->low = true;
    }
    st->cond.notify_all();
  });
}

std::shared_ptr<Writer> NewWriterWatermarks(std::shared_ptr<Channel> ch, uint64_t low, uint64_t high) {
  return std::make_shared<Writer>(std::move(ch), low, high);
}

base::Status Writer::waitBelowHighWater() {
  // The buffered amount is tested before the flag: a closed writer still
  // sends while the channel has room, and fails only where it would wait.
  std::unique_lock lock(st_->mu);
  for (;;) {
    if (ch_->BufferedAmount() < high_) return base::Ok();
    if (st_->closed) return base::Fail(ErrWriterClosed());
    st_->low = false;
    st_->cond.wait(lock, [this] { return st_->low || st_->closed; });
  }
}

WriteResult Writer::Write(std::string_view p) {
  // The chunks that the test before each would let through even if every
  // chunk ahead of it were still buffered go to the channel together.
  constexpr size_t kRun = 32;
  std::string_view run[kRun];
  WriteResult r;
  while (!p.empty()) {
    if (auto w = waitBelowHighWater(); !w) {
      r.err = std::move(w.error());
      return r;
    }
    const uint64_t buffered = ch_->BufferedAmount();
    size_t count = 0;
    for (size_t off = 0; count < kRun && off < p.size() && (count == 0 || buffered + off < high_); ++count) {
      run[count] = p.substr(off, std::min(p.size() - off, kChunkSize));
      off += run[count].size();
    }
    size_t sent = 0;
    auto s = ch_->SendMany(std::span<const std::string_view>(run, count), &sent);
    for (size_t i = 0; i < sent; ++i) {
      r.n += run[i].size();
      p.remove_prefix(run[i].size());
    }
    if (!s) {
      r.err = std::move(s.error());
      return r;
    }
  }
  return r;
}

std::optional<WriteResult> Writer::WriteFrom(int fd, size_t max) {
  if (auto w = waitBelowHighWater(); !w) return WriteResult{0, std::move(w.error())};
  // As for Write: no more than the chunks that the test before each would
  // let through with every one ahead of it still buffered.
  const uint64_t buffered = ch_->BufferedAmount();
  const uint64_t below = high_ > buffered ? high_ - buffered : 0;
  const uint64_t allowed = std::max<uint64_t>(kChunkSize, (below + kChunkSize - 1) / kChunkSize * kChunkSize);
  auto r = ch_->SendFrom(fd, static_cast<size_t>(std::min<uint64_t>(max, allowed)));
  if (!r) return std::nullopt;
  if (!*r) return WriteResult{0, std::move(r->error())};
  return WriteResult{**r, std::nullopt};
}

void Writer::Close() {
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
  }
  st_->cond.notify_all();
}

}  // namespace quenlor::wire
