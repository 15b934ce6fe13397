#include "agent/cmd/quenlor/entry.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "agent/cmd/quenlor/app.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/signals.h"
#include "pkg/base/strings.h"

#ifndef QUENLOR_VERSION
#define QUENLOR_VERSION "0.0.0"
#endif

namespace quenlor::cmd {

namespace {

constexpr std::string_view kExitCodeKind = "exit_code";
// The installed program's name, for usage lines when argv[0] is empty.
constexpr std::string_view kProgramName = "quenlor-agent";

// The exit note: the file QUENLOR_EXIT_FILE names, cut at open, one line per
// event, each synced. -1 when there is none.
int g_note_fd = -1;
std::mutex g_note_mu;

std::map<const CLI::App*, RunFn>& Runs() {
  static std::map<const CLI::App*, RunFn> runs;
  return runs;
}

// Crash report: the fault and a stack, on standard error and in the note;
// status 2. Async-signal-safe.
[[noreturn]] void CrashReport(int sig) {
  const char* what = sigdescr_np(sig);
  std::string_view descr = what ? what : "fatal signal";
  // The head goes out in one write, so that a log record another thread
  // writes at the same moment cannot land inside it.
  char head[160];
  size_t n = 0;
  for (std::string_view part : {std::string_view("fatal error: "), descr, std::string_view("\n\n")}) {
    for (char c : part) {
      if (n < sizeof head) head[n++] = c;
    }
  }
  void* frames[64];
  int count = backtrace(frames, 64);
  for (int fd : {2, g_note_fd}) {
    if (fd < 0) continue;
    base::WriteFull(fd, std::string_view(head, n));
    backtrace_symbols_fd(frames, count, fd);
    fsync(fd);
  }
  _exit(2);
}

// The program's fault reports, written before the crash report.
FaultReports g_reports;

// A fault on a guarded task leaves its telemetry report first.
void OnFatalSignal(int sig) {
  if (g_reports.fatalSignal) g_reports.fatalSignal(sig);
  CrashReport(sig);
}

void OnTerminate() {
  if (g_reports.terminate) g_reports.terminate();
  const std::string what = base::CurrentExceptionText("unknown exception");
  std::string line = "panic: " + what + "\n";
  base::WriteFull(2, line);
  if (g_note_fd >= 0) base::WriteFull(g_note_fd, line);
  CrashReport(SIGABRT);
}

void InstallCrashReport() {
  std::set_terminate(OnTerminate);
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (const base::FatalSignal& s : base::kFatalSignals) sigaction(s.sig, &sa, nullptr);
}

void OpenExitNote() {
  std::string path = base::Getenv("QUENLOR_EXIT_FILE");
  if (path.empty()) return;
  unsetenv("QUENLOR_EXIT_FILE");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  fchmod(fd, 0600);
  g_note_fd = fd;
}

std::string DefaultPathForHelp() {
  if (auto p = core::DefaultPath()) return *p;
  return "<user config dir>/quenlor/config.toml";
}

// The body registered for the deepest sub-command that was chosen.
const RunFn* Chosen(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) {
    if (const RunFn* deeper = Chosen(*sub)) return deeper;
    auto it = Runs().find(sub);
    if (it != Runs().end()) return &it->second;
  }
  return nullptr;
}

void AddVersionCommand(CLI::App& root) {
  CLI::App* v = root.add_subcommand("version", "Print this computer's Quenlor version (also: quenlor-agent --version)");
  SetRun(v, [] {
    std::cout << versionLine() << std::flush;
    return base::Ok();
  });
}

}  // namespace

Globals& G() {
  static Globals g;
  return g;
}

void SetRun(CLI::App* cmd, RunFn fn) { Runs()[cmd] = std::move(fn); }

base::Result<core::Config> loadConfig() {
  auto cfg = core::Load(G().configPath);
  if (!cfg) return cfg;
  if (!G().apiOverride.empty()) cfg->APIURL = G().apiOverride;
  return cfg;
}

base::Level parseLogLevel(std::string_view text) {
  std::string l = base::ToLower(base::TrimSpace(text));
  if (l == "info") return base::Level::Info;
  if (l == "warn" || l == "warning") return base::Level::Warn;
  if (l == "error") return base::Level::Error;
  return base::Level::Debug;
}

base::Error exitCode(int status) {
  return base::Error(base::Format("exit %d", status)).WithKind(std::string(kExitCodeKind)).WithCode(status);
}

void writeExitNote(std::string_view text) {
  std::lock_guard lock(g_note_mu);
  if (g_note_fd < 0) return;
  // Local time in RFC 3339 with seconds and the zone offset ("Z" for UTC).
  std::string line = base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kLocal);
  line += ' ';
  line += text;
  line += '\n';
  base::WriteFull(g_note_fd, line);
  fsync(g_note_fd);
}

std::string versionLine() { return base::Format("quenlor %s (%s/%s)\n", G().version, base::kOS, base::kArch); }

namespace {

// The name the program was started by, as its usage lines show it: the last
// element of argv[0], so that help always names the command one typed.
std::string ProgramName(int argc, char** argv) {
  std::string_view path = argc > 0 && argv[0] ? std::string_view(argv[0]) : std::string_view();
  std::string_view name = path.substr(path.rfind('/') + 1);
  return name.empty() ? std::string(kProgramName) : std::string(name);
}

// The root command with the sub-commands of the given table.
struct Root {
  CLI::App app{"Quenlor PC agent"};
  bool showVersion = false;

  Root(std::string name, std::span<const CommandBuilder> commands) {
    app.name(std::move(name));
    app.fallthrough();
    app.add_option("--config", G().configPath, "config file path (default: " + DefaultPathForHelp() + ")");
    app.add_flag("-v,--version", showVersion, "print the version");
    for (CommandBuilder build : commands) build(app);
    AddVersionCommand(app);
  }
};

void StartProcess(const FaultReports& reports) {
  g_reports = reports;
  G().agentStarted = std::chrono::system_clock::now();
  G().version = QUENLOR_VERSION;
  InstallCrashReport();
  // A peer that goes away mid-write must give that write an error, not end
  // the process; children get the default back when they start.
  signal(SIGPIPE, SIG_IGN);
  OpenExitNote();
}

// Signals stay caught for the whole run: the first raises the stop signal,
// every one is written to the exit note.
void CatchSignals() {
  base::CatchStopSignals(G().stop, [](const char* name) { writeExitNote(std::string("received signal: ") + name); });
}

int Fail(const std::string& text) {
  std::cerr << "quenlor: " << text << std::endl;
  writeExitNote("quenlor: " + text);
  return 1;
}

// The command whose help fits a line the parser refused: the program and
// the sub-commands it had read so far ("quenlor-agent run").
std::string HelpTarget(const CLI::App& app) {
  std::string line = app.get_name();
  for (const CLI::App* at = &app;;) {
    auto subs = at->get_subcommands();
    if (subs.empty()) return line;
    at = subs.front();
    line += ' ';
    line += at->get_name();
  }
}

// A command line the parser refused: its sentence and where help is.
int FailParse(const CLI::App& app, const CLI::ParseError& e) {
  return Fail(std::string(e.what()) + " (try `" + HelpTarget(app) + " --help`)");
}

int RunChosen(const RunFn& run) {
  base::Status st = run();
  if (st) return 0;
  if (const base::Error* code = st.error().Find(kExitCodeKind)) return code->code();
  return Fail(st.error().message());
}

// Whether CLI11 could take the text for a sub-command's name: a positional
// value that is one is read as that sub-command by the full command tree.
bool CouldNameCommand(std::string_view text) {
  if (text.empty() || text[0] == '-') return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// Whether a value on the parsed command line could have been read as a
// sub-command's name by the full tree: positionals, and options that take a
// varying number of values.
bool HoldsCommandWord(const CLI::App& app) {
  for (const CLI::Option* opt : app.get_options()) {
    if (!opt->get_positional() && opt->get_items_expected_min() == opt->get_items_expected_max()) continue;
    for (const std::string& v : opt->results())
      if (CouldNameCommand(v)) return true;
  }
  for (const CLI::App* sub : app.get_subcommands())
    if (HoldsCommandWord(*sub)) return true;
  return false;
}

}  // namespace

int Main(int argc, char** argv, std::span<const CommandBuilder> commands, const FaultReports& reports) {
  StartProcess(reports);
  Root root(ProgramName(argc, argv), commands);
  CatchSignals();

  try {
    root.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << root.app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      std::cout << root.app.help();
      return 0;
    }
    return FailParse(root.app, e);
  }

  if (root.showVersion) {
    std::cout << versionLine() << std::flush;
    return 0;
  }
  const RunFn* run = Chosen(root.app);
  if (!run) {
    std::cout << root.app.help();
    return 0;
  }
  return RunChosen(*run);
}

std::optional<int> RunShort(int argc, char** argv, std::span<const CommandBuilder> commands) {
  // Parsed before anything of the process is set up: a command line that is
  // not whole here goes to the full program untouched.
  Root root(ProgramName(argc, argv), commands);
  try {
    root.app.parse(argc, argv);
  } catch (const CLI::Error&) {
    return std::nullopt;
  }
  // A word that names a command of the full tree changes how the full tree
  // reads the line; without a command the root help lists every command.
  if (HoldsCommandWord(root.app)) return std::nullopt;
  const RunFn* run = Chosen(root.app);
  if (!run && !root.showVersion) return std::nullopt;
  StartProcess({});
  CatchSignals();
  if (root.showVersion) {
    std::cout << versionLine() << std::flush;
    return 0;
  }
  return RunChosen(*run);
}

}  // namespace quenlor::cmd
