#include "desktop/local_client/local_client.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "agent/internal/peer/local/localsock.h"
#include "agent/internal/peer/local/localwire.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/unix_socket.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::local_client {

namespace {

constexpr size_t kStaging = 64 * 1024;
constexpr size_t kMaxTokenFile = 64 << 10;

/// s without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (!base::IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The start of the last character: at most four bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = base::DecodeRune(s.substr(start));
    if (n != s.size() - start || !base::IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

std::string SocketPath(const std::string& config_dir) { return base::JoinPath(config_dir, "client.sock"); }

base::Result<std::string> ReadClientToken(const std::string& config_dir) {
  auto text = base::ReadFile(base::JoinPath(config_dir, "client-token"), kMaxTokenFile);
  if (!text) return base::Fail(text.error());
  if (!base::ValidUTF8(*text)) return base::Fail("client-token is not UTF-8 text");
  return std::string(TrimUnicodeSpace(*text));
}

std::string HelloPayload(std::string_view token) {
  nlohmann::ordered_json hello;
  hello["client"] = "desktop-v2";
  hello["token"] = std::string(token);
  return base::EncodeJSON(hello);
}

std::string EncodeFrame(uint8_t kind, uint32_t channel, std::string_view payload) {
  return peer::EncodeLocalFrame(kind, channel, payload);
}

base::Result<int> Dial(const std::string& sock_path) {
  int err = 0;
  int fd = peer::DialLocal(sock_path, std::chrono::milliseconds(0), &err);
  if (fd < 0) return base::Fail(base::ErrnoError(err));
  // The socket sits in an owner-only folder; a listener of another user
  // there would be impersonating the agent.
  auto uid = base::PeerUid(fd);
  if (!uid || *uid != ::getuid()) {
    ::close(fd);
    return base::Fail("the socket is served by another user");
  }
  return fd;
}

base::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno));
    }
    if (n == 0) return base::Fail("the agent's socket took no bytes");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

FrameReader::FrameReader(int fd) : fd_(fd), buf_(new char[kStaging]) {}

base::Status FrameReader::Fill(char* dst, size_t n) {
  while (n > 0) {
    if (off_ < len_) {
      size_t k = std::min(n, len_ - off_);
      std::memcpy(dst, buf_.get() + off_, k);
      off_ += k;
      dst += k;
      n -= k;
      continue;
    }
    const bool direct = n >= kStaging;
    ssize_t got = direct ? ::recv(fd_, dst, n, 0) : ::recv(fd_, buf_.get(), kStaging, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno));
    }
    if (got == 0) return base::Fail(base::Error("early eof").WithKind(std::string(kEarlyEof)));
    if (direct) {
      dst += got;
      n -= static_cast<size_t>(got);
    } else {
      off_ = 0;
      len_ = static_cast<size_t>(got);
    }
  }
  return base::Ok();
}

base::Result<std::string> FrameReader::Next() {
  char head[4];
  if (auto s = Fill(head, sizeof head); !s) return base::Fail(s.error());
  auto b = [&head](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
  const uint32_t len = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  if (len < peer::kLocalMinLength || len > peer::kLocalMaxLength) {
    return base::Fail(base::Error(base::Format("bad frame length %d", len)).WithKind(std::string(kBadFrameLength)));
  }
  std::string frame(static_cast<size_t>(len) + 4, '\0');
  std::memcpy(frame.data(), head, sizeof head);
  if (auto s = Fill(frame.data() + 4, len); !s) return base::Fail(s.error());
  return frame;
}

}  // namespace quenlor::desktop::local_client
