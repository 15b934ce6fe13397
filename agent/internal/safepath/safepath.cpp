#include "agent/internal/safepath/safepath.h"

namespace quenlor::safepath {
std::string Clean(std::string_view path) { return std::string(path); }
std::optional<std::string> Rel(std::string_view, std::string_view) { return std::nullopt; }
std::optional<std::string> RelInside(std::string_view, std::string_view) { return std::nullopt; }
std::optional<std::string> RelUnder(std::string_view, std::string_view) { return std::nullopt; }
}  // namespace quenlor::safepath
