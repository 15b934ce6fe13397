// The tests' run contexts: the lines said kept in a list, the clock a
// virtual one (or the real one), nothing installed for the whole process.
#pragma once

#include <string>
#include <vector>

#include "tools/brindlecast/run_context.h"
#include "tools/brindlecast/virtual_pacer_test.h"

namespace quenlor::brindlecast {

/// The options of a test's run context: each line said is appended to lines
/// (standard error when null) and the clock is pacer (the real one when
/// null). Both are the caller's and must outlive the context.
inline RunContext::Options TestRun(std::vector<std::string>* lines, Pacer* pacer = nullptr) {
  RunContext::Options o;
  if (lines) o.sayer = [lines](const std::string& line) { lines->push_back(line); };
  o.pacer = pacer;
  return o;
}

}  // namespace quenlor::brindlecast
