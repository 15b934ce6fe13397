#include "agent/internal/peer/rtc/runtime.h"

#include <gst/gst.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "pkg/base/format.h"

namespace quenlor::rtc {

namespace {

// The callback pool: a few threads, and one more for each callback that
// blocks, up to a limit beyond which callbacks wait their turn.
PoolOptions CallbackPool() {
  PoolOptions o;
  o.core = 4;
  o.max = 256;
  return o;
}

// The elements a peer connection is built from; their absence is reported
// by name instead of as a failed connection later.
constexpr const char* kElements[] = {"webrtcbin", "nicesrc", "nicesink", "dtlsenc", "sctpenc", "appsrc"};

struct Task {
  std::function<void()> fn;
};

gboolean RunOnce(gpointer data) {
  static_cast<Task*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void FreeCall(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

Runtime::Runtime() : pool_(CallbackPool()) {}

namespace {

// The stack's DTLS runs OpenSSL on GStreamer's threads, which outlive main:
// GStreamer keeps them in its thread pools. OpenSSL by default frees its
// state in an exit handler, while those threads may still use it or be
// ending (and freeing their own OpenSSL state) - a crash at exit. So the
// process leaves OpenSSL's state to the system, decided before anything
// in the process starts OpenSSL (OpenSSL heeds only the first call).
const bool openssl_kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

Runtime* the_runtime = nullptr;
void WaitAtExit() { the_runtime->WaitStopped(); }
}  // namespace

base::Result<Runtime*> Runtime::Get() {
  // Never destroyed: the loop and the elements it drives may be in use until
  // the process ends.
  static base::Result<Runtime*> rt = []() -> base::Result<Runtime*> {
    auto* r = new Runtime();
    if (auto s = r->Start(); !s) return base::Fail(s.error());
    the_runtime = r;
    std::atexit(WaitAtExit);
    return r;
  }();
  return rt;
}

void Runtime::StoppingBegun() {
  std::lock_guard lk(stop_mu_);
  ++stopping_;
}

void Runtime::StoppingDone() {
  {
    std::lock_guard lk(stop_mu_);
    --stopping_;
  }
  stop_cv_.notify_all();
}

void Runtime::WaitStopped() {
  std::unique_lock lk(stop_mu_);
  stop_cv_.wait_for(lk, kExitWait, [&] { return stopping_ == 0; });
}

base::Status Runtime::Start() {
  GError* err = nullptr;
  if (!gst_init_check(nullptr, nullptr, &err)) {
    std::string why = err ? err->message : "unknown error";
    g_clear_error(&err);
    return base::Fail("WebRTC stack: initialise GStreamer: " + why);
  }
  for (const char* name : kElements) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return base::Fail(base::Format("WebRTC stack: GStreamer element %q is not installed", name));
    gst_object_unref(f);
  }
  ctx_ = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  try {
    std::thread([this, loop, &mu, &cv, &running] {
      g_main_context_push_thread_default(ctx_);
      // Tells the starter once the loop owns the context, so that OnLoop
      // holds from the first task on.
      GSource* ready = g_idle_source_new();
      auto* c = new Task{[&] {
        std::lock_guard lk(mu);
        running = true;
        cv.notify_all();
      }};
      g_source_set_callback(ready, RunOnce, c, FreeCall);
      g_source_attach(ready, ctx_);
      g_source_unref(ready);
      g_main_loop_run(loop);
    }).detach();
  } catch (const std::system_error& e) {
    return base::Fail(std::string("WebRTC stack: start the event loop: ") + e.what());
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return running; });
  return base::Ok();
}

void Runtime::Post(std::function<void()> fn) {
  GSource* s = g_idle_source_new();
  // At the default priority rather than idle's, so that marshalled calls are
  // not starved by the loop's other sources.
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(s, RunOnce, new Task{std::move(fn)}, FreeCall);
  g_source_attach(s, ctx_);
  g_source_unref(s);
}

void Runtime::Call(const std::function<void()>& fn) {
  if (OnLoop()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Post([&] {
    fn();
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

bool Runtime::OnLoop() const { return g_main_context_is_owner(ctx_); }

}  // namespace quenlor::rtc
