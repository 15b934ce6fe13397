#include "agent/cmd/quenlor/commands.h"

namespace quenlor::cmd {

std::vector<CommandBuilder> commandTable() {
  return {
      addRunCommand,
  };
}

}  // namespace quenlor::cmd
