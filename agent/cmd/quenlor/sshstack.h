// The SSH client as a module of its own (quenlor-agent-ssh.so beside the
// program): libssh and what it brings in (Kerberos' GSS-API libraries) are
// mapped only once the agent reads a host key or signs in to another
// computer, not by an agent that sits idle. The module hands the full
// command tree the remote package's SSH functions through the table below;
// their header (agent/internal/remote/remote.h) stays the interface.
#pragma once

#include <memory>
#include <string_view>

#include "agent/internal/remote/remote.h"

namespace quenlor::cmd {

/// What the module exports, under kSshStackEntry.
struct SshStack {
  base::Result<remote::HostKey> (*probe)(const base::Stop& stop, std::string_view host, int port);
  base::Result<std::unique_ptr<remote::Conn>> (*connect)(const base::Stop& stop, std::string_view host, int port,
                                                         const remote::Auth& auth, std::string_view want);
};

inline constexpr const char* kSshStackModule = "quenlor-agent-ssh.so";
inline constexpr const char* kSshStackEntry = "quenlor_ssh_stack";

}  // namespace quenlor::cmd
