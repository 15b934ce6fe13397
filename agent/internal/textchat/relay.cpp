// The relay channels "telegram" and "messenger", relayed texts and the
// relay's answer check.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

const char* const kTooBig = "it's over 50 MB, too big to send by text";

relayChannel::relayChannel(std::string name, RelayConfig cfg, int maxLen, int ack,
                           std::chrono::milliseconds typingEvery, std::shared_ptr<const httpc::Client> relay,
                           std::shared_ptr<const httpc::Client> files)
    : name_(std::move(name)),
      cfg_(std::move(cfg)),
      maxLen_(maxLen),
      ack_(ack),
      typingEvery_(typingEvery),
      relay_(std::move(relay)),
      files_(std::move(files)) {}

base::Status relayChannel::Send(const base::Stop&, const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
void relayChannel::Typing(const base::Stop&, const std::string&) {}
std::string relayChannel::url(std::string_view path) const { return cfg_.APIURL + std::string(path); }
httpc::Headers relayChannel::auth() const { return {}; }
base::Status relayChannel::post(const base::Stop&, const std::string&) { return base::Fail("not built yet"); }
base::Status relayError(const std::string&, const httpc::Response&) { return base::Fail("not built yet"); }
std::string relayErrorText(std::string_view) { return ""; }

void Service::EnableRelay(RelayConfig) {}
void Service::HandleRelayed(std::string_view) {}
bool Service::answersTexts() { return true; }

}  // namespace quenlor::textchat
