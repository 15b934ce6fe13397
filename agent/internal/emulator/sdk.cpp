// Where the Android SDK is, its tools, and the environment of its processes.
#include "agent/internal/emulator/internal.h"

namespace quenlor::emulator {
std::vector<std::string> AndroidSdks() { return {}; }
std::string AndroidTool(std::string_view name) { return std::string(name); }
std::vector<std::string> AndroidEnv() { return {}; }
base::Command SdkJavaCmd(std::string_view tool, const std::vector<std::string>& args) {
  base::Command c;
  c.program = std::string(tool);
  c.args = args;
  return c;
}
namespace internal {
std::vector<std::string> EmuEnv(const std::vector<std::string>& own, const std::vector<std::string>&) { return own; }
std::vector<std::string> SdkRoots(const std::vector<std::string>&, std::string_view, std::string_view,
                                  std::string_view) {
  return {};
}
}  // namespace internal
}  // namespace quenlor::emulator
