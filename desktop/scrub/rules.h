// The scrubber's pattern rules and its opaque-token step, compiled once per
// process. Internal to the module (the Scrubber and its tests).
#pragma once

#include <string>

namespace quenlor::desktop::scrub {

/// Runs the fifteen pattern rules in order, then the opaque-token step, over
/// text (valid UTF-8). whole_text: every expression over the whole text, the
/// plain reading of the rules (slower; tests compare it with the default,
/// which runs each expression only over the lines that can hold a match).
void ApplyRules(std::string& text, bool whole_text = false);

/// The rules for a report that support reads: first the credentials that
/// the telemetry rules leave (the user information of any address, the
/// password of "-u user:password", the value of a NAME=value whose name
/// holds a secret word anywhere), then the pattern rules without those of IP
/// addresses, so that addresses stay readable, then the opaque tokens.
void ApplyReportRules(std::string& text);

}  // namespace quenlor::desktop::scrub
