#include "desktop/llm/llm.h"

namespace quenlor::desktop::llm {

std::optional<PullLine> ParsePullProgress(std::string_view) { return std::nullopt; }
void LineSplitter::Add(std::string_view) {}
void Commands::Pull(const std::string&) {}

}  // namespace quenlor::desktop::llm
