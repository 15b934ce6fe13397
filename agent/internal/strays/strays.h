// Package strays finds the programs that chats left running after their
// process tree lost its anchor (the topmost process of the chat was handed
// to the system's reaper), labels them for the user, closes those of chats
// idle for 12 hours and those that hold a chat workspace being removed, and
// shuts down simulators that chats booted and left. It sees the computer
// only through Host; System reads /proc and signals through pidfds, so a
// reused process id is never hit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::strays {

/// One process of the user.
struct Proc {
  int PID = 0, PPID = 0, PGID = 0;
  std::chrono::milliseconds Age{0};
  std::string Exe;   ///< its executable's path
  std::string Args;  ///< its command line as one string
  std::string Chat;  ///< the chat it was started for (QUENLOR_EXEC_SESSION); empty when none
  uint64_t Start = 0;  ///< the kernel's start time, which tells a reused id apart
  /// The executable's base name in lower case (after ".app/Contents/MacOS/" when present).
  std::string Name() const;
};

struct Leftover {
  Proc proc;
  std::string Label;
};

/// One TCP socket.
struct Conn {
  int PID = 0;
  std::string Name;  ///< the owning program's name
  std::string Local, Remote;  ///< "address:port"
  bool Established = false;   ///< false: listening
};

struct Sim {
  std::string UDID, Name;
  std::chrono::milliseconds Age{0};  ///< 0: unknown
};

struct Closed {
  std::string What, Chat, Err;
};

/// The computer as the sweeper sees it.
class Host {
 public:
  virtual ~Host() = default;
  virtual base::Result<std::vector<Proc>> Procs() = 0;
  /// The sockets, and whether they could be listed.
  virtual std::pair<std::vector<Conn>, bool> Conns() = 0;
  /// Which of the processes hold something open (or their working folder) at or below the folder.
  virtual std::set<int> Holding(const std::vector<Proc>& procs, const std::string& folder) = 0;
  virtual std::vector<Sim> BootedSims() = 0;
  virtual bool SimulatorAppOpen() = 0;
  virtual base::Status ShutdownSim(const std::string& udid) = 0;
  /// Ends the processes: the terminate signal, up to grace for them to go,
  /// then the kill signal to those left. A process whose id now names
  /// another process is left alone.
  virtual void Stop(const std::vector<Proc>& procs, std::chrono::milliseconds grace) = 0;
};

/// This computer's host: /proc for processes, sockets and open files, pidfds for signals.
class System : public Host {
 public:
  explicit System(std::string procRoot = "/proc") : root_(std::move(procRoot)) {}
  base::Result<std::vector<Proc>> Procs() override;
  std::pair<std::vector<Conn>, bool> Conns() override;
  std::set<int> Holding(const std::vector<Proc>& procs, const std::string& folder) override;
  std::vector<Sim> BootedSims() override { return {}; }
  bool SimulatorAppOpen() override { return false; }
  base::Status ShutdownSim(const std::string&) override { return base::Ok(); }
  void Stop(const std::vector<Proc>& procs, std::chrono::milliseconds grace) override;

 private:
  std::string root_;
};

/// The label of a leftover for the user.
std::string Label(const Proc& p);

class Sweeper {
 public:
  struct Deps {
    std::shared_ptr<Host> host;  ///< absent: nothing is found
    std::string statePath;       ///< leftovers.json; empty: kept in memory
    int agentPID = 0;
    /// Process ids and groups of running background jobs: never touched.
    std::function<std::set<int64_t>()> bgGroups;
    /// Device ids of the simulators and emulators the emulator manager started.
    std::function<std::set<std::string>()> emulatorIDs;
    std::optional<base::Logger> log;
    std::function<std::chrono::system_clock::time_point()> now;
    std::chrono::milliseconds grace = std::chrono::seconds(8);
    std::chrono::milliseconds first = std::chrono::minutes(5), every = std::chrono::minutes(15);
  };
  explicit Sweeper(Deps d) : d_(std::move(d)) {}

  /// The timer loop: a sweep after `first`, then `every` after each sweep ended.
  void Run(const base::Stop& ctx);
  std::vector<Closed> Sweep(const base::Stop& ctx);
  /// Every leftover, by process id.
  std::vector<Leftover> Leftovers();
  /// Sub-folder of each folder -> the labels of the leftovers holding something in it.
  std::map<std::string, std::vector<std::string>> LabelsIn(const std::vector<std::string>& folders);
  /// Closes the leftovers holding something in the folder; their labels.
  std::vector<std::string> CloseIn(const std::string& folder);

 private:
  struct State {
    int64_t started = 0;
    std::map<std::string, int64_t> lastLive;
    struct Owner {
      std::string chat;
      int64_t seen = 0;
    };
    std::map<std::string, Owner> sims;
  };
  struct View {
    std::map<int, Proc> procs;
    std::map<int, std::vector<int>> kids;
    std::set<std::string> liveChat;
    std::map<int, std::string> roots;
  };
  std::optional<View> look();
  /// The leftovers of each orphaned tree, by its root.
  std::map<int, std::vector<Leftover>> leftovers(const View& v);
  State load();
  void save(const State& st);
  base::Logger log() const;
  int64_t nowMs() const;

  Deps d_;
  std::mutex mu_;
};

}  // namespace quenlor::strays
