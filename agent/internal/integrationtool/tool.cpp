#include "agent/internal/integrationtool/tool.h"

namespace quenlor::integrationtool {

struct Tool::Tasks {};

Tool::Tool() : tasks_(std::make_unique<Tasks>()) {}
Tool::~Tool() = default;

base::Result<std::string> Tool::Run(const base::Stop&, const std::string&, const Args&) {
  return std::string(R"({"error":"not built yet"})");
}

base::Result<Args> DecodeArgs(std::string_view) { return Args{}; }

}  // namespace quenlor::integrationtool
