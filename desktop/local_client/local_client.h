// Package local_client: the page's link to the running agent over the
// agent's local client socket. This header holds the frames, read whole
// (header included) so that they can be handed on unchanged; the hello that
// proves the desktop to the agent; the client token and the socket under the
// configuration folder. The wire layout is the header-only one the agent and
// its command line share. The link itself is Local (local.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::desktop::local_client {

/// Error kind of a stream that ended inside a frame ("early eof").
inline constexpr std::string_view kEarlyEof = "early_eof";
/// Error kind of a length field outside 5..16 MiB ("bad frame length N").
inline constexpr std::string_view kBadFrameLength = "bad_frame_length";

/// The frame kinds the desktop itself writes or checks.
inline constexpr uint8_t kHello = 0;
inline constexpr uint8_t kWelcome = 1;
/// Bytes before a frame's payload.
inline constexpr size_t kHeaderSize = 9;

/// The socket of the agent's local clients in the configuration folder.
std::string SocketPath(const std::string& config_dir);

/// The client token the agent keeps in "client-token", without surrounding
/// Unicode white space. Fails when the file is missing, unreadable or not
/// UTF-8. Read anew on every call.
base::Result<std::string> ReadClientToken(const std::string& config_dir);

/// The hello payload: {"client":"desktop-v2","token":"<token>"}, compact.
std::string HelloPayload(std::string_view token);

/// A whole frame: length (payload + 5), kind, channel id, payload.
std::string EncodeFrame(uint8_t kind, uint32_t channel, std::string_view payload);

/// Connects once to the socket (no retry, no waiting for a busy listener)
/// and checks that its owner is this user. A blocking descriptor, or the
/// system's text of the failure.
base::Result<int> Dial(const std::string& sock_path);

/// Writes all of bytes; the system's text of a failure ("broken pipe").
base::Status WriteAll(int fd, std::string_view bytes);

/// Reads frames from a stream, each as its complete bytes (length + 4).
/// Small frames come many per read through a staging buffer; the rest of a
/// large payload is read straight into its frame. Not thread-safe.
class FrameReader {
 public:
  explicit FrameReader(int fd);

  /// The next frame. Fails with kEarlyEof when the stream ends before a
  /// frame is complete (at its first byte too), kBadFrameLength for a length
  /// outside the range, or the system's text of a read error.
  base::Result<std::string> Next();

 private:
  base::Status Fill(char* dst, size_t n);

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t off_ = 0, len_ = 0;
};

}  // namespace quenlor::desktop::local_client
