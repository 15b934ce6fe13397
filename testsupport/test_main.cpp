// The main of every test program. Each test process (each CTest case runs
// alone in one) gets a home folder of its own, with the XDG configuration,
// data, cache and state folders and the runtime folder (0700) inside it, so
// that no test and no program a test starts reads or writes the real ones
// (~/.config/quenlor, ~/.gradle, the vault's key, the agent's sockets and
// locks in $XDG_RUNTIME_DIR or /tmp/quenlor-<uid>), and tests running side
// by side never meet there. The desktop session's bus is left out too, so
// that nothing reaches the user's own secret service. The temporary folder
// (TMPDIR) is one of its own too. The folder is removed when the tests end;
// no process that they started may outlive them, and no temporary folder of
// ours or of the browser may be left in it (leftovers.h). It lives in
// the system temp folder under a short name, so that socket paths below it
// stay within the 108 bytes of sun_path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "testsupport/leftovers.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// What the libraries allocate in their load-time initialisers, before main,
// stays for the life of the process and is not leak-checked: the program's
// first initialiser, which runs before any library's, turns LeakSanitizer's
// check off on this thread, and main turns it on again. The one such
// allocation that LeakSanitizer reported (in the WebRTC adapter's tests and
// in the agents of the phone and two-computer tests) is GLib's first quark
// table, which GLib leaves behind on purpose once the table grows, so that
// lookups need no lock. It cannot be suppressed by its frames: the fast
// unwinder cannot walk through GLib (built without frame pointers), so its
// stack is malloc and g_malloc alone, as is that of nearly every GLib
// allocation, a GStreamer object our code forgets to unref included. The
// agent program does the same around the load of its module (main.cpp).
// The same initialiser starts the check for processes left behind, whose
// fork is cheapest before anything else has run (leftovers.h).
void BeforeInitialisers(int, char**, char** envp) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  quenlor::testsupport::StartLeftoverCheck(envp);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const kBeforeInitialisers)(int, char**, char**) =
    BeforeInitialisers;

// Set for the programs a test process starts; a copy of this program that
// gtest starts again for a death test keeps its parent's folders.
constexpr const char* kOwnHome = "QUENLOR_TEST_HOME";

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  std::string home;
  bool own = false;
  if (const char* inherited = getenv(kOwnHome); inherited && *inherited) {
    home = inherited;
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlor-home-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("test main: mkdtemp");
      return 1;
    }
    home = tmpl;
    own = true;
    // Other users may pass through, as through the system temp folder, but
    // not list it: the rigs that run a server as a user of their own (sshd,
    // Dovecot) keep its files in a temporary folder below.
    (void)chmod(home.c_str(), 0711);
    const std::string config = home + "/.config", local = home + "/.local", data = local + "/share",
                      cache = home + "/.cache", state = local + "/state", runtime = home + "/run",
                      tmp = home + "/tmp";
    if (!MakeFolder(config) || !MakeFolder(local) || !MakeFolder(data) || !MakeFolder(cache) ||
        !MakeFolder(state) || !MakeFolder(runtime) || !MakeFolder(tmp) || chmod(tmp.c_str(), 0711) != 0) {
      std::perror("test main: mkdir");
      return 1;
    }
    setenv(kOwnHome, home.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
  }

  // The first process of the program checks that the tests leave no
  // process behind, and removes the home folder after them.
  if (own) quenlor::testsupport::WatchHome(home);

  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
