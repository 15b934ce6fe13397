#include "agent/internal/term/status_scanner.h"

namespace quenlor::term {
namespace {
constexpr char kBel = 0x07;
constexpr char kEsc = 0x1B;
}  // namespace

void BellScanner::EndString() {
  state_ = State::kGround;
  if (osc_ && on_osc_) on_osc_(std::string_view(payload_.data(), payload_len_));
  osc_ = false;
  payload_len_ = 0;
}

bool BellScanner::Scan(std::string_view p) {
  bool bell = false;
  const char* s = p.data();
  const size_t n = p.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    switch (state_) {
      case State::kGround: {
        // Most output is plain text: jump to the next byte that matters.
        while (i < n && s[i] != kBel && s[i] != kEsc) ++i;
        if (i == n) break;
        if (s[i] == kBel) {
          bell = true;
        } else {
          state_ = State::kEscape;
        }
        break;
      }
      case State::kEscape:
        if (c == kBel) {
          bell = true;
          state_ = State::kGround;
        } else if (c == kEsc) {
          // stays after ESC
        } else if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') {
          state_ = State::kString;
          osc_ = c == ']';
          length_ = 0;
          payload_len_ = 0;
        } else {
          state_ = State::kGround;
        }
        break;
      case State::kString:
        if (c == kBel) {
          EndString();
        } else if (c == kEsc) {
          state_ = State::kStringEscape;
        } else {
          if (osc_ && payload_len_ < kMaxPayload) payload_[payload_len_++] = c;
          if (++length_ > kMaxString) {
            state_ = State::kGround;
            osc_ = false;
            payload_len_ = 0;
          }
        }
        break;
      case State::kStringEscape:
        if (c == '\\') {
          EndString();
        } else {
          state_ = State::kString;
        }
        break;
    }
  }
  return bell;
}

}  // namespace quenlor::term
