// Structured logging. Records have a time, a level, a message and key=value
// attributes; handlers decide where they go. The text handler writes the
// agent's standard-error form, one line per record:
//   time=2026-12-21T13:50:44.123+01:00 level=INFO msg="quenlor agent starting" component=peer version=0.1.0
// The time is local, RFC 3339 with milliseconds ("Z" when the offset is zero).
// Keys and values that are empty or hold spaces, '=', quotes, unprintable
// characters or invalid UTF-8 are written double-quoted with escapes (Quote of
// format.h); numbers print in Go's shortest form, durations as FormatDuration,
// errors as their message.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/format.h"

namespace quenlor::base {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

/// "DEBUG", "INFO", "WARN", "ERROR"; a level between them is named after the
/// one below with the distance ("INFO+2", "DEBUG-1").
std::string_view LevelName(Level l);

/// One attribute of a log call. The value is borrowed for the call only.
struct LogAttr {
  std::string_view key;
  FmtArg value;
};

/// An attribute that a logger carries (With), owned and already rendered as text.
struct OwnedAttr {
  std::string key;
  std::string value;
};

/// What a handler receives. Everything is borrowed for the Handle call.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view msg;
  std::span<const OwnedAttr> context;  ///< the logger's own attributes, first
  std::span<const LogAttr> attrs;      ///< the call's attributes
  /// Where the record was logged; line() is 0 when the call site is unknown.
  std::source_location source{};
};

/// Renders an attribute value as its plain text (before quoting).
std::string AttrText(const FmtArg& v);
/// Appends AttrText(v) to out.
void AppendAttrText(std::string& out, const FmtArg& v);
/// Appends s as the text handler writes a key or value: bare, or Quote(s)
/// when it is empty or holds a space, '=', '"', an unprintable character or
/// invalid UTF-8.
void AppendLogText(std::string& out, std::string_view s);

/// Where records go. Implementations must be safe to call from any thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual void Handle(const Record& r) = 0;
};

/// The lock under which whole lines are written to the descriptor, one per
/// descriptor number and shared by the whole process. Every text handler
/// writes its records under it, and so must any other writer whose lines
/// share a descriptor with the log (the desktop link's requests on standard
/// error): a pipe keeps a single write whole only up to PIPE_BUF bytes, and
/// a long line may take more than one write. Never take another lock while
/// holding it.
std::mutex& LineLock(int fd);

/// Writes one whole line to fd under LineLock(fd), the way the text handler
/// writes a record: no SIGPIPE, a full non-blocking descriptor waited on for
/// a short while. False when not all of it was written (a line cut short is
/// ended with a line break when that still goes through).
bool WriteLine(int fd, std::string_view line);

/// Writes each record as one text line to a file descriptor, records below
/// min_level dropped. One write(2) per record, under LineLock(fd); the descriptor is
/// not owned. A failed write drops the record (a closed pipe never raises
/// SIGPIPE); a full non-blocking descriptor is waited on for a short while,
/// then the rest of the record is dropped and the next line starts afresh.
class TextHandler : public Handler {
 public:
  TextHandler(int fd, Level min_level);
  bool Enabled(Level l) const override { return l >= min_; }
  void Handle(const Record& r) override;
  /// Appends the formatted line (with its line end) to out without writing it.
  static void Format(const Record& r, std::string& out);

 private:
  int fd_;
  Level min_;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

/// A cheap-to-copy logger: a handler plus attributes.
class Logger {
 public:
  /// A logger that drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Handler> h);

  /// A logger that adds the attribute to every record.
  Logger With(std::string_view key, const FmtArg& value) const;
  /// With("component", name), in place of the component the logger had: a
  /// record names one component.
  Logger Component(std::string_view name) const;

  /// Logs a record when the handler is enabled for the level. The call site
  /// is recorded for handlers that want it (the telemetry hook).
  void Log(Level l, std::string_view msg, std::initializer_list<LogAttr> attrs = {},
           std::source_location where = std::source_location::current()) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {},
             std::source_location where = std::source_location::current()) const {
    Log(Level::Debug, msg, attrs, where);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {},
            std::source_location where = std::source_location::current()) const {
    Log(Level::Info, msg, attrs, where);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {},
            std::source_location where = std::source_location::current()) const {
    Log(Level::Warn, msg, attrs, where);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {},
             std::source_location where = std::source_location::current()) const {
    Log(Level::Error, msg, attrs, where);
  }

  bool Enabled(Level l) const { return handler_ && handler_->Enabled(l); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const std::vector<OwnedAttr>> context_;
};

/// The process's default logger (starts as a text handler on standard error
/// at debug level). Set once at start-up by the daemon; thread-safe.
Logger DefaultLogger();
void SetDefaultLogger(Logger l);

}  // namespace quenlor::base
