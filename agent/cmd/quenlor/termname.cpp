#include "agent/cmd/quenlor/termname.h"

#include "quenlor/v1/terminal.pb.h"

#include <filesystem>
#include <system_error>

#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::cmd {

std::string terminalName(std::string_view cwd, std::string_view command) {
  std::string name = base::PathBase(cwd);
  if (cwd.empty() || name == "/" || name == ".") name = "Home";
  if (!command.empty()) {
    name += kNameSeparator;
    name += base::PathBase(command);
  }
  return name;
}

std::string mirrorExe() {
  auto exe = base::ExecutablePath();
  if (!exe || exe->empty()) return "quenlor";
  std::error_code ec;
  auto resolved = std::filesystem::canonical(*exe, ec);
  if (ec) return *exe;
  return resolved.string();
}

std::string mirrorCommandLine(std::string_view program, std::string_view configPath, std::string_view id) {
  return "clear; " + base::ShellQuote(program) + " --config " + base::ShellQuote(configPath) + " attach --herdr " +
         base::ShellQuote(id) + "; exit";
}

std::vector<std::string> mirrorArgs(std::string_view program, std::string_view configPath, std::string_view id) {
  return {std::string(program), "--config", std::string(configPath), "attach", "--herdr", std::string(id)};
}

std::function<std::string(std::string_view id)> mirrorCommand(std::string_view configPath) {
  return [program = mirrorExe(), config = std::string(configPath)](std::string_view id) {
    return mirrorCommandLine(program, config, id);
  };
}

std::string terminalName(const v1::TerminalSessionInfo& info) { return terminalName(info.cwd(), info.command()); }

}  // namespace quenlor::cmd
