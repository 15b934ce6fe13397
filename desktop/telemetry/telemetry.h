// Module telemetry: the desktop application's telemetry sender. It builds
// usage events, the focus-time metric and error reports, cleans their free
// text with the scrubber it is given, and appends each record as one JSON
// line to "telemetry/spool/desktop-<session>.jsonl" in the configuration
// folder, where the agent's uploader claims and sends it. Nothing here goes
// to the network, returns an error or throws: a record that cannot be
// written is dropped. Depends on base only; the scrubber comes in as a
// function.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlor::desktop::telemetry {

/// The scrubber: text cleaned of personal data and cut to at most limit bytes.
using ScrubFn = std::function<std::string(std::string_view text, size_t limit)>;

struct Deps {
  /// Required: the configuration folder (desktop/config ConfigDir), asked
  /// for every record.
  std::function<std::string()> config_dir = nullptr;
  /// Cleans every free text of a record; without one, texts are only cut
  /// at their limit.
  ScrubFn scrub = nullptr;
  /// The build's version, used until CaptureDesktopStart names the
  /// application's.
  std::string version;
  /// Optional clocks: the wall clock of "ts" and the monotonic clock of the
  /// focus span; the system's by default.
  std::function<std::chrono::system_clock::time_point()> now = nullptr;
  std::function<std::chrono::steady_clock::time_point()> monotonic = nullptr;
  /// Optional: an environment variable, nullopt when unset (the locale);
  /// the process's environment by default.
  std::function<std::optional<std::string>(const char* name)> getenv = nullptr;
};

/// An error report (CaptureError).
struct ErrorRecord {
  std::string name;
  std::string type;     ///< scrubbed, at most 200 bytes
  std::string message;  ///< scrubbed, at most 1000 bytes
  std::string stack;    ///< scrubbed, at most 16384 bytes; may be empty
  /// Fingerprinted as "desktop|<part>|<part>..." (SHA-1, first 8 bytes in hex).
  std::vector<std::string> fingerprint;
  bool fatal = false;
  bool handled = false;
  nlohmann::json props;  ///< sanitised as every record's properties
  std::vector<std::string> breadcrumbs;  ///< oldest first; the last 30 kept, each scrubbed to 300 bytes
};

/// A fault that ended a task, a thread or the process.
struct Panic {
  /// The fault's text; nullopt when it carried none (reported as "panic").
  std::optional<std::string> payload;
  /// Where it was caught or raised.
  std::string file;
  uint32_t line = 0;
  /// The process ends after the report (reported as fatal on any thread).
  bool ends_process = false;
};

/// A Panic for the exception being handled (call inside a catch block or a
/// terminate handler): the text of a std::exception, a base::Error, a
/// std::string or a C string; no payload for anything else.
Panic CurrentPanic(std::source_location where = std::source_location::current());

/// Thread-safe; every call writes on the caller's thread and returns once
/// the line is on disk (or dropped). One object per process: it holds the
/// process's session id and sequence numbers.
class Telemetry {
 public:
  explicit Telemetry(Deps deps);
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  /// {"t":"event","name":name,"props":...}. The name is written as given.
  void CaptureEvent(std::string_view name, const nlohmann::json& props);
  /// {"t":"error",...,"error":{...}} with count 1.
  void CaptureError(const ErrorRecord& e);
  /// Fixes the version (first call only), then the event "desktop_start"
  /// with the build's "os" (the service's name, "linux") and "arch" (the
  /// processor as the kernel names it, "x86_64").
  void CaptureDesktopStart(const std::string& version);
  /// Opens (true) or closes (false) the main window's focus span. Closing a
  /// span of at least one second writes the metric "desktop_time" with its
  /// whole seconds, at most 3600; repeated opens keep the first.
  void RecordMainFocus(bool focused);
  /// Reports "desktop_panic" with the thread "main" or "other", fatal on the
  /// main thread or when p ends the process; failures inside are swallowed.
  void ReportPanic(const Panic& p) noexcept;

  /// Readies the report of a fatal signal (ReportFatalSignal) and keeps it
  /// up to date with the records written later.
  void PrepareFatalSignals();
  /// For a fatal-signal handler: appends the "desktop_panic" line of sig
  /// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT; others are ignored) to the
  /// spool file, formatting only the time, the sequence number and the
  /// stack. Async-signal-safe; nothing before PrepareFatalSignals.
  void ReportFatalSignal(int sig) noexcept;

  const std::string& session_id() const { return session_id_; }
  /// The spool file of this process in the current configuration folder.
  std::string SpoolPath() const;

 private:
  struct SignalLines;

  /// Writes one record: the marker test, ts and seq, the client, the append.
  void Spool(nlohmann::json event);
  std::string Version() const;
  nlohmann::json Client() const;
  nlohmann::json SanitizeProps(const nlohmann::json& props) const;
  std::string Scrub(std::string_view text, size_t limit) const;
  int64_t NowMillis() const;
  void RefreshSignalLinesLocked(const std::string& client_text);

  Deps deps_;
  const std::string session_id_;
  std::atomic<uint64_t> seq_{0};

  mutable std::mutex version_mu_;
  std::optional<std::string> version_;

  std::mutex focus_mu_;  // taken before spool_mu_
  std::optional<std::chrono::steady_clock::time_point> focus_since_;

  std::mutex spool_mu_;
  bool signals_wanted_ = false;
  std::string signal_client_;  // the client text the signal lines were made with
  std::vector<std::unique_ptr<const SignalLines>> signal_kept_;  // older lines a handler may still read
  std::atomic<const SignalLines*> signal_lines_{nullptr};
};

}  // namespace quenlor::desktop::telemetry
