// Handle: the order in which a received text is read (answer, files,
// commands, message), the help text, and the per-sender queue of texts.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

std::string normalizeCmd(std::string_view) { return ""; }

void Service::Handle(const Inbound&) {}

void Service::submit(Inbound) {}

std::string Service::helpText() { return ""; }

}  // namespace quenlor::textchat
