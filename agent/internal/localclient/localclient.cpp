#include "agent/internal/localclient/localclient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/internal/peer/local/localsock.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"

namespace quenlor::localclient {

using namespace std::chrono_literals;
using peer::LocalFrame;
using peer::LocalFrameReader;

namespace {

constexpr auto kDialWait = 2s;
constexpr auto kWelcomeWait = 5s;

base::Error ErrNotAccepted() {
  return base::Error("Quenlor on this computer didn't accept the connection (is it up to date?)");
}

/// A signal fired once, with whether the awaited thing happened.
struct OneShot {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool ok = false;

  void Fire(bool success) {
    std::lock_guard lk(mu);
    if (fired) return;
    fired = true;
    ok = success;
    cv.notify_all();
  }
  /// nullopt on time-out, else whether it succeeded.
  std::optional<bool> WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, d, [&] { return fired; })) return std::nullopt;
    return ok;
  }
};

}  // namespace

base::Error ErrNotRunning() {
  return base::Error("Quenlor isn't running on this computer").WithKind(std::string(kNotRunning));
}

/// The shared state of one connection: what the caller's threads, the reader
/// and the answer task all reach.
struct Core : Feeder, std::enable_shared_from_this<Core> {
  int fd = -1;
  std::unique_ptr<LocalFrameReader> reader;

  std::mutex wmu;  // every frame is written under it

  std::mutex mu;  // guards the fields below
  std::map<uint32_t, std::shared_ptr<Channel>> chans;
  std::map<uint32_t, std::shared_ptr<OneShot>> acks;
  uint32_t next_id = 1;
  bool closed = false;
  bool ctl_ended = false;
  uint64_t req_id = 0;
  std::map<uint64_t, std::shared_ptr<Queue<v1::CtlResponse>>> waiters;

  Queue<std::shared_ptr<Channel>> opened{Client::kOpenedCapacity};
  std::shared_ptr<Channel> ctl;  // set under mu once opened
  std::thread read_task;

  // The reading of the connection. One thread at a time holds it: the
  // reader task, or a Call waiting for its answer that found it free, which
  // then reads for itself (and for everyone) and spares the hand-over from
  // the reader task to the caller. Nobody holds it while waiting for the
  // stream without a limit: the reader task waits for bytes with it given
  // back.
  std::mutex rmu;  // guards the two flags
  std::condition_variable rcv;
  bool reading = false;
  bool reader_parked = false;  // the reader task waits on rcv to read
  int calls_parked = 0;        // Calls wait on rcv for the reading or their answer
  // Calls waiting for their answer: a channel's receiver leaves the reading
  // to them, as their answers are what somebody waits on now.
  std::atomic<int> calls{0};
  // Wakes the reader task from its wait for bytes when a Call leaves whole
  // frames in the reader.
  int wake_fd = -1;
  // Wakes a caller reading for itself when its queue was closed.
  int intr_fd = -1;
  // Owned by whoever holds the reading:
  LocalFrame frame;
  // Channels given messages whose callers have not been woken yet: while
  // whole frames wait in the reader, a caller is woken once for all of them.
  std::vector<std::shared_ptr<Channel>> unwoken;
  // A channel whose caller let too much pile up: the reader task waits for
  // room in it before it reads on.
  std::shared_ptr<Channel> behind;
  // How the stream ended, when a Call reading for itself saw it end.
  std::optional<LocalFrameReader::Status> ended;

  ~Core() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (intr_fd >= 0) ::close(intr_fd);
  }

  /// 0 or the errno of the failed write.
  int Write(uint8_t kind, uint32_t id, std::string_view payload) {
    if (payload.size() > peer::kLocalMaxPayload) return EMSGSIZE;
    std::lock_guard lk(wmu);
    return peer::WriteLocalFrame(fd, kind, id, payload);
  }

  /// Data frames of at most Channel::kSendChunk bytes each; 0 or the errno.
  int WriteData(uint32_t id, std::string_view bytes) {
    std::lock_guard lk(wmu);
    return peer::WriteLocalDataFrames(fd, id, bytes, Channel::kSendChunk);
  }

  void ReadLoop();
  /// Reads and handles the frames that come without waiting for the
  /// stream, until then (kAgain), until the stream ends (its status) or,
  /// for a caller (task false), until done() holds with no whole frame left
  /// in the reader (kFrame) or a channel is too far behind (kAgain, behind
  /// set). Called by the holder of the reading.
  LocalFrameReader::Status ReadAvailable(bool task, const std::function<bool()>& done);
  /// Handles one frame; a caller's reading never waits for a channel.
  void HandleFrame(LocalFrame& f, bool task);
  void WakeUnwoken();
  /// Takes the reading when nobody holds it.
  bool TakeReading();
  void GiveReading();
  /// A caller's reading for itself (a Call waiting for its answer, a
  /// channel's receiver for its next message) until ready() holds, the
  /// deadline passes or someone else has to read on; see Feeder.
  bool Feed(const std::function<bool()>& ready, Deadline deadline) override {
    return FeedFor(ready, deadline, false) == Fed::kRead;
  }
  /// kRead: read until ready() held or the deadline passed; kBusy: someone
  /// else holds the reading (or, for a channel's receiver, a Call wants it);
  /// kStop: the stream ended or waits for a channel far behind.
  enum class Fed { kRead, kBusy, kStop };
  Fed FeedFor(const std::function<bool()>& ready, Deadline deadline, bool call);
  /// A Call's wait for its answer: it reads for itself once the reading is
  /// free, asking a channel's receiver that holds it to give it up.
  void CallRead(const std::function<bool()>& answered, std::chrono::steady_clock::time_point deadline);
  /// Wakes the Calls waiting on rcv, after an answer came or the calls ended.
  void WakeCalls() {
    { std::lock_guard lk(rmu); }
    rcv.notify_all();
  }
  void Interrupt() override { (void)::eventfd_write(intr_fd, 1); }
  void Shutdown();
  /// Hands a message of "ctl" to the Call waiting for it.
  void Answer(std::string_view msg);
  /// Fails every waiting Call and all later ones (ErrNotRunning).
  void EndCalls();
};

void Core::WakeUnwoken() {
  for (auto& ch : unwoken) ch->Msgs.Wake();
  unwoken.clear();
}

void Core::HandleFrame(LocalFrame& f, bool task) {
  std::shared_ptr<Channel> ctl_chan;
  switch (f.kind) {
    case peer::kLocalOpen:
      if (f.id % 2 == 1) {
        std::shared_ptr<OneShot> ack;
        {
          std::lock_guard lk(mu);
          if (auto it = acks.find(f.id); it != acks.end()) {
            ack = std::move(it->second);
            acks.erase(it);
          }
        }
        if (ack) ack->Fire(true);
      } else {
        std::shared_ptr<Channel> ch;
        {
          std::lock_guard lk(mu);
          if (closed || chans.contains(f.id)) break;
          ch = std::make_shared<Channel>(shared_from_this(), f.id, std::move(f.payload));
          chans.emplace(f.id, ch);
        }
        Write(peer::kLocalOpen, f.id, {});
        if (!opened.TryPush(ch)) {
          ch->Close();
          ch->Msgs.Close();
        }
      }
      break;
    case peer::kLocalData: {
      std::shared_ptr<Channel> ch;
      {
        std::lock_guard lk(mu);
        if (auto it = chans.find(f.id); it != chans.end()) ch = it->second;
        ctl_chan = ctl;
      }
      if (!ch) break;
      if (ch == ctl_chan) {
        Answer(f.payload);
        break;
      }
      // Never waits for one channel's caller, unless that caller has let a
      // great deal pile up.
      const size_t weight = f.payload.size() + sizeof(std::string);
      const bool later = reader->FrameBuffered();
      bool over = false;
      if (task)
        ch->Msgs.PushOver(std::move(f.payload), weight, Channel::kMsgsBehind, !later);
      else if (ch->Msgs.PushOverNoWait(std::move(f.payload), weight, Channel::kMsgsBehind, !later, &over) && over)
        behind = ch;
      if (later && (unwoken.empty() || unwoken.back() != ch)) unwoken.push_back(ch);
      break;
    }
    case peer::kLocalClose: {
      std::shared_ptr<Channel> ch;
      {
        std::lock_guard lk(mu);
        if (auto it = chans.find(f.id); it != chans.end()) {
          ch = std::move(it->second);
          chans.erase(it);
        }
        ctl_chan = ctl;
      }
      if (!ch) break;
      ch->Msgs.Close();
      if (ch == ctl_chan) EndCalls();
      break;
    }
    default:
      break;  // hello, welcome and unknown kinds mean nothing here
  }
}

LocalFrameReader::Status Core::ReadAvailable(bool task, const std::function<bool()>& done) {
  using Status = LocalFrameReader::Status;
  if (ended) return *ended;
  for (;;) {
    if (behind) {
      if (!task) return Status::kAgain;
      behind->Msgs.WaitRoom(Channel::kMsgsBehind);
      behind.reset();
    }
    // A caller leaves once its answer is in, but not with whole frames
    // still in the reader: the reader task waits for the stream, not for
    // them.
    if (done && done() && !reader->FrameBuffered()) {
      WakeUnwoken();
      return Status::kFrame;
    }
    int err = 0;
    Status st = reader->Next(&frame, &err, false);
    if (st != Status::kFrame) {
      WakeUnwoken();
      return st;
    }
    HandleFrame(frame, task);
    if (!reader->FrameBuffered()) WakeUnwoken();
  }
}

bool Core::TakeReading() {
  std::lock_guard lk(rmu);
  if (reading) return false;
  reading = true;
  return true;
}

void Core::GiveReading() {
  bool wake = false;
  {
    std::lock_guard lk(rmu);
    reading = false;
    wake = reader_parked || calls_parked > 0;
  }
  if (wake) rcv.notify_all();
}

Core::Fed Core::FeedFor(const std::function<bool()>& ready, Deadline deadline, bool call) {
  using Status = LocalFrameReader::Status;
  if (!call && calls.load() > 0) return Fed::kBusy;
  if (!TakeReading()) return Fed::kBusy;  // someone reads already and hands the message over
  Fed fed = Fed::kRead;
  for (;;) {
    Status st = ReadAvailable(false, ready);
    if (st == Status::kFrame) break;
    if (behind) {
      fed = Fed::kStop;  // the reader task waits for room before anyone reads on
      break;
    }
    if (st != Status::kAgain) {
      // The stream is over: the reader task, woken by the shutdown, finds
      // the same end and shuts the client down.
      ended = st;
      ::shutdown(fd, SHUT_RDWR);
      fed = Fed::kStop;
      break;
    }
    if (!call && calls.load() > 0) {
      fed = Fed::kBusy;  // a Call takes over
      break;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
    pollfd p[2] = {{fd, POLLIN, 0}, {intr_fd, POLLIN, 0}};
    const base::Wake w = base::Waiter().Wait(p, deadline);
    if (w == base::Wake::kTimedOut) break;
    if (w == base::Wake::kReady && p[1].revents != 0) {
      eventfd_t v;
      (void)::eventfd_read(intr_fd, &v);
    }
  }
  const bool left_frames = reader->FrameBuffered();
  GiveReading();
  if (left_frames) (void)::eventfd_write(wake_fd, 1);
  return fed;
}

void Core::CallRead(const std::function<bool()>& answered, std::chrono::steady_clock::time_point deadline) {
  calls.fetch_add(1);
  while (FeedFor(answered, deadline, true) == Fed::kBusy) {
    Interrupt();  // a channel's receiver waiting for bytes with the reading gives it up
    std::unique_lock lk(rmu);
    ++calls_parked;
    bool free = rcv.wait_until(lk, deadline, [&] { return !reading || answered(); });
    --calls_parked;
    if (!free || answered()) break;
  }
  calls.fetch_sub(1);
}

void Core::ReadLoop() {
  using Status = LocalFrameReader::Status;
  for (;;) {
    {
      std::unique_lock lk(rmu);
      reader_parked = true;
      rcv.wait(lk, [&] { return !reading; });
      reader_parked = false;
      reading = true;
    }
    if (ReadAvailable(true, nullptr) != Status::kAgain) break;
    GiveReading();
    // Waits for bytes (or the end of the stream) with the reading given
    // back, so that a Call may read its answer itself meanwhile.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (base::Waiter().Wait(p) == base::Wake::kReady && p[1].revents != 0) {
      eventfd_t n;
      (void)::eventfd_read(wake_fd, &n);
    }
  }
  // The reading stays taken: nobody reads a finished stream.
  Shutdown();
}

void Core::Shutdown() {
  std::map<uint32_t, std::shared_ptr<Channel>> table;
  std::map<uint32_t, std::shared_ptr<OneShot>> pending;
  {
    std::lock_guard lk(mu);
    closed = true;
    table.swap(chans);
    pending.swap(acks);
  }
  ::shutdown(fd, SHUT_RDWR);
  for (auto& [id, ch] : table) ch->Msgs.Close();
  for (auto& [id, ack] : pending) ack->Fire(false);
  opened.Close();
  EndCalls();
}

void Core::Answer(std::string_view msg) {
  v1::CtlResponse resp;
  if (!resp.ParseFromArray(msg.data(), static_cast<int>(msg.size()))) return;  // skipped
  {
    std::lock_guard lk(mu);
    // A second answer for the same id finds the slot full and is dropped.
    if (auto it = waiters.find(resp.req_id()); it != waiters.end()) it->second->TryPush(std::move(resp));
  }
  WakeCalls();
}

void Core::EndCalls() {
  {
    std::lock_guard lk(mu);
    ctl_ended = true;
    for (auto& [id, q] : waiters) q->Close();
    waiters.clear();
  }
  WakeCalls();
}

Channel::Channel(std::shared_ptr<Core> core, uint32_t id, std::string label)
    : Label(std::move(label)), Msgs(kMsgsCapacity, core.get()), core_(std::move(core)), id_(id) {}

base::Status Channel::Send(std::string_view bytes) {
  // Many frames go in one system call; the connection is held for a
  // bounded run of them at a time, so that another channel's frame (a
  // control request) waits behind at most that much.
  constexpr size_t kRun = 32 * kSendChunk;
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kRun);
    if (int e = core_->WriteData(id_, bytes.substr(0, n)); e != 0) return base::Fail(base::ErrnoError(e));
    bytes.remove_prefix(n);
  }
  return base::Ok();
}

void Channel::Close() {
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->chans.find(id_);
    if (it == core_->chans.end() || it->second.get() != this) return;
    core_->chans.erase(it);
  }
  core_->Write(peer::kLocalClose, id_, {});
}

Client::Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Client::~Client() {
  Close();
  if (core_->read_task.joinable()) core_->read_task.join();
  // Channels point back at the core; let go of the ones the core still holds.
  {
    std::lock_guard lk(core_->mu);
    core_->ctl.reset();
  }
  while (core_->opened.RecvFor(0s)) {
  }
}

bool Client::closed() const {
  std::lock_guard lk(core_->mu);
  return core_->closed;
}

void Client::Close() {
  std::vector<std::shared_ptr<Channel>> chans;
  {
    std::lock_guard lk(core_->mu);
    for (auto& [id, ch] : core_->chans) chans.push_back(ch);
  }
  // Wakes the reader whether it waits for bytes or for room in a queue; it
  // then finishes the shutdown.
  ::shutdown(core_->fd, SHUT_RDWR);
  for (auto& ch : chans) ch->Msgs.Close();
}

base::Result<std::shared_ptr<Channel>> Client::Open(const std::string& label, std::chrono::milliseconds wait) {
  if (label.size() > peer::kLocalMaxPayload) return base::Fail("local frame too large");
  auto ack = std::make_shared<OneShot>();
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) return base::Fail(ErrNotRunning());
    uint32_t id = core_->next_id;
    core_->next_id += 2;
    ch = std::make_shared<Channel>(core_, id, label);
    core_->chans.emplace(id, ch);
    core_->acks.emplace(id, ack);
  }
  auto forget = [&] {
    std::lock_guard lk(core_->mu);
    core_->chans.erase(ch->id());
    core_->acks.erase(ch->id());
  };
  if (int e = core_->Write(peer::kLocalOpen, ch->id(), label); e != 0) {
    forget();
    return base::Fail(base::ErrnoError(e));
  }
  auto got = ack->WaitFor(wait);
  if (!got) {
    forget();
    return base::Fail(base::Errorf("timed out opening %s", label));
  }
  if (!*got) return base::Fail(ErrNotRunning());
  return ch;
}

base::Result<v1::CtlResponse> Client::Call(v1::CtlRequest req, std::chrono::milliseconds limit) {
  auto reply = std::make_shared<Queue<v1::CtlResponse>>(1);
  uint64_t id = 0;
  {
    std::lock_guard lk(core_->mu);
    if (core_->ctl_ended) return base::Fail(ErrNotRunning());
    id = ++core_->req_id;
    core_->waiters.emplace(id, reply);
  }
  struct Forget {
    Core* c;
    uint64_t id;
    ~Forget() {
      std::lock_guard lk(c->mu);
      c->waiters.erase(id);
    }
  } forget{core_.get(), id};

  req.set_req_id(id);
  std::string bytes;
  if (!req.SerializeToString(&bytes)) return base::Fail("encode control request: message cannot be encoded");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!core_->ctl->Send(bytes)) return base::Fail(ErrNotRunning());

  core_->CallRead([&r = *reply] { return r.size() > 0 || r.ended(); }, deadline);
  auto got = reply->RecvFor(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0)));
  if (!got) {
    if (reply->ended()) return base::Fail(ErrNotRunning());
    return base::Fail("Quenlor on this computer didn't answer in time");
  }
  if (got->has_error()) return base::Fail(got->error().message());
  return std::move(*got);
}

std::shared_ptr<Channel> Client::TakeOpened(std::chrono::milliseconds wait) {
  auto ch = core_->opened.RecvFor(wait);
  return ch ? *ch : nullptr;
}

base::Result<std::unique_ptr<Client>> Dial(const std::string& config_dir, const std::string& client_name) {
  auto token = base::ReadFile(base::JoinPath(config_dir, "client-token"), 64 << 10);
  if (!token) return base::Fail(ErrNotRunning());

  int err = 0;
  int fd = peer::DialLocal(base::JoinPath(config_dir, "client.sock"), kDialWait, &err);
  if (fd < 0) return base::Fail(ErrNotRunning());

  auto core = std::make_shared<Core>();
  core->fd = fd;
  core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->intr_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wake_fd < 0 || core->intr_fd < 0) return base::Fail(base::ErrnoError(errno));
  // The client reads whatever the agent streams to it: a larger buffer
  // takes many frames per read.
  core->reader = std::make_unique<LocalFrameReader>(fd, peer::kLocalMaxLength, 256 * 1024);
  // What the client streams to the agent (a forward's upload) has the send
  // buffer the agent gives a stream of its own.
  int send_buffer = peer::kLocalStreamSendBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);

  nlohmann::ordered_json hello;
  hello["client"] = client_name;
  hello["token"] = std::string(base::TrimSpace(*token));
  if (core->Write(peer::kLocalHello, 0, base::EncodeJSON(hello)) != 0) return base::Fail(ErrNotRunning());

  peer::SetLocalReadTimeout(fd, kWelcomeWait);
  LocalFrame welcome;
  if (core->reader->Next(&welcome, &err) != LocalFrameReader::Status::kFrame || welcome.kind != peer::kLocalWelcome)
    return base::Fail(ErrNotAccepted());
  peer::SetLocalReadTimeout(fd, 0ms);

  std::unique_ptr<Client> client(new Client(core));
  core->read_task = std::thread([c = core.get()] {
    base::SetThreadName("local.client");
    c->ReadLoop();
  });
  auto ctl = client->Open("ctl");
  if (!ctl) return base::Fail(ctl.error());  // the client's destructor closes the connection
  {
    std::lock_guard lk(core->mu);
    core->ctl = std::move(*ctl);
  }
  return client;
}

}  // namespace quenlor::localclient
