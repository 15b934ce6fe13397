// quenlor-agent is two parts. This program holds the short commands that
// scripts and coding assistants run many times a session (notify, alert,
// storage, version) and links only what they need: the control-pipe client,
// the configuration and the command line. Everything else — the daemon and
// the commands that reach the service, the peers or the terminals, with
// GStreamer, protobuf, TLS and the rest — is the full command tree in
// quenlor-agent-full.so beside this program, loaded only when the command
// line is not one of the short commands. The full tree holds the short
// commands too, so a line this program passes on is read exactly as before.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "agent/cmd/quenlor/entry.h"
#include "agent/cmd/quenlor/notifycmd.h"

namespace {

constexpr const char* kModuleName = "quenlor-agent-full.so";

int RunFull(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "quenlor: cannot find this program's folder\n");
    return 1;
  }
  std::string path(self, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + kModuleName;
#if defined(__SANITIZE_ADDRESS__)
  // What the module's libraries allocate as they initialise (GLib's first
  // quark table, left behind on purpose when the table grows) stays for the
  // life of the process and is not leak-checked. Their stacks end in
  // g_malloc, as those of every GLib allocation do, so no suppression could
  // single them out (see testsupport/test_main.cpp).
  __lsan_disable();
#endif
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  if (!module) {
    std::fprintf(stderr, "quenlor: load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  using MainFn = int (*)(int, char**);
  auto full = reinterpret_cast<MainFn>(dlsym(module, "quenlor_agent_main"));
  if (!full) {
    std::fprintf(stderr, "quenlor: %s has no entry: %s\n", path.c_str(), dlerror());
    return 1;
  }
  return full(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr quenlor::cmd::CommandBuilder kShortCommands[] = {quenlor::cmd::addNotifyCommands};
  if (auto status = quenlor::cmd::RunShort(argc, argv, kShortCommands)) return *status;
  return RunFull(argc, argv);
}
