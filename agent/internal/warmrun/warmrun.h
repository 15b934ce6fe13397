// Package warmrun starts a phone app's dev server early, when a phone comes
// to the app or a chat ends, so that it is warm when the user presses Run,
// and stops the kept server again once no phone has had the app open for a
// while, at shutdown, or when its project folder is released. It tracks,
// per phone client, whether the app is open and on which platform; runs
// the dev-server task in its warm mode through the task runner it is given;
// and reports a failed early build through its Report hook. Everything
// concerns the one port kPort and the kept-server files of warmmetro.
//
// It depends on warmmetro and appdetect only; the task runner, the focus
// of local clients and the failure report come in as functions.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::warmrun {

/// The phone app's dev-server port.
inline constexpr int kPort = 19001;

/// A phone client as the peer layer reports it.
struct Client {
  bool open = false;     ///< the app is open and in front on the phone
  std::string platform;  ///< "ios", "android" or empty
};

/// A phone client's identity (the peer layer uses its "events" channel).
using ClientKey = const void*;

/// Runs the "dev-server" task with the options (JSON) in the folder, its
/// output handed to out; the task's error.
using RunFunc = std::function<base::Status(std::string_view options, const std::string& folder,
                                           const std::function<void(std::string_view)>& out)>;
/// Whether a local client (the desktop's page) holds the focus.
using DesktopOpenFunc = std::function<bool()>;
/// An early start of the project failed: message and log tail for the phone.
using ReportFunc = std::function<void(const std::string& folder, const std::string& message, const std::string& log)>;

struct Options {
  RunFunc run;  ///< required
  base::Logger log;
  /// How long no client may have the app open before the reaper stops the server.
  std::chrono::steady_clock::duration idle_stop = std::chrono::seconds(60);
  /// The least time between the beginnings of two early starts of a project.
  std::chrono::steady_clock::duration min_gap = std::chrono::seconds(20);
  /// Between two reaper passes.
  std::chrono::steady_clock::duration reap_every = std::chrono::seconds(10);
  /// Optional clock (steady); the default is std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

/// The early starts and the reaper. Thread-safe: one mutex guards the
/// state; hooks, the task runner and the kept-server operations are called
/// outside it. Early starts run one at a time on tasks of their own.
class Manager {
 public:
  explicit Manager(Options o);
  /// Stops the reaper and cancels a start under way (the kept server stays);
  /// waits for both.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Sets the hooks (either may be empty).
  void SetHooks(DesktopOpenFunc desktop_open, ReportFunc report);

  /// Records the client; with kick, one that just turned open starts the
  /// last-run project (PhoneConnected).
  void SetClient(ClientKey key, Client c, bool kick);
  /// Forgets the client.
  void DropClient(ClientKey key);
  /// Early start of the last-run project (reason "connect").
  void PhoneConnected();
  /// Early start of the folder's base project (reason "chat").
  void ChatEnded(const std::string& folder);
  /// Early start of the project when the rules allow it; reason is
  /// "connect" or "chat".
  void Kick(const std::string& project, const std::string& reason);
  /// Starts the reaper once (not on a managed computer, nor with warm
  /// servers off).
  void StartReaper();
  /// One reaper pass.
  void ReapOnce();
  /// At daemon shutdown: stops the kept server unless warm servers are off
  /// or the computer is managed.
  void Shutdown();
  /// Stops the kept server when it serves the folder or one inside it.
  void StopIn(const std::string& folder);

 private:
  struct Decision {
    bool allowed = false;
    std::string platform;
  };
  std::chrono::steady_clock::time_point now() const;
  bool anyOpen();
  Decision earlyOn();
  void start(std::string project, std::string reason, std::string platform);
  void finish();
  /// Runs fn on a task of its own, named name.
  void spawn(std::string_view name, std::function<void()> fn);

  Options o_;
  base::Stop stop_;

  std::mutex mu_;
  std::map<ClientKey, Client> clients_;
  std::chrono::steady_clock::time_point last_open_;
  bool running_ = false;
  std::string queued_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_at_;
  bool reaping_ = false;
  DesktopOpenFunc desktop_open_;
  ReportFunc report_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;  // early starts and the reaper; joined once ended, and at the end
};

/// The project a folder belongs to: the main checkout of a git worktree
/// (read from its ".git" file), else the folder itself.
std::string BaseProject(const std::string& folder);

/// The failure message of an early start from its output and error; empty
/// when it did not fail.
std::string FailureMessage(std::string_view output, const base::Status& err);

/// Appends to a buffer of at most 65,536 bytes: past that it keeps its newest
/// 32,768 bytes (cut at a character boundary).
void AppendLimited(std::string& buf, std::string_view data);

}  // namespace quenlor::warmrun
