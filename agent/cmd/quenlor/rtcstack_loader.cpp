// The adapter's entry points as the full command tree sees them: each loads
// quenlor-agent-rtc.so on first use and calls into it (see rtcstack.h).
// Linked into quenlor-agent-full ahead of the libraries, so that the
// adapter's own definitions, and GStreamer with them, stay out of it.
#include <dlfcn.h>

#include <mutex>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "agent/cmd/quenlor/rtcstack.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"

namespace quenlor {
namespace {

struct Loaded {
  const cmd::RtcStack* stack = nullptr;
  std::string err;
};

/// The module, loaded once; never unloaded, since what it makes lives on.
const Loaded& Stack() {
  static const Loaded loaded = [] {
    Loaded l;
    auto self = base::ExecutablePath();
    if (!self) {
      l.err = base::Format("load the WebRTC stack: %v", self.error());
      return l;
    }
    const std::string path = base::JoinPath(base::DirName(*self), cmd::kRtcStackModule);
#if defined(__SANITIZE_ADDRESS__)
    // What GLib allocates as it loads stays for the life of the process
    // (see main.cpp).
    __lsan_disable();
#endif
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    if (!module) {
      l.err = base::Format("load the WebRTC stack %s: %s", path, dlerror());
      return l;
    }
    using Entry = const cmd::RtcStack* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(module, cmd::kRtcStackEntry));
    if (!entry) {
      l.err = base::Format("load the WebRTC stack %s: no entry", path);
      return l;
    }
    l.stack = entry();
    return l;
  }();
  return loaded;
}

}  // namespace

namespace rtc {

base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Config& config) {
  const Loaded& l = Stack();
  if (!l.stack) return base::Fail(l.err);
  return l.stack->new_peer_connection(config);
}

// Names are asked for only of a connection's states, so the module is
// there by then.
std::string_view Name(State s) {
  const Loaded& l = Stack();
  return l.stack ? l.stack->state_name(s) : "unknown";
}

std::string_view Name(IceState s) {
  const Loaded& l = Stack();
  return l.stack ? l.stack->ice_state_name(s) : "unknown";
}

}  // namespace rtc
}  // namespace quenlor
