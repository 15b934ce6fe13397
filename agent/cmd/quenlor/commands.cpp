#include "agent/cmd/quenlor/commands.h"

#include "agent/cmd/quenlor/attach.h"
#include "agent/cmd/quenlor/devcmds.h"
#include "agent/cmd/quenlor/login.h"
#include "agent/cmd/quenlor/mcpexec.h"
#include "agent/cmd/quenlor/notifycmd.h"
#include "agent/cmd/quenlor/setupcmds.h"
#include "agent/cmd/quenlor/storagecmds.h"
#include "agent/cmd/quenlor/storecmds.h"

namespace quenlor::cmd {

std::vector<CommandBuilder> commandTable() {
  return {
      addRunCommand,
      addLoginCommands,
      addNotifyCommands,
      addStorageToolCommands,
      addAttachCommands,
      addStoreCommands,
      addDevCommands,
      addMcpExecCommand,
      addSetupCommands,
  };
}

}  // namespace quenlor::cmd
