// System image downloads and virtual device creation.
#include "agent/internal/emulator/internal.h"

namespace quenlor::emulator {
void Manager::DownloadOs(std::string_view, std::string_view) {}
OsProgress Manager::GetOsProgress() {
  std::lock_guard<std::mutex> lock(progMu_);
  return prog_;
}
void Manager::runJob(std::string, std::string) {}
void Manager::updateProgress(const std::function<void(OsProgress &)> &change) {
  std::lock_guard<std::mutex> lock(progMu_);
  change(prog_);
}
} // namespace quenlor::emulator
