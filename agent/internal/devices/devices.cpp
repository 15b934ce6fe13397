// The phones connected to this computer, as "adb devices -l" lists them.
#include "agent/internal/devices/devices.h"

#include <array>
#include <chrono>

#include "agent/internal/emulator/emulator.h"
#include "agent/internal/exec/env.h"
#include "agent/internal/exec/lookpath.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::devices {
namespace {

constexpr std::chrono::seconds kAdbLimit{10};
constexpr size_t kOutTail = 500;

// The state words that make a line of adb's list a device line.
constexpr std::array<std::string_view, 10> kAdbStates = {
    "device",   "unauthorized", "offline",    "authorizing", "connecting",
    "recovery", "sideload",     "bootloader", "rescue",      "no"};

bool IsAdbState(std::string_view w) {
  for (auto s : kAdbStates)
    if (s == w) return true;
  return false;
}

// The last 500 bytes of the output, from a character's first byte on.
std::string Tail(std::string_view out) {
  if (out.size() <= kOutTail) return std::string(out);
  size_t start = out.size() - kOutTail;
  while (start < out.size() && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) ++start;
  return std::string(out.substr(start));
}

}  // namespace

std::vector<Device> ParseADBDevices(std::string_view out) {
  std::vector<Device> devices;
  for (const std::string &raw : base::Split(out, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || base::HasPrefix(line, "List of devices") || base::HasPrefix(line, "*")) continue;
    auto words = base::Fields(line);
    if (words.size() < 2 || !IsAdbState(words[1])) continue;
    if (base::HasPrefix(words[0], "emulator-")) continue;
    std::string model;
    for (size_t i = 2; i < words.size(); ++i) {
      if (!base::HasPrefix(words[i], "model:")) continue;
      model = std::string(words[i].substr(6));
      for (char &c : model)
        if (c == '_') c = ' ';
    }
    Device d;
    d.ID = std::string(words[0]);
    d.Name = model.empty() ? d.ID : model;
    d.Platform = "android";
    d.Model = model;
    d.State = std::string(words[1]);
    devices.push_back(std::move(d));
  }
  return devices;
}

Manager::Manager(base::Logger log) : log_(std::move(log)) {}

Listing Manager::List() {
  Listing l;
  l.devices = listAndroid();
  return l;
}

std::vector<Device> Manager::listAndroid() {
  std::string adb = emulator::AndroidTool("adb");
  if (adb == "adb") {
    auto found = exec::LookPath(adb, exec::Environ());
    if (!found) return {};
    adb = *found;
  }
  base::Command cmd;
  cmd.program = adb;
  cmd.args = {"devices", "-l"};
  cmd.env = emulator::AndroidEnv();
  auto run = base::RunCapture(std::move(cmd), kAdbLimit);
  if (!run) {
    log_.Warn("adb devices failed", {{"err", run.error()}, {"out", ""}});
    return {};
  }
  std::string out = run->out + run->err;
  if (!run->status.ok()) {
    log_.Warn("adb devices failed", {{"err", run->status.ToString()}, {"out", Tail(out)}});
    return {};
  }
  return ParseADBDevices(out);
}

}  // namespace quenlor::devices
