// The program's printer and clock.
#include "tools/brindlecast/pace.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace quenlor::brindlecast {
namespace {

std::mutex& SayMutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& SayerSink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

std::atomic<Pacer*> installed_pacer{nullptr};

}  // namespace

void Say(const std::string& line) {
  std::lock_guard lock(SayMutex());
  if (auto& sink = SayerSink(); sink) {
    sink(line);
    return;
  }
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void SetSayer(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(SayMutex());
  SayerSink() = std::move(sink);
}

void Pacer::Sleep(Millis d) {
  if (d > Millis::zero()) std::this_thread::sleep_for(d);
}

std::chrono::steady_clock::time_point Pacer::Now() { return std::chrono::steady_clock::now(); }

Pacer& CurrentPacer() {
  static Pacer real;
  Pacer* p = installed_pacer.load();
  return p ? *p : real;
}

void SetPacer(Pacer* pacer) { installed_pacer.store(pacer); }

}  // namespace quenlor::brindlecast
