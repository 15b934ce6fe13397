#include "agent/internal/herdr/reaper.h"

#include <poll.h>

#include <chrono>
#include <string>
#include <system_error>

#include "pkg/base/platform.h"
#include "pkg/base/waiter.h"

namespace quenlor::herdr {

namespace {

constexpr std::chrono::seconds kEndServer{2};

} // namespace

ServerReaper::~ServerReaper() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (!task_.joinable())
      return;
    t = std::move(task_);
  }
  stop_.Raise();
  t.join();
}

base::Status ServerReaper::Add(base::Process p) {
  std::string why;
  {
    std::lock_guard lock(mu_);
    try {
      if (!task_.joinable())
        task_ = std::thread([this] {
          base::SetThreadName("herdr-reaper");
          run();
        });
      procs_.push_back(std::move(p));
      kick_.Raise();
      return base::Ok();
    } catch (const std::system_error &e) {
      why = e.what();
    }
  }
  (void)p.Terminate(kEndServer);
  return base::Fail("couldn't start herdr: nothing could wait for it (" + why +
                    ")");
}

void ServerReaper::run() {
  base::Waiter stopWait(stop_);
  for (;;) {
    std::vector<pollfd> fds;
    bool blind = false; // a child without a pidfd: look again now and then
    base::Stop kick;
    {
      std::lock_guard lock(mu_);
      std::erase_if(procs_,
                    [](base::Process &p) { return p.TryWait().has_value(); });
      kick_ = base::Stop();
      kick = kick_;
      for (auto &p : procs_) {
        if (p.pidfd() >= 0) {
          fds.push_back({p.pidfd(), POLLIN, 0});
        } else {
          blind = true;
        }
      }
    }
    base::Waiter kickWait(kick);
    fds.push_back({kickWait.stop_fd(), POLLIN, 0});
    auto deadline = blind ? base::Waiter::Deadline(base::Waiter::Clock::now() +
                                                   std::chrono::seconds(1))
                          : base::Waiter::Deadline();
    if (stopWait.Wait(fds, deadline) == base::Wake::kStopped)
      return;
  }
}

} // namespace quenlor::herdr
