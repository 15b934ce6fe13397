// A client of the running agent's local socket that speaks its frames
// itself; shared by the tests that drive the agent program over that socket.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/peer/local/localsock.h"
#include "agent/internal/peer/local/localwire.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::cmd {

/// Requests go as one data frame each (whatever its size) on a "ctl"
/// channel; channels that the agent opens are acknowledged and their bytes
/// kept by label.
class FrameClient {
 public:
  /// Says hello as the named client with the token of the agent's config
  /// folder and opens "ctl". With skipEarlier, an answer to an earlier
  /// request is passed over; without, it ends the call with nullopt.
  FrameClient(const std::string& dir, const std::string& name, bool skipEarlier = false) : skipEarlier_(skipEarlier) {
    using namespace std::chrono_literals;
    auto token = base::ReadFile(base::JoinPath(dir, "client-token"));
    if (!token) return;
    int err = 0;
    fd_ = peer::DialLocal(base::JoinPath(dir, "client.sock"), 10s, &err);
    if (fd_ < 0) return;
    peer::SetLocalReadTimeout(fd_, 30s);
    reader_ = std::make_unique<peer::LocalFrameReader>(fd_, peer::kLocalMaxLength);
    std::string hello = "{\"client\":\"" + name + "\",\"token\":\"" + std::string(base::TrimSpace(*token)) + "\"}";
    if (peer::WriteLocalFrame(fd_, peer::kLocalHello, 0, hello) != 0) return;
    peer::LocalFrame f;
    if (!next(&f) || f.kind != peer::kLocalWelcome) return;
    if (peer::WriteLocalFrame(fd_, peer::kLocalOpen, kCtl, "ctl") != 0) return;
    while (next(&f)) {
      if (f.kind == peer::kLocalOpen && f.id == kCtl) {
        ready_ = true;
        return;
      }
    }
  }
  ~FrameClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;
  bool ready() const { return ready_; }

  /// Sends the request and reads until its answer; nullopt when the
  /// connection ended or went quiet for 30 s.
  std::optional<v1::CtlResponse> Call(v1::CtlRequest req) {
    req.set_req_id(++lastId_);
    if (peer::WriteLocalFrame(fd_, peer::kLocalData, kCtl, req.SerializeAsString()) != 0) return std::nullopt;
    peer::LocalFrame f;
    while (next(&f)) {
      if (f.kind == peer::kLocalData && f.id == kCtl) {
        v1::CtlResponse r;
        if (!r.ParseFromString(f.payload)) return std::nullopt;
        if (r.req_id() == lastId_) return r;
        if (skipEarlier_) continue;
        return std::nullopt;
      }
      take(f);
    }
    return std::nullopt;
  }
  /// Sends the request without waiting for its answer; its request id, 0
  /// when it could not be written.
  uint64_t Send(v1::CtlRequest req) {
    req.set_req_id(++lastId_);
    return peer::WriteLocalFrame(fd_, peer::kLocalData, kCtl, req.SerializeAsString()) == 0 ? lastId_ : 0;
  }
  /// The next answer on "ctl", whichever request it answers; nullopt when
  /// the connection ended or went quiet for 30 s.
  std::optional<v1::CtlResponse> NextAnswer() {
    peer::LocalFrame f;
    while (next(&f)) {
      if (f.kind == peer::kLocalData && f.id == kCtl) {
        v1::CtlResponse r;
        if (!r.ParseFromString(f.payload)) return std::nullopt;
        return r;
      }
      take(f);
    }
    return std::nullopt;
  }
  /// Sends all the requests at once, then reads until each is answered;
  /// the answers in the requests' order, nullopt for one still unanswered
  /// when the connection ended or went quiet for 30 s.
  std::vector<std::optional<v1::CtlResponse>> CallAll(std::vector<v1::CtlRequest> reqs) {
    std::map<uint64_t, size_t> waiting;
    std::vector<std::optional<v1::CtlResponse>> out(reqs.size());
    for (size_t i = 0; i < reqs.size(); i++) {
      reqs[i].set_req_id(++lastId_);
      if (peer::WriteLocalFrame(fd_, peer::kLocalData, kCtl, reqs[i].SerializeAsString()) != 0) return out;
      waiting[lastId_] = i;
    }
    peer::LocalFrame f;
    while (!waiting.empty() && next(&f)) {
      if (f.kind != peer::kLocalData || f.id != kCtl) {
        take(f);
        continue;
      }
      v1::CtlResponse r;
      if (!r.ParseFromString(f.payload)) return out;
      auto it = waiting.find(r.req_id());
      if (it == waiting.end()) continue;
      out[it->second] = std::move(r);
      waiting.erase(it);
    }
    return out;
  }
  /// The bytes of the agent's channel with the label, once it has closed;
  /// nullopt when it never opened or never closed.
  std::optional<std::string> Stream(const std::string& label) {
    for (;;) {
      auto it = byLabel_.find(label);
      if (it != byLabel_.end() && closed_.contains(it->second)) return streams_[it->second];
      peer::LocalFrame f;
      if (!next(&f)) return std::nullopt;
      take(f);
    }
  }
  /// Data frames of the channel with the label so far.
  int Frames(const std::string& label) { return frames_[byLabel_[label]]; }
  /// The sizes of those frames, in order.
  std::vector<size_t> FrameSizes(const std::string& label) {
    auto it = byLabel_.find(label);
    return it == byLabel_.end() ? std::vector<size_t>{} : sizes_[it->second];
  }
  /// Reads until the bytes of the channel with the label hold text; false
  /// when the channel closed without it or the connection ended or went quiet.
  bool ReadUntil(const std::string& label, std::string_view text) {
    for (;;) {
      auto it = byLabel_.find(label);
      if (it != byLabel_.end()) {
        if (streams_[it->second].find(text) != std::string::npos) return true;
        if (closed_.contains(it->second)) return false;
      }
      peer::LocalFrame f;
      if (!next(&f)) return false;
      take(f);
    }
  }
  /// Closes the agent's channel with the label from this side.
  bool CloseChannel(const std::string& label) {
    auto it = byLabel_.find(label);
    return it != byLabel_.end() && peer::WriteLocalFrame(fd_, peer::kLocalClose, it->second, {}) == 0;
  }

 private:
  static constexpr uint32_t kCtl = 1;

  bool next(peer::LocalFrame* f) {
    int err = 0;
    return reader_ && reader_->Next(f, &err) == peer::LocalFrameReader::Status::kFrame;
  }
  void take(peer::LocalFrame& f) {
    switch (f.kind) {
      case peer::kLocalOpen:
        byLabel_[f.payload] = f.id;
        (void)peer::WriteLocalFrame(fd_, peer::kLocalOpen, f.id, {});
        break;
      case peer::kLocalData:
        streams_[f.id] += f.payload;
        frames_[f.id]++;
        sizes_[f.id].push_back(f.payload.size());
        break;
      case peer::kLocalClose:
        closed_[f.id] = true;
        break;
      default:
        break;
    }
  }

  bool skipEarlier_;
  int fd_ = -1;
  bool ready_ = false;
  uint64_t lastId_ = 0;
  std::unique_ptr<peer::LocalFrameReader> reader_;
  std::map<std::string, uint32_t> byLabel_;
  std::map<uint32_t, std::string> streams_;
  std::map<uint32_t, int> frames_;
  std::map<uint32_t, std::vector<size_t>> sizes_;
  std::map<uint32_t, bool> closed_;
};

}  // namespace quenlor::cmd
