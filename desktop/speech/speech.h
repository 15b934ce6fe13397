// Module speech: the page's voice chat. Listening runs the listening worker
// (a program beside the application, on Debian's pocketsphinx and its
// English model), which prints one JSON object per line (ready, partial,
// final, error, end) that is forwarded to the page's channel, and takes
// "stop" and "abort" lines on its input. At most one listener is kept.
// Speaking is left to the page's web view.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/dispatch/args.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::speech {

/// Trimmed, "_" to "-"; "en-US" unless 1 to 35 bytes of ASCII letters,
/// digits and "-".
std::string speech_locale_tag(std::string_view locale);
/// Whether the line is a JSON object whose "type" is "end".
bool is_speech_end(std::string_view line);
/// {"listen","mic","platform","speak","speech"}, in this order.
nlohmann::ordered_json speech_capabilities();

class Speech {
 public:
  struct Deps {
    /// The listening worker's program.
    std::function<std::string()> listener_program;
  };
  explicit Speech(Deps deps);
  /// Aborts a running listener and joins its reader.
  ~Speech();

  /// `speech_listen`: null once the worker runs and its lines are forwarded.
  base::Status Listen(const std::string& locale, const std::optional<std::string>& file, dispatch::Channel on_event);
  /// `speech_listen_stop`: asks the worker to finish with what it heard.
  void ListenStop();
  /// `speech_listen_abort`: ends the worker (800 ms to end by itself).
  void ListenAbort();
  /// `speech_status` and `speech_request`.
  nlohmann::ordered_json Status() const { return speech_capabilities(); }
  /// `speech_speak`: always the error "webview".
  base::Status Speak() const { return base::Fail("webview"); }

  struct State;

 private:
  Deps deps_;
  std::shared_ptr<State> state_;
};

}  // namespace quenlor::desktop::speech
