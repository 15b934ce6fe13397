// Package telemetry: the agent's usage events, metrics and error reports.
// Every part of the agent reports through Track, Metric, Since and Recover;
// the log hook turns error log records into error events with the recent
// log lines as breadcrumbs. Everything is scrubbed of personal data and
// secrets, queued in one uploader per process, kept on disk across crashes
// and sent in batches, on the signalling websocket when the daemon provides
// one and by HTTPS otherwise. One process per configuration folder sends; the
// others (and the desktop application) hand their events over through the
// spool. It depends on base, httpc and sysinfo; the websocket comes in only
// as a WSSender function.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/telemetry/event.h"
#include "agent/internal/telemetry/guard.h"
#include "agent/internal/telemetry/loghook.h"
#include "agent/internal/telemetry/scrub.h"
#include "agent/internal/telemetry/sender.h"
#include "agent/internal/telemetry/uploader.h"

namespace quenlor::telemetry {

/// Builds the uploader (Uploader::New) and publishes it as the process's
/// current one, which Track, Metric, Recover and the log hook use from then
/// on. The daemon calls it once, then runs Run on a task and calls
/// Shutdown(5s) on the way out. The uploader stays current for the rest of
/// the process, also after Shutdown (events queued then stay in memory).
std::shared_ptr<Uploader> Start(Options options);

/// The current uploader, or nullptr before Start.
Uploader* Current();

/// Queues a usage event. Does nothing before Start. Never blocks on disk or
/// network; safe from any thread.
void Track(std::string_view name, Props props = {});

/// Queues a numeric metric. Does nothing before Start.
void Metric(std::string_view name, Props props, double value);

/// Milliseconds (whole) elapsed since t0, for duration metrics.
double Since(std::chrono::steady_clock::time_point t0);

/// Queues "agent_start" with os, arch, host (when not empty: "desktop",
/// "cloud" or "headless") and the hardware facts. Called once by the daemon
/// when it is up.
void TrackStart(std::string_view host);

/// Reports the exception being handled (call inside a catch block) as a
/// fatal "agent_panic" error event named after the task and writes the
/// queue to disk at once. Does nothing before Start. The guard of a task
/// (Recover, guard.h) calls it.
void reportCurrentException(std::string_view where);

/// Up to n frames of the current call stack below the reporting code, each
/// "function object-file", skipping the language run-time's own frames.
std::vector<std::string> topFrames(int n);

}  // namespace quenlor::telemetry
