#include "pkg/base/waiter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace quenlor::base {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Fd r, w;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    r = Fd(p[0]);
    w = Fd(p[1]);
  }
};

TEST(Waiter, TellsWhatEndedTheWait) {
  struct Case {
    const char* name;
    bool write_second;  // the second pipe has a byte to read
    bool raise;         // the stop was raised before the wait
    Waiter::Deadline deadline;
    Wake want;
  };
  const auto passed = Waiter::Clock::now() - 1ms;
  const Case cases[] = {
      {"a descriptor is ready", true, false, std::nullopt, Wake::kReady},
      {"ready before a deadline that has passed", true, false, passed, Wake::kReady},
      {"the deadline passes", false, false, Waiter::Clock::now() + 20ms, Wake::kTimedOut},
      {"the stop wins over a ready descriptor", true, true, std::nullopt, Wake::kStopped},
      {"raised before any wait", false, true, std::nullopt, Wake::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop stop;
    Waiter w(stop);
    Pipe a, b;
    if (c.write_second) {
      ASSERT_EQ(::write(b.w.get(), "x", 1), 1);
    }
    if (c.raise) stop.Raise();
    pollfd fds[] = {{a.r.get(), POLLIN, 0}, {-1, POLLIN, 0}, {b.r.get(), POLLIN, 0}};
    EXPECT_EQ(w.Wait(fds, c.deadline), c.want);
    if (c.want == Wake::kReady) {
      EXPECT_EQ(fds[0].revents, 0);
      EXPECT_EQ(fds[2].revents, POLLIN);
    }
    if (c.want == Wake::kTimedOut) {
      EXPECT_GE(Waiter::Clock::now(), *c.deadline);
    }
    EXPECT_EQ(w.Stopped(), c.raise);
  }
}

TEST(Waiter, StopRaisedDuringTheWaitEndsEveryWaiter) {
  Stop stop;
  Waiter w(stop);
  Pipe idle;
  Wake got[2] = {Wake::kReady, Wake::kReady};
  // Two threads on one waiter, neither with a deadline.
  std::thread a([&] { got[0] = w.Wait(idle.r.get(), POLLIN); });
  std::thread b([&] { got[1] = w.Sleep(std::nullopt) ? Wake::kStopped : Wake::kReady; });
  stop.Raise();
  a.join();
  b.join();
  EXPECT_EQ(got[0], Wake::kStopped);
  EXPECT_EQ(got[1], Wake::kStopped);
}

TEST(Waiter, WithoutStopWaitsOnDescriptorsAndDeadlineOnly) {
  Waiter w;
  Pipe p;
  EXPECT_EQ(w.stop_fd(), -1);
  EXPECT_FALSE(w.Sleep(Waiter::Clock::now() + 5ms));
  ASSERT_EQ(::write(p.w.get(), "x", 1), 1);
  EXPECT_EQ(w.Wait(p.r.get(), POLLIN), Wake::kReady);
}

void NoOp(int) {}

TEST(Waiter, SignalsDoNotEndTheWait) {
  struct sigaction sa {}, old{};
  sa.sa_handler = NoOp;  // no SA_RESTART: poll gives EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  Stop stop;
  Waiter w(stop);
  Pipe p;
  std::atomic<bool> started{false};
  Wake got = Wake::kFailed;
  std::thread t([&] {
    started = true;
    got = w.Wait(p.r.get(), POLLIN);
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 20; ++i) ::pthread_kill(t.native_handle(), SIGUSR1);
  ASSERT_EQ(::write(p.w.get(), "x", 1), 1);
  t.join();
  EXPECT_EQ(got, Wake::kReady);
  ::sigaction(SIGUSR1, &old, nullptr);
}

// A raise that runs while its waiter goes must not write to the descriptor
// number, which the next open reuses.
TEST(Waiter, RaiseDuringDestructionNeverWritesAReusedDescriptor) {
  for (int i = 0; i < 200; ++i) {
    Stop stop;
    std::optional<Waiter> w(std::in_place, stop);
    std::thread raiser([&] { stop.Raise(); });
    w.reset();
    Pipe reused;
    raiser.join();
    char c;
    ASSERT_EQ(::read(reused.r.get(), &c, 1), -1) << "round " << i;
    ASSERT_EQ(errno, EAGAIN);
  }
}

TEST(Waiter, MoveKeepsWatchingTheStop) {
  Stop stop;
  Waiter a(stop);
  Waiter b = std::move(a);
  Waiter c;
  c = std::move(b);
  stop.Raise();
  EXPECT_TRUE(c.Sleep(std::nullopt));
}

TEST(SendAll, WaitsForRoomUntilTheStop) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  const std::string data(4 << 20, 'x');  // more than the socket holds
  Stop stop;
  Waiter w(stop);
  std::string got;
  std::thread reader([&] {
    Waiter rw;
    char buf[65536];
    while (got.size() < data.size() && rw.Wait(b.get(), POLLIN) == Wake::kReady) {
      ssize_t n = ::read(b.get(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n == 0) break;
    }
  });
  EXPECT_EQ(SendAll(a.get(), data, w), Wake::kReady);
  reader.join();
  EXPECT_EQ(got, data);

  // Nobody reads now: the send waits until the stop or the deadline.
  std::thread raiser([&] { stop.Raise(); });
  EXPECT_EQ(SendAll(a.get(), data, w), Wake::kStopped);
  raiser.join();
  EXPECT_EQ(SendAll(a.get(), data, Waiter(), Waiter::Clock::now() + 10ms), Wake::kTimedOut);
  b.Close();
  EXPECT_EQ(SendAll(a.get(), "y", Waiter()), Wake::kFailed);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace quenlor::base
