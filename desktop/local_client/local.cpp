#include "desktop/local_client/local.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent/internal/peer/local/localsock.h"
#include "desktop/local_client/local_client.h"
#include "pkg/base/error.h"
#include "pkg/base/platform.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::local_client {


/// One connection, shared by its reader and its write side; closed when both
/// have let it go.
struct Local::Link {
  explicit Link(int f) : fd(f) {}
  ~Link() { ::close(fd); }
  /// Wakes a blocked read or write; the descriptor stays valid.
  void Shutdown() { ::shutdown(fd, SHUT_RDWR); }
  const int fd;
};

/// Bytes handed to the page and not yet confirmed delivered.
struct Local::Flow {
  std::mutex mu;
  std::condition_variable cv;
  size_t unconfirmed = 0;
  bool stopped = false;
};

struct Local::Reader {
  std::shared_ptr<Link> link;
  std::shared_ptr<Flow> flow;
  std::thread thread;
};

namespace {

// Hands the agent's frames to the page until the link ends.
void ReadFrames(const std::shared_ptr<Local::Flow>& flow, FrameReader& reader, dispatch::Channel& on_frame,
                dispatch::Channel& on_close, const std::function<void(std::function<void()>)>& after_delivery,
                size_t limit) {
  for (;;) {
    auto frame = reader.Next();
    {
      std::unique_lock lk(flow->mu);
      if (!frame) {
        if (!flow->stopped) on_close.Send(nlohmann::json(frame.error().message()));
        return;
      }
      // A page that falls behind holds up the reading of the socket.
      flow->cv.wait(lk, [&] { return flow->stopped || flow->unconfirmed < limit; });
      if (flow->stopped) return;
      flow->unconfirmed += frame->size();
    }
    const size_t n = frame->size();
    on_frame(std::move(*frame));
    auto confirm = [flow, n] {
      std::lock_guard lk(flow->mu);
      flow->unconfirmed -= n;
      flow->cv.notify_all();
    };
    if (after_delivery) {
      after_delivery(std::move(confirm));
    } else {
      confirm();
    }
  }
}

// link keeps the socket open while the reader reads it.
void ReadLoop([[maybe_unused]] std::shared_ptr<Local::Link> link, std::shared_ptr<Local::Flow> flow,
              FrameReader reader, dispatch::Channel on_frame, dispatch::Channel on_close,
              std::function<void(std::function<void()>)> after_delivery, size_t limit,
              std::function<void(const std::source_location&)> on_exception) {
  base::SetThreadName("local.reader");
  try {
    ReadFrames(flow, reader, on_frame, on_close, after_delivery, limit);
  } catch (...) {
    try {
      if (on_exception) on_exception(std::source_location::current());
      const std::string why = base::CurrentExceptionText("the link to the agent failed");
      std::lock_guard lk(flow->mu);
      if (!flow->stopped) on_close.Send(nlohmann::json(why));
    } catch (...) {
    }
  }
}

}  // namespace

Local::Local(Deps deps) : deps_(std::move(deps)) {}

Local::~Local() { Close(); }

void Local::Close() {
  std::unique_ptr<Reader> reader;
  std::shared_ptr<Link> current;
  {
    std::lock_guard lk(mu_);
    reader = std::move(reader_);
    current = std::move(current_);
  }
  if (reader) {
    {
      std::lock_guard lk(reader->flow->mu);
      reader->flow->stopped = true;
      reader->flow->cv.notify_all();
    }
    reader->link->Shutdown();
    if (reader->thread.get_id() == std::this_thread::get_id()) {
      reader->thread.detach();
    } else if (reader->thread.joinable()) {
      reader->thread.join();
    }
  }
  // A write blocked on an agent that does not read ends now, so the lock
  // below is not held up.
  if (current) current->Shutdown();
  std::shared_ptr<Link> writer;
  {
    std::lock_guard lk(write_mu_);
    writer = std::move(writer_);
  }
  if (writer) writer->Shutdown();
}

base::Result<std::string> Local::Connect(dispatch::Channel on_frame, dispatch::Channel on_close) {
  std::lock_guard serial(connect_mu_);
  Close();

  const std::string dir = deps_.config_dir ? deps_.config_dir() : std::string();
  auto token = ReadClientToken(dir);
  if (!token) return base::Fail("The agent isn't set up on this computer yet.");

  auto fd = Dial(SocketPath(dir));
  if (!fd) return base::Fail("Can't reach the agent: " + fd.error().message());
  auto link = std::make_shared<Link>(*fd);

  // What the handshake reads past the welcome stays in this reader, which
  // the reader thread goes on with.
  FrameReader first(link->fd);
  auto handshake = [&]() -> base::Result<std::string> {
    if (auto s = WriteAll(link->fd, EncodeFrame(kHello, 0, HelloPayload(*token))); !s) {
      return base::Fail(s.error());
    }
    peer::SetLocalReadTimeout(link->fd, deps_.welcome_wait);
    auto frame = first.Next();
    if (!frame) {
      if (frame.error().Is(kEarlyEof)) return base::Fail("the agent rejected the client token");
      return base::Fail(frame.error());
    }
    if (static_cast<uint8_t>((*frame)[4]) != kWelcome) return base::Fail("unexpected reply to hello");
    peer::SetLocalReadTimeout(link->fd, std::chrono::milliseconds(0));
    return base::RepairUTF8(std::string_view(*frame).substr(kHeaderSize));
  };
  auto welcome = handshake();
  if (!welcome) return base::Fail("Agent handshake failed: " + welcome.error().message());

  {
    std::lock_guard lk(write_mu_);
    writer_ = link;
  }
  auto reader = std::make_unique<Reader>();
  reader->link = link;
  reader->flow = std::make_shared<Flow>();
  reader->thread = std::thread(ReadLoop, link, reader->flow, std::move(first), std::move(on_frame), std::move(on_close),
                               deps_.after_delivery, deps_.max_unconfirmed, deps_.on_exception);
  {
    std::lock_guard lk(mu_);
    reader_ = std::move(reader);
    current_ = link;
  }
  return welcome;
}

base::Status Local::Send(const dispatch::Body& body) {
  const auto* raw = std::get_if<dispatch::RawBytes>(&body);
  if (!raw) return base::Fail("local_send takes raw bytes");
  const size_t n = raw->bytes.size();
  {
    std::lock_guard lk(mu_);
    if (waiting_ > 0 && waiting_ + n > deps_.max_waiting_send) {
      return base::Fail("too much is waiting to be sent to the agent");
    }
    waiting_ += n;
  }
  base::Status st;
  {
    std::lock_guard lk(write_mu_);
    if (!writer_) {
      st = base::Fail("not connected");
    } else {
      st = WriteAll(writer_->fd, raw->bytes);
    }
  }
  std::lock_guard lk(mu_);
  waiting_ -= n;
  return st;
}

}  // namespace quenlor::desktop::local_client
