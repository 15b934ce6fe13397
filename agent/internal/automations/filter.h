// The event filter: whether an event is wanted by an automation, and when it
// is not, the short reason the user sees in the run history. It guards mail
// against loops, bulk mail and forged senders, keeps or blocks senders, and
// tests fields of the event against patterns. Also the field lookup that the
// pipeline, the templates and the inbound mail handling share.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/automations/records.h"

namespace re2 {
class RE2;
}

namespace quenlor::automations {

struct FilterVerdict {
  bool pass = false;
  std::string reason;  ///< why the event was refused; empty when it passes
};

/// Runs the filter's checks in order; the first refusal gives the reason.
/// Never fails otherwise: a malformed pattern simply does not match.
FilterVerdict MatchFilter(const Filter& f, const Event& ev);

/// The event's Data as a JSON object; an empty object when it is empty,
/// not valid JSON or not an object.
nlohmann::json eventData(const Event& ev);

/// The text at a dotted path of data: each step an object member found by
/// its exact name, else by a name equal without regard to case. A text is
/// given as it is, null and anything missing as "", any other value as its
/// compact JSON text.
std::string fieldString(const nlohmann::json& data, std::string_view path);

/// A field of the event by name: "tag", "body"/"text" (the Text, else the
/// data's "text"), "kind", "source" and "summary" in any case; "data."
/// followed by a path of data; any other name is a path of data.
std::string fieldValue(std::string_view name, const Event& ev, const nlohmann::json& data);

/// Whether a sender (trimmed, lower case) matches a sender pattern: "@dom"
/// a domain with exactly one "@" in the sender, "*@dom" a domain, anything
/// else the whole address. An empty pattern or sender never matches.
bool senderMatches(std::string_view sender, std::string_view pattern);

/// Shell-style name matching of the whole name: "*" any run of characters
/// other than "/", "?" one such character, "[...]" classes with ranges and
/// "^" for negation, "\\" escapes the next character. A malformed pattern
/// matches nothing.
bool globMatch(std::string_view pattern, std::string_view name);

/// The mail-loop reason for mail data ("auto-submitted mail ignored",
/// "bulk/list mail ignored", "our own message ignored"), "" when none.
std::string mailLoopReason(const nlohmann::json& data);

/// Why the mail's sender authentication fails, "" when it passes.
std::string authFailure(const nlohmann::json& data);

/// The compiled pattern, shared by every user of the same text, or nullptr
/// when it does not compile (such a pattern is compiled again next time).
/// Thread-safe; the cache holds a bounded number of patterns.
std::shared_ptr<const re2::RE2> cachedRegexp(const std::string& pattern);

/// The service's own mail domain, whose message ids mark our own mail.
std::string_view ownMailDomain();

}  // namespace quenlor::automations
