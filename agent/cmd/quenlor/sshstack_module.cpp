// The entry of quenlor-agent-ssh.so (see sshstack.h): the remote package's
// SSH half itself, linked with libssh.
#include "agent/cmd/quenlor/sshstack.h"

namespace quenlor::cmd {
namespace {

base::Result<remote::HostKey> Probe(const base::Stop& stop, std::string_view host, int port) {
  return remote::Probe(stop, host, port);
}
base::Result<std::unique_ptr<remote::Conn>> Connect(const base::Stop& stop, std::string_view host, int port,
                                                    const remote::Auth& auth, std::string_view want) {
  return remote::Connect(stop, host, port, auth, want);
}

constexpr SshStack kStack = {Probe, Connect};

}  // namespace
}  // namespace quenlor::cmd

extern "C" __attribute__((visibility("default"))) const quenlor::cmd::SshStack* quenlor_ssh_stack() {
  return &quenlor::cmd::kStack;
}
