// Package tasks: the named, parameterised jobs of the agent. A job is asked
// for with a task argv: "@quenlor-task", the task's name and optionally its
// options as one JSON object. The task's handler builds a plan (a shell
// script or a program with arguments, plus environment entries) and Command
// turns it into what the caller starts. The daemon's start-up makes one
// Tasks object with the settings that handlers read (settings.h: the helper
// script folder, the service address, the Play signing hook, the verify
// script locator, the desk chat set-up) and hands it to every service that
// runs tasks. The package also holds the shell kit that handlers paste into
// their scripts. Depends only on pkg/base.
//
// Every task area registers its fixed tasks from one function of its own,
// declared here and called by the Tasks constructor.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/internal/tasks/settings.h"
#include "pkg/base/error.h"

namespace quenlor::tasks {

/// The first element of every task argv.
inline constexpr std::string_view kSentinel = "@quenlor-task";
/// What a terminal-wrapped task prints before its exit code and "__".
inline constexpr std::string_view kDoneMarker = "__QUENLOR_DONE_";

/// What a handler is asked to plan.
struct Request {
  std::string Name;  ///< the task name as sent
  std::string Opts;  ///< the options' JSON text; "{}" when none were sent
  std::string Dir;   ///< the folder the task runs in; may be empty
  bool Terminal = false;  ///< the plan runs in a terminal a person watches
  /// The settings of the Tasks object that builds the plan (Build sets it);
  /// read them through settings().
  const tasks::Settings* Settings = nullptr;
  /// *Settings, or default settings when none were given.
  const tasks::Settings& settings() const;
};

/// A handler's answer: exactly one of Shell and Argv is non-empty.
struct Plan {
  std::string Shell;              ///< a script for sh
  std::vector<std::string> Argv;  ///< a program and its arguments
  std::vector<std::string> Env;   ///< "KEY=value" entries added to the child's environment
  std::string ExitFile;           ///< terminal only: the script writes its exit code here
};

using Handler = std::function<base::Result<Plan>(const Request&)>;

// ---------------------------------------------------------------------------
// The tasks

/// A task argv taken apart.
struct Parsed {
  std::string Name;
  std::string Opts;  ///< "{}" when no options were sent
};
/// Errors: "which task? (no task name sent)", "<name>: options aren't valid
/// JSON", "<name>: too many arguments (send choices as one JSON object)".
base::Result<Parsed> Parse(const std::vector<std::string>& argv);

/// What a caller starts: the program (looked up on the child's PATH by the
/// caller), its arguments and the environment entries to merge over the
/// child's environment; the caller runs it in `dir`.
struct Cmd {
  std::string Program;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
};

/// The tasks of one agent: every area's fixed tasks, and the settings their
/// handlers read. The daemon's start-up makes one and shares it with every
/// service that runs tasks; tests make their own with the settings (and
/// extra tasks) they need. Thread-safe. Not copied or moved: handlers may
/// hold on to the object that registered them.
class Tasks {
 public:
  /// Registers the fixed tasks of every area over the settings `s`.
  explicit Tasks(tasks::Settings s = {});
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  /// The settings handed to every handler.
  const tasks::Settings& settings() const { return settings_; }

  /// Adds a task. Names compare exactly. Registering a name twice is a
  /// programming error: the process stops with "tasks: duplicate task
  /// <name>".
  void Register(const std::string& name, Handler handler);

  /// The registered names in ascending byte order.
  std::vector<std::string> Names() const;

  /// Runs the named task's handler (with req.Settings set to this object's
  /// settings) and checks its plan. Errors: "this computer doesn't know the
  /// task \"<name>\" — update the Quenlor desktop app", the handler's own
  /// error unchanged, "<name>: task returned no command".
  base::Result<Plan> Build(Request req) const;

  /// Parse, then Build, then the plan as a command. Not a terminal: an argv
  /// plan gives its first element and the rest with the plan's entries; a
  /// shell plan gives "sh", "-c" and the script behind the common head. A
  /// terminal: always "sh", "-c" and one script that exports the entries
  /// itself (entries whose key is not a shell variable name are dropped) and prints kDoneMarker, the exit code and "__" last (and writes
  /// the exit code to the plan's exit file when it has one); no entries.
  base::Result<Cmd> Command(const std::vector<std::string>& argv, const std::string& dir, bool terminal) const;

 private:
  const tasks::Settings settings_;
  mutable std::shared_mutex mu_;  // guards handlers_
  std::map<std::string, Handler> handlers_;
};

/// The registration functions of the task areas, each defined in its area's
/// own file; the Tasks constructor calls every one of them once.
void RegisterCoreTasks(Tasks& t);     ///< hello, listening-ports
void RegisterAndroidTasks(Tasks& t);  ///< the Android package tasks, simulator builds and device installs
void RegisterStoreTasks(Tasks& t);    ///< project scaffolding and store copies
void RegisterDevTasks(Tasks& t);      ///< dev-server tasks, web targets, live reload
void RegisterPreviewTasks(Tasks& t);  ///< native, web and Mac player previews
void RegisterHelperTasks(Tasks& t);   ///< helper tasks, chat terminals and desk chats

// ---------------------------------------------------------------------------
// Options

/// The raw JSON text of an option value (for values of no fixed type).
struct RawJSON {
  std::string text;  ///< empty when the key was absent or null
};

/// One key of a handler's options record and where its value goes. Keys
/// match the JSON keys without regard to letter case.
struct Opt {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, int*, double*, std::vector<std::string>*, RawJSON*> into;
};

/// Fills the options record from req.Opts: keys are matched without regard
/// to letter case, unknown keys are ignored, absent keys and null values
/// leave the record's values alone (when a key appears twice the last one
/// wins). Options that are not an object, or a value of the wrong type
/// (a whole number for an int that is fractional or out of range, too), give
/// "<name>: bad options: <what>". Empty Opts decodes nothing.
base::Status Decode(const Request& req, std::initializer_list<Opt> fields);

// ---------------------------------------------------------------------------
// Helper scripts

/// The text of ErrScriptMissing, and its error kind.
inline constexpr std::string_view kScriptMissingText =
    "this part of Quenlor isn't installed on the computer \u2014 update the Quenlor desktop app";
inline constexpr std::string_view kScriptMissingKind = "tasks.script_missing";
/// The error of a helper script that cannot be found (kind kScriptMissingKind).
base::Error ErrScriptMissing();

/// The path of the helper script `name` in s.ScriptDir when it names
/// something that exists and is not a folder; ErrScriptMissing otherwise.
base::Result<std::string> Script(const tasks::Settings& s, std::string_view name);
/// A plan running `node <Script(s, name)> args...`; ErrScriptMissing when
/// the script is missing.
base::Result<Plan> NodeScript(const tasks::Settings& s, std::string_view name, const std::vector<std::string>& args);

/// A path for a terminal task's exit file, named `name`, in the private
/// per-user runtime folder (0700, owner checked), never in a shared temp
/// folder. `name` must be one plain file name (no "/", not "." or "..").
base::Result<std::string> RuntimeFile(std::string_view name);

// ---------------------------------------------------------------------------
// The shell kit: texts that handlers paste into their scripts.

/// Quotes s for sh: '...' with every ' written as '\''.
std::string ShQuote(std::string_view s);

/// The condition that holds when the shell runs on Windows under MSYS,
/// MinGW or Cygwin.
inline constexpr std::string_view kWindowsShellTest =
    "case \"$(uname -s 2>/dev/null)\" in MINGW*|MSYS*|CYGWIN*) true ;; *) false ;; esac";

/// Sleeps `seconds` (with `sleep`, else by pinging the loopback address).
std::string SleepCmd(double seconds);
/// At most `times` passes of `body`, stopping as soon as `until` holds, one
/// second apart.
std::string RetryLoop(int times, std::string_view body, std::string_view until);
/// Stops every process listening on TCP `port`; always succeeds.
std::string KillPortListeners(int port);
/// Runs `inner` in the user's login shell (a plain sh under Windows shells).
std::string LoginShellCommand(std::string_view inner);

}  // namespace quenlor::tasks
