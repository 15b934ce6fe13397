// The hidden metro command: the Run button's task scripts keep a phone
// app's dev server between Runs through it. It reaches only the kept-server
// files, the process table and a loopback socket.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <climits>
#include <cstdint>
#include <iostream>
#include <memory>
#include <thread>

#include "agent/cmd/quenlor/app.h"
#include "agent/cmd/quenlor/devcmds.h"
#include "agent/internal/warmmetro/warmmetro.h"
#include "pkg/base/format.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;

base::Result<std::string> currentDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return base::Fail(base::ErrnoError(errno).Wrap("read the current folder"));
  return std::string(buf);
}

void printLine(std::string_view line) {
  std::cout << line << '\n' << std::flush;
}

bool writeOut(std::string_view data) {
  std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
  std::cout.flush();
  return static_cast<bool>(std::cout);
}

struct MetroFlags {
  int port = 19001;
  std::string platform;
};

CLI::App* metroSub(CLI::App* metro, const char* name, const char* help, const std::shared_ptr<MetroFlags>& f) {
  CLI::App* sub = metro->add_subcommand(name, help);
  sub->add_option("--port", f->port, "the dev server's port")->capture_default_str();
  sub->add_option("--platform", f->platform, "the phone's platform (ios | android)");
  return sub;
}

}  // namespace

void addMetroCommand(CLI::App& root) {
  CLI::App* metro =
      root.add_subcommand("metro", "Keep a phone app's dev server running between Runs (used by the Run button)");
  metro->group("");
  metro->require_subcommand(1);

  {
    auto f = std::make_shared<MetroFlags>();
    auto wait = std::make_shared<std::string>();
    CLI::App* sub = metroSub(metro, "check", "Tell whether the kept dev server can be reused", f);
    sub->add_option("--wait", *wait, "wait this long for a Metro that is still starting");
    SetRun(sub, [f, wait]() -> base::Status {
      auto dir = currentDir();
      if (!dir) return base::Fail(dir.error());
      std::chrono::nanoseconds limit{0};
      if (!wait->empty()) {
        auto d = base::ParseDuration(*wait);
        if (!d) return base::Fail(d.error().Wrap("--wait"));
        limit = *d;
      }
      const auto since = std::chrono::steady_clock::now();
      auto st = warmmetro::Check(f->port, *dir);
      while (st == warmmetro::Status::kStarting && std::chrono::steady_clock::now() - since < limit) {
        if (G().stop.WaitFor(500ms)) break;
        st = warmmetro::Check(f->port, *dir);
      }
      if (st == warmmetro::Status::kReuse) warmmetro::RecordPlatform(f->port, f->platform);
      printLine(warmmetro::String(st));
      if (int code = warmmetro::ExitCode(st); code != 0) return base::Fail(exitCode(code));
      return base::Ok();
    });
  }
  {
    auto f = std::make_shared<MetroFlags>();
    CLI::App* sub = metroSub(metro, "follow", "Show the kept dev server's log as it grows", f);
    SetRun(sub, [f]() -> base::Status {
      auto st = warmmetro::Running(f->port);
      if (!st) return base::Fail("the dev server isn't running");
      auto r = warmmetro::Follow(G().stop, f->port, st->pid, 4096, writeOut);
      if (!r && r.error().Is("canceled")) return base::Ok();
      return base::Fail(exitCode(1));
    });
  }
  {
    struct StartFlags {
      bool detach = false, release = false;
      int fd = 9;
      int64_t owner = 0;
      std::vector<std::string> command;
    };
    auto f = std::make_shared<MetroFlags>();
    auto s = std::make_shared<StartFlags>();
    CLI::App* sub = metroSub(metro, "start", "Start the dev server and keep it for the next Run", f);
    sub->add_flag("--detach", s->detach, "start it and return (an early start before Run)");
    sub->add_flag("--release", s->release, "free the start script's lock (--fd, or --owner) once Metro answers");
    sub->add_option("--fd", s->fd, "the start script's open lock file")->capture_default_str();
    sub->add_option("--owner", s->owner, "the process that took the lock (lock --owner; Windows)")
        ->capture_default_str();
    sub->add_option("command", s->command, "the dev server's command line, after --")->required();
    SetRun(sub, [f, s]() -> base::Status {
      auto dir = currentDir();
      if (!dir) return base::Fail(dir.error());
      auto started = warmmetro::Start(f->port, *dir, f->platform, s->command);
      if (!started) return base::Fail(started.error());
      // The server runs either way; without its record the next Run starts another.
      if (!started->recorded) std::cerr << "quenlor: " << started->recorded.error().message() << std::endl;
      if (s->detach) {
        printLine(std::to_string(started->process.pid()));
        return base::Ok();
      }
      auto proc = std::make_shared<base::Process>(std::move(started->process));
      auto code = std::make_shared<std::atomic<int>>(0);
      auto ended = std::make_shared<std::atomic<bool>>(false);
      base::Stop done = G().stop.Child();
      // The waiter may outlive this function when a signal ends the command:
      // it holds everything it touches.
      std::thread([proc, code, ended, done] {
        auto st = proc->Wait();
        *code = !st ? 1 : st->code;
        *ended = true;
        done.Raise();
      }).detach();
      base::Stop side = G().stop.Child();
      // The follower copies the log to its end once the server has ended.
      std::thread follower([side, ended, port = f->port] {
        (void)warmmetro::FollowUntil(side, port, [ended] { return ended->load(); }, -1, writeOut);
      });
      std::thread releaser;
      if (s->release) {
        releaser = std::thread([side, port = f->port, owner = s->owner, d = *dir] {
          while (!side.Raised()) {
            if (warmmetro::Check(port, d) == warmmetro::Status::kReuse) {
              if (owner > 0) warmmetro::UnlockOwner(port, owner);
              return;
            }
            if (side.WaitFor(500ms)) return;
          }
        });
      }
      done.Wait();
      if (!*ended) side.Raise();  // a signal: the follower stops where it is
      follower.join();
      side.Raise();
      if (releaser.joinable()) releaser.join();
      if (!*ended) return base::Ok();  // a signal: the dev server stays for the next Run
      if (*code != 0) return base::Fail(exitCode(*code));
      return base::Ok();
    });
  }
  {
    auto f = std::make_shared<MetroFlags>();
    auto fd = std::make_shared<int>(9);
    auto nowait = std::make_shared<bool>(false);
    auto owner = std::make_shared<int64_t>(0);
    CLI::App* sub = metroSub(metro, "lock", "Take the dev server's start lock", f);
    sub->add_option("--fd", *fd, "the start script's open lock file")->capture_default_str();
    sub->add_flag("--nowait", *nowait, "fail at once when another start script holds it");
    sub->add_option("--owner", *owner,
                    "lock for this process (the start script's shell) instead of on --fd (Windows)")
        ->capture_default_str();
    SetRun(sub, [f, nowait, owner]() -> base::Status {
      if (*owner <= 0) return base::Fail("no descriptor locks on Windows: use --owner");
      auto st = warmmetro::LockOwner(f->port, *owner, !*nowait, G().stop);
      if (!st && st.error().Is(warmmetro::kLocked)) return base::Fail(exitCode(1));
      return st;
    });
  }
  {
    auto f = std::make_shared<MetroFlags>();
    auto owner = std::make_shared<int64_t>(0);
    CLI::App* sub = metroSub(metro, "unlock", "Free the dev server's start lock", f);
    sub->add_option("--owner", *owner, "the process that took it (lock --owner)")->capture_default_str();
    SetRun(sub, [f, owner]() -> base::Status {
      warmmetro::UnlockOwner(f->port, *owner);
      return base::Ok();
    });
  }
}

}  // namespace quenlor::cmd
