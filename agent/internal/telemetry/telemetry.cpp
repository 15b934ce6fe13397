#include "agent/internal/telemetry/telemetry.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "pkg/base/error.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::telemetry {
namespace {

std::atomic<Uploader*> g_current{nullptr};

// Every uploader ever published stays alive: other threads may still hold
// the pointer they loaded.
std::mutex g_keep_mu;
std::vector<std::shared_ptr<Uploader>>& Kept() {
  static auto* v = new std::vector<std::shared_ptr<Uploader>>();
  return *v;
}

std::string Demangle(const char* name) {
  if (!name) return "";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

bool RuntimeFrame(std::string_view fn, std::string_view object) {
  for (std::string_view p : {"__cxa", "_Unwind", "__gxx", "__libc", "std::", "__gnu_cxx::", "__cxxabiv1"})
    if (base::HasPrefix(fn, p)) return true;
  for (std::string_view o : {"libstdc++", "libgcc_s", "libc.so", "libc-"})
    if (object.find(o) != std::string_view::npos) return true;
  return false;
}

// Frames of this package's own reporting code, above which the fault's
// frames start.
bool ReportFrame(std::string_view fn) {
  return fn.find("quenlor::telemetry::topFrames") != std::string_view::npos ||
         fn.find("quenlor::telemetry::reportCurrentException") != std::string_view::npos ||
         fn.find("quenlor::telemetry::Recover") != std::string_view::npos ||
         fn.find("quenlor::telemetry::FaultScope::ReportException") != std::string_view::npos ||
         fn.find("quenlor::telemetry::reportTerminate") != std::string_view::npos ||
         fn.find("quenlor::telemetry::(anonymous namespace)::StackText") != std::string_view::npos;
}

struct Frame {
  std::string function;
  std::string object;
  void* pc;
};

std::vector<Frame> CallStack() {
  void* pcs[64];
  int n = backtrace(pcs, 64);
  std::vector<Frame> out;
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    Frame f{"", "", pcs[i]};
    if (dladdr(pcs[i], &info)) {
      f.function = Demangle(info.dli_sname);
      if (info.dli_fname) f.object = info.dli_fname;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string StackText() {
  std::string out;
  for (const auto& f : CallStack()) {
    out += f.function.empty() ? std::string("?") : f.function;
    out += ' ';
    out += base::PathBase(f.object);
    char buf[32];
    std::snprintf(buf, sizeof buf, " %p\n", f.pc);
    out += buf;
  }
  return out;
}

}  // namespace

std::shared_ptr<Uploader> Start(Options options) {
  auto u = Uploader::New(std::move(options));
  {
    std::lock_guard lock(g_keep_mu);
    Kept().push_back(u);
  }
  g_current.store(u.get(), std::memory_order_release);
  return u;
}

Uploader* Current() { return g_current.load(std::memory_order_acquire); }

void Track(std::string_view name, Props props) {
  Uploader* u = Current();
  if (!u) return;
  Event e;
  e.t = "event";
  e.name = name;
  e.props = std::move(props);
  u->enqueue(std::move(e));
}

void Metric(std::string_view name, Props props, double value) {
  Uploader* u = Current();
  if (!u) return;
  Event e;
  e.t = "metric";
  e.name = name;
  e.value = value;
  e.props = std::move(props);
  u->enqueue(std::move(e));
}

double Since(std::chrono::steady_clock::time_point t0) {
  auto d = std::chrono::steady_clock::now() - t0;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void TrackStart(std::string_view host) {
  if (!Current()) return;
  Props p = hardwareProps(probeHardware());
  p["os"] = base::kOS;
  p["arch"] = base::kArch;
  if (!host.empty()) p["host"] = std::string(host);
  Track("agent_start", std::move(p));
}

std::vector<std::string> topFrames(int n) {
  std::vector<Frame> stack = CallStack();
  // Start just below the reporting code; from the top when it is not found.
  size_t start = 0;
  for (size_t i = 0; i < stack.size(); ++i)
    if (ReportFrame(stack[i].function)) start = i + 1;
  std::vector<std::string> out;
  for (size_t i = start; i < stack.size() && static_cast<int>(out.size()) < n; ++i) {
    const Frame& f = stack[i];
    if (RuntimeFrame(f.function, f.object)) continue;
    out.push_back((f.function.empty() ? std::string("?") : f.function) + " " + base::PathBase(f.object));
  }
  return out;
}

void reportCurrentException(std::string_view where) {
  Uploader* u = Current();
  if (!u) return;
  std::string type, message;
  try {
    if (std::type_info* t = abi::__cxa_current_exception_type()) type = Demangle(t->name());
    std::exception_ptr p = std::current_exception();
    if (p) std::rethrow_exception(p);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (const base::Error& e) {
    message = e.message();
  } catch (...) {
    message = type.empty() ? "unknown fault" : type;
  }
  if (type.empty()) type = "unknown";
  std::vector<std::string> parts = {"agent", type};
  for (auto& f : topFrames(5)) parts.push_back(std::move(f));

  Event e;
  e.t = "error";
  e.name = "agent_panic";
  e.props["where"] = std::string(where);
  ErrorInfo x;
  x.type = type;
  x.message = message;
  x.stack = StackText();
  x.fingerprint = Fingerprint(parts);
  x.fatal = true;
  x.handled = false;
  x.count = 1;
  x.breadcrumbs = u->crumbs().snapshot();
  e.error = std::move(x);
  u->enqueue(std::move(e));
  u->Persist();
}

}  // namespace quenlor::telemetry
