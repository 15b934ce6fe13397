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

}  // namespace quenlor::desktop::scrub
