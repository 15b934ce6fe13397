// Finds bells and OSC strings in a terminal's output stream, keeping its
// place between pieces of output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace quenlor::term {

/// Scans output for BEL bytes that ring the bell (a BEL that ends an OSC,
/// DCS, SOS, PM or APC string does not) and hands the payload of every
/// complete OSC string to a callback. Not thread-safe: one per session, used
/// by its pump. Memory is fixed: payloads are cut to kMaxPayload bytes and
/// strings longer than kMaxString are dropped.
class BellScanner {
 public:
  /// Receives the payload of each complete OSC string (at most kMaxPayload
  /// bytes; valid only during the call).
  using OSCFunc = std::function<void(std::string_view payload)>;

  static constexpr size_t kMaxPayload = 512;
  static constexpr size_t kMaxString = 8192;

  explicit BellScanner(OSCFunc on_osc) : on_osc_(std::move(on_osc)) {}

  /// Scans the next piece of output; true when a bell rang in it. Payloads
  /// completed in the piece are delivered before it returns.
  bool Scan(std::string_view p);

 private:
  enum class State : uint8_t { kGround, kEscape, kString, kStringEscape };
  void EndString();

  OSCFunc on_osc_;
  State state_ = State::kGround;
  bool osc_ = false;
  size_t length_ = 0;
  size_t payload_len_ = 0;
  std::array<char, kMaxPayload> payload_{};
};

}  // namespace quenlor::term
