// Package installtool: the assistants' "install" tool. An assistant lists
// the phones and emulators this computer can put the project's app on,
// starts a build onto a phone or an emulator (a task script in a terminal
// the user can watch), follows it as a job, sets up the emulator tools and
// adds virtual phones and system images. Every answer is a JSON object whose
// texts tell the assistant what to tell the user or what to call next.
//
// It sees the phones, the emulators and the terminals through three small
// interfaces; the daemon hands it adapters over the real managers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/devices/devices.h"
#include "agent/internal/emulator/emulator.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/stop.h"
#include "pkg/base/threads.h"
#include "quenlor/v1/terminal.pb.h"

namespace quenlor::term {
class Manager;
}
namespace quenlor::tasks {
class Tasks;  // the task scripts (agent/internal/tasks/tasks.h)
}

namespace quenlor::installtool {

/// The connected phones.
class Devices {
 public:
  virtual ~Devices() = default;
  /// The phones in the order found, and the Apple team ids found.
  virtual devices::Listing List() = 0;
};

/// The emulators of this computer.
class Emulators {
 public:
  virtual ~Emulators() = default;
  virtual std::vector<emulator::Status> List() = 0;
  virtual std::vector<emulator::Avd> ListAvds() = 0;
  virtual std::vector<emulator::OsVersion> ListOs() = 0;
  /// The one add of an image or a virtual phone that was started.
  virtual emulator::OsProgress OsProgress() = 0;
  /// Starts an add in the background; does nothing while one is under way.
  virtual void DownloadOs(std::string_view platform, std::string_view id) = 0;
  /// Blocks until the emulator runs or its start failed.
  virtual base::Result<emulator::Status> Start(std::string_view name, std::string_view device) = 0;
};

/// The terminal manager's task terminals.
/// A terminal's output as last read.
struct TermOutput {
  std::string bytes;     ///< the scrollback
  bool running = false;  ///< the terminal's process still runs
};

class Terminals {
 public:
  virtual ~Terminals() = default;
  virtual base::Result<std::string> CreateTask(const v1::TerminalCreate& req) = 0;
  /// An error when the terminal is gone (ended ones are kept for a while).
  virtual base::Result<TermOutput> Output(const std::string& id) = 0;
  virtual base::Status Kill(const std::string& id) = 0;
};

/// The interfaces over the agent's own managers.
std::shared_ptr<Devices> OverDevices(std::shared_ptr<devices::Manager> m);
std::shared_ptr<Emulators> OverEmulators(std::shared_ptr<emulator::Manager> m);
std::shared_ptr<Terminals> OverTerminals(std::shared_ptr<term::Manager> m);

/// One call's arguments; other keys of the JSON object are ignored.
struct Args {
  std::string action;         ///< empty means "list"
  std::string device;         ///< a phone id or an emulator device id
  std::string platform;       ///< "android" or "ios"
  bool clean = false;         ///< a clean build (phones)
  std::optional<bool> build;  ///< "emulator": absent or true builds, false only opens it
  std::string job;            ///< a job id for "status"
  int64_t wait_seconds = 0;   ///< how long "status" and "add" may wait
};
/// The call's JSON object; an error names the member that could not be read.
base::Result<Args> DecodeArgs(std::string_view json);

/// The output without its terminal escape sequences: control sequences,
/// operating-system commands (ended by BEL or ESC \), character-set
/// selections and ESC =, ESC >, ESC c, ESC 7, ESC 8.
std::string StripEscapes(std::string_view out);
/// The last `lines` lines of a build log as a terminal shows them: escape
/// sequences and done markers removed, lines rewritten by carriage returns
/// in their last state, blank lines skipped, long lines cut at 300 bytes.
std::string Tail(std::string_view out, int lines);
/// Whether the output shows that the app was launched on the emulator.
bool Launched(std::string_view out);
/// The explanation of a failed build for a known cause in the output
/// (escape sequences already removed), or none.
std::optional<std::string> TroubleFor(std::string_view out);

struct Job;

class Tool {
 public:
  struct Deps {
    std::shared_ptr<installtool::Devices> Devices;      ///< absent: the devices feature is off
    std::shared_ptr<installtool::Emulators> Emulators;  ///< absent: the emulator feature is off
    std::shared_ptr<Terminals> Term;                    ///< absent: no builds can start
    /// The agent's task scripts, whose build and install tasks the jobs run;
    /// absent: no builds can start.
    std::shared_ptr<const tasks::Tasks> Tasks;
    std::string DeviceID;                               ///< this computer's id, for links; empty: no links
    /// The project kind of a folder; appdetect::Detect when absent.
    std::function<appdetect::Info(const std::string& dir)> Detect;
    /// Emulator set-up operations ("android_setup_status", ...); absent: none.
    std::function<base::Result<std::string>(std::string_view op)> Setup;
    /// Poll interval of job watching and of adding; zero means 2 s and 1 s.
    std::chrono::milliseconds Poll{0};
  };
  explicit Tool(Deps deps);
  /// Ends the watchers (the jobs stay as they were) and waits for them.
  ~Tool();
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  /// The answer's JSON text (sorted members, <, > and & escaped), or the
  /// error sentence for the assistant. ctx is the request's time limit.
  base::Result<std::string> Run(const base::Stop& ctx, const std::string& cwd, const Args& args);

 private:
  using Object = nlohmann::json;
  base::Result<Object> list(const std::string& cwd);
  base::Result<Object> phone(const std::string& cwd, const Args& a);
  base::Result<Object> emulatorAction(const std::string& cwd, const Args& a);
  base::Result<Object> status(const base::Stop& ctx, const Args& a);
  base::Result<Object> add(const base::Stop& ctx, const Args& a);
  base::Result<Object> setup(const Args& a);

  // Emulator set-up and adding (setup.cpp).
  struct SetupStatus;
  base::Result<SetupStatus> setupStatus(std::string_view platform);
  void listSetup(Object& out, const std::vector<emulator::Status>& emulators);
  Object canAdd(bool android, bool ios);
  std::optional<Object> adding();

  // Jobs (jobs.cpp).
  base::Result<std::string> startTask(const std::string& dir, const std::string& task, const Object& opts);
  std::shared_ptr<Job> addJob(std::shared_ptr<Job> j);
  void watch(std::shared_ptr<Job> j);
  std::shared_ptr<Job> runningFor(std::string_view kind, std::string_view key);
  void stopOpenApps();
  Object jobsOut();
  std::string link(const emulator::Status& e, std::string_view job, std::string_view device) const;
  appdetect::Info detect(const std::string& dir) const;
  std::chrono::milliseconds jobPoll() const;
  std::chrono::milliseconds addPoll() const;

  const Deps d_;
  std::mutex mu_;  // guards jobs_
  std::vector<std::shared_ptr<Job>> jobs_;
  base::Stop stop_;  // raised when the tool goes: the watchers return
  base::ThreadSet tasks_;
};

}  // namespace quenlor::installtool
