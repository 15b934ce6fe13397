// Answers to the terminal queries that programs in view sessions send: the
// screens of a view session are not the program's terminal, so the agent
// answers on their behalf and keeps the queries off the screens.
#pragma once

#include <string>
#include <string_view>

namespace quenlor::term {

struct QueryAnswers {
  std::string output;   ///< the output with every query removed
  std::string answers;  ///< what to write back to the program; empty when none
};

/// Removes primary device-attributes requests (ESC[c, ESC[0c) and private
/// mode state requests (ESC[?<n>$p) from output and builds their answers in
/// order: ESC[?1;2c, and ESC[?<n>;<2 or 0>$y (2 for the modes a terminal
/// emulator commonly offers, 0 otherwise).
QueryAnswers AnswerQueries(std::string_view output);

}  // namespace quenlor::term
