#include "agent/internal/exec/frame_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quenlor::exec {
namespace {

char* MapBlock() {
  void* p = ::mmap(nullptr, FrameBuffer::kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void UnmapBlock(char* p) { ::munmap(p, FrameBuffer::kBlock); }

}  // namespace

FrameBuffer::~FrameBuffer() { Release(); }

void FrameBuffer::Release() {
  for (char* b : blocks_) UnmapBlock(b);
  blocks_.clear();
}

std::string FrameBuffer::Frame(size_t i) const {
  const uint64_t from = starts_[i], to = At(i + 1);
  std::string out;
  out.reserve(static_cast<size_t>(to - from));
  for (uint64_t p = from; p < to;) {
    const size_t off = static_cast<size_t>(p % kBlock);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(to - p, kBlock - off));
    out.append(blocks_[static_cast<size_t>((p - base_) / kBlock)] + off, n);
    p += n;
  }
  return out;
}

void FrameBuffer::Append(std::string_view frame) {
  uint64_t p = end_;
  for (size_t done = 0; done < frame.size();) {
    const size_t j = static_cast<size_t>((p - base_) / kBlock);
    if (j == blocks_.size()) blocks_.push_back(MapBlock());
    const size_t off = static_cast<size_t>(p % kBlock);
    const size_t n = std::min(frame.size() - done, kBlock - off);
    std::memcpy(blocks_[j] + off, frame.data() + done, n);
    done += n;
    p += n;
  }
  starts_.push_back(end_);
  end_ = p;
}

void FrameBuffer::DropFront() {
  starts_.pop_front();
  if (starts_.empty()) {
    // Nothing left: the next frame starts a fresh block.
    Release();
    base_ = end_ = 0;
    return;
  }
  while (!blocks_.empty() && base_ + kBlock <= starts_.front()) {
    UnmapBlock(blocks_.front());
    blocks_.pop_front();
    base_ += kBlock;
  }
}

size_t FrameBuffer::HeldAfter(size_t drop, size_t add) const {
  const size_t frames = starts_.size() - drop + (add > 0 ? 1 : 0);
  if (frames == 0) return 0;
  // A block is mapped whole but takes memory only where it was written: from
  // its start (a dropped frame's pages stay until the block goes) to the
  // page of the last byte. Dropping every frame starts the next in a fresh
  // block.
  const uint64_t front = drop < starts_.size() ? starts_[drop] / kBlock * kBlock : 0;
  const uint64_t end = (drop < starts_.size() ? end_ : 0) + add;
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return static_cast<size_t>((end - front + page - 1) / page * page) + frames * sizeof(uint64_t);
}

}  // namespace quenlor::exec
