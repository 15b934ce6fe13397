// The wire format of the local client socket, shared by the agent's server
// and the command line's client: frames of a 9-byte header (length, kind,
// channel id, big-endian) and a payload, an incremental frame parser that
// never touches a socket, and the name of the Windows pipe derived from the
// socket path. Header-only and built on the standard library alone, so that
// the fuzz target and the client can use it without linking the peer layer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace quenlor::peer {

/// The frame kinds. Any other value is carried through the parser and
/// ignored by both ends.
enum LocalFrameKind : uint8_t {
  kLocalHello = 0,
  kLocalWelcome = 1,
  kLocalOpen = 2,  ///< an open, or the acknowledgement of one (empty payload)
  kLocalData = 3,
  kLocalClose = 4,
};

/// Bytes of a frame header: the length field, the kind and the channel id.
inline constexpr size_t kLocalHeaderSize = 9;
/// The length field counts the bytes after it: kind, id and payload.
inline constexpr uint32_t kLocalMinLength = 5;
inline constexpr uint32_t kLocalMaxLength = 16u << 20;
inline constexpr size_t kLocalMaxPayload = kLocalMaxLength - kLocalMinLength;
/// The send buffer of a local socket while one stream has it (the system
/// doubles it, within its own limit). The system's default holds a dozen
/// frames, so that a stream to a side that reads as fast as it comes would
/// stall each time the buffer filled: the sender waiting for room, the
/// reader for bytes.
inline constexpr int kLocalStreamSendBuffer = 1 << 20;
/// The largest length the agent accepts before the hello has been checked:
/// a hello is a small JSON object, so an unauthenticated peer never makes the
/// agent set aside more than this.
inline constexpr uint32_t kLocalMaxHelloLength = kLocalMinLength + (64u << 10);

struct LocalFrame {
  uint8_t kind = 0;
  uint32_t id = 0;
  std::string payload;
  /// Bytes at the start of the payload that were moved straight off the
  /// stream (see LocalFrameReader::SetTaker); payload holds the rest.
  size_t taken = 0;
};

/// Writes the header of a frame with a payload of payload_size bytes, which
/// must be at most kLocalMaxPayload.
inline void PutLocalHeader(char out[kLocalHeaderSize], uint8_t kind, uint32_t id, size_t payload_size) {
  uint32_t len = static_cast<uint32_t>(payload_size) + kLocalMinLength;
  out[0] = static_cast<char>(len >> 24);
  out[1] = static_cast<char>(len >> 16);
  out[2] = static_cast<char>(len >> 8);
  out[3] = static_cast<char>(len);
  out[4] = static_cast<char>(kind);
  out[5] = static_cast<char>(id >> 24);
  out[6] = static_cast<char>(id >> 16);
  out[7] = static_cast<char>(id >> 8);
  out[8] = static_cast<char>(id);
}

/// A whole frame as one string (tests and small frames).
inline std::string EncodeLocalFrame(uint8_t kind, uint32_t id, std::string_view payload) {
  std::string out(kLocalHeaderSize + payload.size(), '\0');
  PutLocalHeader(out.data(), kind, id, payload.size());
  if (!payload.empty()) std::memcpy(out.data() + kLocalHeaderSize, payload.data(), payload.size());
  return out;
}

/// Splits a byte stream into frames. Bytes come in either by Feed (copied
/// from a buffer) or, while a payload is being filled, straight into
/// PayloadSpace() followed by Commit, so that large payloads are read once
/// into their final place. Either call stops at the end of a frame; the
/// frame is then taken with Take before more bytes go in. A length outside
/// kLocalMinLength..max_length leaves the parser failed for good.
/// Not thread-safe; one parser per stream.
class LocalFrameParser {
 public:
  enum class Result { kNeedMore, kFrame, kBadLength };

  explicit LocalFrameParser(uint32_t max_length = kLocalMaxLength) : max_(max_length) {}

  /// The largest length accepted for frames whose header is not complete yet.
  void SetMaxLength(uint32_t max_length) { max_ = max_length; }

  /// Takes bytes from data up to the end of the current frame; *used is set
  /// to the number taken.
  Result Feed(std::string_view data, size_t* used) {
    *used = 0;
    if (state_ == State::kBad) return Result::kBadLength;
    if (state_ == State::kDone) return Result::kFrame;
    while (!data.empty()) {
      if (state_ == State::kHeader) {
        size_t n = std::min(data.size(), kLocalHeaderSize - have_);
        std::memcpy(header_ + have_, data.data(), n);
        have_ += n;
        *used += n;
        data.remove_prefix(n);
        if (have_ < kLocalHeaderSize) return Result::kNeedMore;
        if (Result r = StartPayload(); r != Result::kNeedMore) return r;
        continue;
      }
      size_t n = std::min(data.size(), frame_.payload.size() - have_);
      std::memcpy(frame_.payload.data() + have_, data.data(), n);
      *used += n;
      data.remove_prefix(n);
      if (Result r = Commit(n); r != Result::kNeedMore) return r;
    }
    return Result::kNeedMore;
  }

  /// The unfilled rest of the current payload; empty while a header is read.
  std::span<char> PayloadSpace() {
    if (state_ != State::kPayload) return {};
    return {frame_.payload.data() + have_, frame_.payload.size() - have_};
  }

  /// Records that n bytes were written to the front of PayloadSpace().
  Result Commit(size_t n) {
    if (state_ != State::kPayload) return state_ == State::kBad ? Result::kBadLength : Result::kNeedMore;
    have_ += n;
    if (have_ < frame_.payload.size()) return Result::kNeedMore;
    state_ = State::kDone;
    return Result::kFrame;
  }

  /// Records that the next n bytes of the payload were moved off the stream
  /// by someone else, while none came in here: the payload is what follows
  /// them. It may be called again for the bytes after those.
  Result Skip(size_t n) {
    if (state_ != State::kPayload || have_ != 0) return Commit(0);
    n = std::min(n, frame_.payload.size());
    frame_.payload.resize(frame_.payload.size() - n);
    frame_.taken += n;
    return Commit(0);
  }

  /// The kind and channel id of the frame whose payload is being read.
  uint8_t kind() const { return frame_.kind; }
  uint32_t id() const { return frame_.id; }
  /// True while a payload is read and none of its bytes came in here (some
  /// may have been skipped).
  bool payload_unread() const { return state_ == State::kPayload && have_ == 0; }
  /// The bytes of the current payload skipped so far.
  size_t skipped() const { return frame_.taken; }
  /// The length of the current payload, skipped bytes included; 0 while a
  /// header is read.
  size_t payload_size() const { return state_ == State::kPayload ? frame_.payload.size() + frame_.taken : 0; }

  /// Gives the parser a spent payload whose room the next payload may use,
  /// so that a reader handling frames in place allocates nothing per frame.
  /// Ignored unless between frames; large buffers are let go instead.
  void Reuse(std::string&& spent) {
    if (state_ != State::kHeader || have_ != 0 || spent.capacity() > kReuseMax) return;
    spent.clear();
    frame_.payload = std::move(spent);
  }

  /// The finished frame; the parser then waits for the next header.
  LocalFrame Take() {
    LocalFrame f = std::move(frame_);
    frame_ = LocalFrame{};
    state_ = State::kHeader;
    have_ = 0;
    return f;
  }

  /// The length field of the frame that failed the parser.
  uint32_t bad_length() const { return bad_length_; }
  bool failed() const { return state_ == State::kBad; }
  /// True between frames (no byte of the next one seen yet).
  bool at_boundary() const { return state_ == State::kHeader && have_ == 0; }

 private:
  enum class State { kHeader, kPayload, kDone, kBad };
  static constexpr size_t kReuseMax = 1u << 20;

  Result StartPayload() {
    auto b = [this](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(header_[i])); };
    uint32_t len = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    if (len < kLocalMinLength || len > max_) {
      state_ = State::kBad;
      bad_length_ = len;
      return Result::kBadLength;
    }
    frame_.kind = static_cast<uint8_t>(header_[4]);
    frame_.id = b(5) << 24 | b(6) << 16 | b(7) << 8 | b(8);
    // Sized at once but not filled: the pages of a large payload are only
    // touched as its bytes arrive, so a frame that merely announces a large
    // length costs little. Before the hello the limit keeps this small.
    size_t want = len - kLocalMinLength;
    // A reused buffer far larger than this payload would go on with it to
    // whoever keeps the payload.
    if (frame_.payload.capacity() > 2 * want + 256) frame_.payload = std::string();
#if defined(__cpp_lib_string_resize_and_overwrite)
    // The size is given back explicitly: g++ 12's library passes the grown
    // capacity, not the requested size, to the callback.
    frame_.payload.resize_and_overwrite(want, [want](char*, size_t) { return want; });
#else
    frame_.payload.resize(want);
#endif
    have_ = 0;
    state_ = State::kPayload;
    return Commit(0);
  }

  uint32_t max_;
  State state_ = State::kHeader;
  char header_[kLocalHeaderSize] = {};
  size_t have_ = 0;  // bytes of the header, or of the payload, received
  LocalFrame frame_;
  uint32_t bad_length_ = 0;
};

/// The 32-bit FNV-1a hash of the bytes.
inline uint32_t Fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

/// The name of the Windows pipe that stands for the socket path:
/// "\\.\pipe\quenlor-client-" and the FNV-1a hash of the path's bytes in
/// eight lower-case hexadecimal digits. The desktop application derives the
/// same name from the same path.
inline std::string LocalPipeName(std::string_view sock_path) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(Fnv1a32(sock_path)));
  return std::string("\\\\.\\pipe\\quenlor-client-") + hex;
}

}  // namespace quenlor::peer
