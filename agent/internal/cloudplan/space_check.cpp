// The space check before an Android build on a managed cloud computer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "agent/internal/cloudplan/cloudplan.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"

namespace quenlor::cloudplan {

namespace {

constexpr int64_t kToolsBytes = 1073741824;        // JDK and platform tools
constexpr int64_t kNDKBytes = 2362232012;          // the NDK
constexpr int64_t kGradleCacheBytes = 4294967296;  // Gradle's module cache
constexpr int64_t kFirstBuildBytes = 3758096384;   // a project's first build outputs
constexpr int64_t kReleaseBytes = 3221225472;      // a release build's extra outputs
constexpr int64_t kGB = 1000000000;
constexpr int64_t kMaxBytes = std::numeric_limits<int64_t>::max();

int64_t clampBytes(uint64_t v) { return v > static_cast<uint64_t>(kMaxBytes) ? kMaxBytes : static_cast<int64_t>(v); }

std::string join(const std::string& a, std::string_view b) { return base::JoinPath(a, b); }

}  // namespace

base::Result<Usage> VolumeOf(const std::string& folder) {
  auto d = sysinfo::DiskAt(folder);
  if (!d) return base::Fail(d.error());
  return Usage{d->TotalBytes, d->TotalBytes - std::min(d->FreeBytes, d->TotalBytes)};
}

bool Managed() {
  const char* v = std::getenv("QUENLOR_MANAGED");
  return v && std::string_view(v) == "1";
}

bool hasTools(const std::string& home) {
  const char* java_home = std::getenv("JAVA_HOME");
  std::string jdk = java_home && *java_home ? java_home : join(join(home, ".quenlor"), "jdk-17");
  return base::FileExists(join(jdk, "bin/javac")) && base::FileExists(join(home, ".android-sdk/platform-tools/adb"));
}

bool hasAny(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (stat(join(folder, e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

std::string human(int64_t bytes) {
  double gb = static_cast<double>(bytes) / static_cast<double>(kGB);
  char buf[64];
  std::snprintf(buf, sizeof buf, gb >= 10 ? "%.0f GB" : "%.1f GB", gb);
  return buf;
}

int64_t Need(const std::string& home, const std::string& project, bool release) {
  int64_t need = 0;
  if (!hasTools(home)) need += kToolsBytes;
  if (!hasAny(join(home, ".android-sdk/ndk"))) need += kNDKBytes;
  if (!base::FileExists(join(home, ".gradle/caches/modules-2"))) need += kGradleCacheBytes;
  if (!base::FileExists(join(project, "android/app/build")) && !base::FileExists(join(project, "app/build"))) {
    need += kFirstBuildBytes;
  }
  if (release) need += kReleaseBytes;
  return need;
}

base::Result<std::string> Check(const Plan& plan, const std::string& home, const std::string& project, bool release,
                                const DiskFunc& disk) {
  int64_t need = Need(home, project, release);
  if (need == 0) return std::string();
  auto usage = disk(home);
  if (!usage) return std::string();
  // A storage size too large for bytes counts as the largest.
  int64_t recorded = plan.storage_gb > kMaxBytes / kGB ? kMaxBytes : plan.storage_gb * kGB;
  int64_t capacity = std::max(clampBytes(usage->total), recorded);
  int64_t used = clampBytes(usage->used);
  int64_t free = capacity - used;  // both are at least 0: no overflow
  if (free - need < kMargin) {
    return base::Fail(base::Format(
        "This Android build needs about %s of space, and your cloud computer has %s free of %s. Free up space or add "
        "storage (Devices \u22ee \u2192 Manage cloud computer), then try again.",
        human(need + kMargin), human(free < 1 ? 0 : free), human(capacity)));
  }
  std::string note =
      base::Format("Note: this Android build uses about %s of your cloud computer's space (%s free of %s).",
                   human(need), human(free), human(capacity));
  if (!hasAny(join(home, ".android-sdk/ndk"))) {
    note += std::string(" The first one also downloads about ") + (hasTools(home) ? "2" : "2.5") +
            " GB of Android tools and can take 25 to 40 minutes.";
  }
  return note;
}

base::Result<std::string> AndroidCheck(const Plan& plan, const std::string& project, bool release,
                                       const DiskFunc& disk) {
  if (!Managed()) return std::string();
  auto home = base::HomeDir();
  if (!home) return std::string();
  return Check(plan, *home, project, release, disk);
}

}  // namespace quenlor::cloudplan
