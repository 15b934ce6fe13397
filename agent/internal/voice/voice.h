// Package voice: speech on the computer for the user's phone. It writes down
// what the user says and reads replies aloud with models that run here, in a
// speech worker process (node with the carried scripts) that it starts on
// demand and stops after a quiet spell; it installs and removes the speech
// set-up in the voice folder, collects the audio of listening sessions and
// keeps spoken audio for a few minutes so that the phone can fetch it in
// parts. It depends on the base package only; the daemon adapts it to the
// control channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/voice/setup.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::voice {

/// The limits of the service.
inline constexpr std::chrono::minutes kIdleStop{5};          ///< an idle worker is stopped after this
inline constexpr std::chrono::minutes kMaxSessionAge{2};     ///< a quiet listening session is forgotten
inline constexpr size_t kMaxAudioBytes = 3'840'000;          ///< per session: 2 min of 16 kHz 16-bit mono
inline constexpr size_t kMaxSessions = 8;                    ///< listening sessions collecting audio at once
inline constexpr size_t kMaxListenBytes = 4 * kMaxAudioBytes;  ///< audio all listening sessions hold together
inline constexpr size_t kMaxSpeakBytes = 4000;               ///< bytes of text spoken, cut at a character's end
inline constexpr size_t kMaxPart = 49'152;                   ///< a part of kept audio
inline constexpr std::chrono::minutes kSpokenMaxAge{3};      ///< kept audio lives this long
inline constexpr std::chrono::seconds kWorkerCallLimit{120}; ///< each stt, tts and warm request

/// One voice of the voice table.
struct Voice {
  std::string ID;
  std::string Name;
};

/// The voice table, in the order the phone offers it.
const std::vector<Voice>& Voices();

/// The answer of status, install and remove.
struct SetupStatus {
  std::string State;   ///< "installing", "ready", "error", "unavailable" or "not_installed"
  std::string Reason;  ///< with "unavailable": "cloud" or "no_node"
  std::string Step;    ///< with "installing"
  double Progress = 0; ///< with "installing": 0 to 1
  std::string Error;   ///< with "error"
  int64_t DownloadMB = 0;
  std::vector<Voice> Voices;  ///< with "ready"

  /// {"state":..., "reason", "step", "progress", "error" when set,
  /// "downloadMB", "voices" when any}.
  std::string JSON() const;
};

/// What a call gives: JSON and audio bytes.
struct CallResult {
  std::string json;
  std::string audio;
};

/// The speech service. Thread-safe; requests may come concurrently.
class Service {
 public:
  /// The set-up run by Install (RunInstall of setup.h unless replaced).
  using InstallFn = std::function<base::Status(const std::string& dir, const StepFn& step, const base::Stop& stop)>;

  struct Options {
    base::Logger log;      ///< optional; the default logger otherwise
    bool managed = false;  ///< a managed cloud computer: nothing is installed or started
    std::string dir;       ///< the voice folder; DefaultDir() when empty
    InstallFn install;     ///< RunInstall when empty
    /// How long an unused worker is kept; kIdleStop when zero.
    std::chrono::nanoseconds idle_stop{0};
  };

  /// A service for the voice folder of DefaultDir(); nothing is started.
  static std::shared_ptr<Service> New(base::Logger log, bool managed);
  explicit Service(Options opts);
  ~Service();  ///< Close
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  SetupStatus Status();
  /// Starts the set-up in the background unless it runs or is complete.
  SetupStatus Install();
  /// Stops the worker and deletes what the voice folder is known to hold
  /// (never the folder itself, nor anything else in it).
  base::Status Remove();
  /// Stops the worker, the idle timer and the set-up; waits for the
  /// service's own tasks. Later requests fail.
  void Close();
  /// Starts the worker and has it load the models ("stt", "tts" or both)
  /// in the background.
  base::Status Warm(std::string_view what);
  /// Adds a chunk of signed 16-bit little-endian mono audio to a listening
  /// session; after the final chunk, the recognised text. Refused while
  /// speech is not set up; a chunk beyond kMaxSessions or kMaxListenBytes
  /// is refused (and its session, whose audio now has a gap, forgotten).
  base::Result<std::string> AddAudio(const base::Stop& ctx, std::string_view session, int64_t sample_rate,
                                     std::string_view audio, bool final);
  /// The WAV file of the text spoken with the voice at the speed.
  base::Result<std::string> Speak(const base::Stop& ctx, std::string_view text, std::string_view voice, double speed);
  /// One voice op with its JSON body and audio (the control channel's call).
  base::Result<CallResult> Call(const base::Stop& ctx, std::string_view op, std::string_view body,
                                std::string_view audio);

  /// The voice folder.
  const std::string& Dir() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> s_;
};

}  // namespace quenlor::voice
