// The pipe's line format: requests and answers as JSON objects, and the pure
// steps the server applies to them. Internal to the package (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/notify/notify.h"
#include "pkg/base/error.h"

namespace quenlor::notify {

/// The request as one compact JSON object (no line end), empty members left out.
std::string EncodeRequest(const Request& r);
/// Decodes one request line. Unknown keys are ignored and null counts as
/// absent; a member of the wrong type, a text that is not one JSON object and
/// trailing data are errors.
base::Result<Request> DecodeRequest(std::string_view line);

/// The answer as one compact JSON object (no line end). Fails when Result or
/// JSON is not valid JSON text.
base::Result<std::string> EncodeResponse(const Response& r);
base::Result<Response> DecodeResponse(std::string_view line);

/// The Windows pipe name of a socket path: "\\.\pipe\quenlor-agent-" and the
/// 32-bit FNV-1a hash of the path's bytes as eight lower-case hex digits.
std::string pipeName(std::string_view socket_path);


/// The automations body: the text of a JSON string value, else the raw value.
std::string decodeOpJSON(const std::string& raw);

/// The notification a request asks for, or nullopt when it has neither a
/// title nor a body ("empty notification").
std::optional<Notification> requestNotification(const Request& r);

}  // namespace quenlor::notify
