#include "agent/internal/telemetry/sender.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "agent/internal/sysinfo/sysinfo.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

#ifndef QUENLOR_VCS_REVISION
#define QUENLOR_VCS_REVISION ""
#endif

namespace quenlor::telemetry {
namespace {

bool ValidInstallID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> ReadInstallID(const std::string& path) {
  auto data = base::ReadFile(path, 4096);
  if (!data) return std::nullopt;
  std::string id = base::ToLower(base::TrimSpace(*data));
  if (!ValidInstallID(id)) return std::nullopt;
  return id;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

base::Result<std::string> newUUID() {
  unsigned char b[16];
  if (auto st = base::RandomFill(b, sizeof b); !st) return base::Fail(st.error());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

base::Result<std::string> InstallID(const std::string& dir) {
  const std::string path = base::JoinPath(dir, "install_id");
  if (auto id = ReadInstallID(path)) return *id;
  if (!base::MkdirAll(dir, 0700)) return newUUID();
  auto made = newUUID();
  if (!made) return made;
  std::string id = std::move(*made);
  std::string line = id + "\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Another process is creating it right now: give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto other = ReadInstallID(path)) return *other;
  } else if (fd >= 0) {
    bool ok = base::WriteFull(fd, line);
    if (close(fd) != 0) ok = false;
    if (ok) return id;
  }
  (void)base::WriteFileAtomic(path, line, 0600);
  return id;
}

std::string buildIDFrom(std::string_view revision) {
  if (revision.size() < 7) return "";
  return std::string(revision.substr(0, 12));
}

std::string buildID() { return buildIDFrom(QUENLOR_VCS_REVISION); }

std::string osVersionFrom(std::string_view release) {
  int parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int p = 0; p < 3; ++p) {
    size_t start = i;
    long long v = 0;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9' && i - start < 9) {
      v = v * 10 + (release[i] - '0');
      ++i;
    }
    if (i == start) {
      if (p == 0) return "";
      break;
    }
    parts[p] = static_cast<int>(v);
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d.%d.%d", parts[0], parts[1], parts[2]);
  return buf;
}

std::string osVersion() {
  struct utsname u;
  if (uname(&u) != 0) return "";
  return osVersionFrom(u.release);
}

std::string locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = base::Getenv(name);
    if (v.empty() || v == "C" || v == "POSIX") continue;
    if (size_t cut = v.find_first_of(".@"); cut != std::string::npos) v.resize(cut);
    for (char& c : v)
      if (c == '_') c = '-';
    if (!v.empty() && v.size() <= 20) return v;
  }
  return "";
}

std::string hwClean(std::string_view s, size_t n) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (IsSpace(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return std::string(base::TruncateUTF8(out, n));
}

std::string modelName(std::string_view vendor, std::string_view product) {
  std::string v(base::TrimSpace(vendor)), p(base::TrimSpace(product));
  if (v.empty() || p.empty()) return p.empty() ? std::string() : p;
  if (base::ToLower(p).find(base::ToLower(v)) != std::string::npos) return p;
  return v + " " + p;
}

int64_t ramGB(uint64_t bytes) {
  constexpr uint64_t kGiB = 1ull << 30;
  return static_cast<int64_t>((bytes + kGiB / 2) / kGiB);
}

Hardware probeHardware() {
  Hardware hw;
  hw.cpus = std::thread::hardware_concurrency();
  auto read = [](const char* path) {
    auto r = base::ReadFile(path, 1 << 20);
    return r ? *r : std::string();
  };
  hw.model = modelName(read("/sys/class/dmi/id/sys_vendor"), read("/sys/class/dmi/id/product_name"));
  std::string cpuinfo = read("/proc/cpuinfo");
  for (const auto& line : base::Split(cpuinfo, '\n')) {
    if (!base::HasPrefix(line, "model name")) continue;
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      hw.cpu = std::string(base::TrimSpace(std::string_view(line).substr(colon + 1)));
      break;
    }
  }
  // From the kernel's own table, not sysinfo::Get: that probe runs outside
  // programs which can take seconds, and this runs on the way to serving.
  hw.ram_bytes = sysinfo::parseMemInfo(read("/proc/meminfo"));
  return hw;
}

Props hardwareProps(const Hardware& hw) {
  Props p;
  p["cpus"] = static_cast<int64_t>(hw.cpus);
  if (std::string m = hwClean(hw.model, 60); !m.empty()) p["model"] = m;
  if (std::string c = hwClean(hw.cpu, 80); !c.empty()) p["cpu"] = c;
  if (hw.ram_bytes > 0) p["ram_gb"] = ramGB(hw.ram_bytes);
  return p;
}

}  // namespace quenlor::telemetry
