#include "desktop/speech/speech.h"

namespace quenlor::desktop::speech {

std::string speech_locale_tag(std::string_view) { return "en-US"; }
bool is_speech_end(std::string_view) { return false; }
nlohmann::ordered_json speech_capabilities() {
  return {{"listen", true}, {"mic", "granted"}, {"platform", "linux"}, {"speak", "webview"}, {"speech", "not_needed"}};
}

struct Speech::State {};
Speech::Speech(Deps deps) : deps_(std::move(deps)), state_(std::make_shared<State>()) {}
Speech::~Speech() = default;
base::Status Speech::Listen(const std::string&, const std::optional<std::string>&, dispatch::Channel) {
  return base::Fail("not available yet");
}
void Speech::ListenStop() {}
void Speech::ListenAbort() {}

}  // namespace quenlor::desktop::speech
