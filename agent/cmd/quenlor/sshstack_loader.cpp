// The remote package's SSH functions as the full command tree sees them:
// the first use loads quenlor-agent-ssh.so and every call goes into it (see
// sshstack.h). Linked into quenlor-agent-full ahead of the libraries, so
// that the package's own definitions, and libssh with them, stay out. A
// connection made there is used through its virtual functions, which are
// the module's.
#include "agent/cmd/quenlor/modules.h"
#include "agent/cmd/quenlor/sshstack.h"

namespace quenlor {
namespace {

const base::Result<const cmd::SshStack*>& Stack() {
  return cmd::ModuleTable<cmd::SshStack>(cmd::kSshStackModule, cmd::kSshStackEntry, "the SSH client");
}

}  // namespace

namespace remote {

base::Result<HostKey> Probe(const base::Stop& stop, std::string_view host, int port) {
  const auto& stack = Stack();
  if (!stack) return base::Fail(stack.error());
  return (*stack)->probe(stop, host, port);
}

base::Result<std::unique_ptr<Conn>> Connect(const base::Stop& stop, std::string_view host, int port, const Auth& auth,
                                            std::string_view want) {
  const auto& stack = Stack();
  if (!stack) return base::Fail(stack.error());
  return (*stack)->connect(stop, host, port, auth, want);
}

}  // namespace remote
}  // namespace quenlor
