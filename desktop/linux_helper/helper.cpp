#include "desktop/linux_helper/helper.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "desktop/context/context.h"
#include "desktop/textutil/textutil.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::linux_helper {

std::string_view BundleTypeName(BundleType b) {
  switch (b) {
    case BundleType::kDeb:
      return "deb";
    case BundleType::kRpm:
      return "rpm";
    case BundleType::kAppImage:
      return "appimage";
    case BundleType::kMsi:
      return "msi";
    case BundleType::kNsis:
      return "nsis";
    case BundleType::kUnknown:
      break;
  }
  return "unknown";
}

BundleType ParseBundleType(std::string_view name) {
  for (BundleType b :
       {BundleType::kDeb, BundleType::kRpm, BundleType::kAppImage, BundleType::kMsi, BundleType::kNsis}) {
    if (base::EqualFold(name, BundleTypeName(b))) return b;
  }
  return BundleType::kUnknown;
}

BundleType BuildBundleType() {
#ifdef QUENLOR_BUNDLE_TYPE
  return ParseBundleType(QUENLOR_BUNDLE_TYPE);
#else
  return BundleType::kUnknown;
#endif
}

namespace {

// The longest an error line taken from the helper's output may be, in characters.
constexpr size_t kErrorLineLimit = 200;

// Runs the program to its end (or the stop) with its input connected to
// nothing and both output streams captured. No time limit: the callers wait
// for it.
base::Result<base::Output> RunToEnd(const std::string& program, std::vector<std::string> args, const base::Stop* stop) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.in = base::Stdio::Null();
  base::CaptureOptions opts;
  opts.stop = stop;
  return base::RunCapture(std::move(cmd), opts);
}

std::string TrimmedText(std::string_view bytes) {
  const std::string text = base::RepairUTF8(bytes);
  return std::string(base::TrimSpaceRunes(text));
}

// The last line of the error output that is not blank, trimmed and cut;
// "failed" when every line is blank.
std::string LastErrorLine(std::string_view err) {
  const std::vector<std::string> lines = textutil::CollectNonblankLines(base::RepairUTF8(err));
  if (lines.empty()) return "failed";
  return std::string(base::CutRunes(base::TrimSpaceRunes(lines.back()), kErrorLineLimit));
}

}  // namespace

Helper::Helper(Deps deps) : deps_(std::move(deps)) {}

std::optional<std::vector<std::string>> Helper::PackageOrigin() const {
  switch (deps_.bundle) {
    case BundleType::kDeb:
      if (!base::FileExists(deps_.paths.deb_sources)) return std::nullopt;
      return std::vector<std::string>{"dpkg-query", "-W", "-f=${Version}", "quenlor"};
    case BundleType::kRpm:
      if (!base::FileExists(deps_.paths.rpm_repo)) return std::nullopt;
      return std::vector<std::string>{"rpm", "-q", "--qf", "%{VERSION}", "quenlor"};
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Helper::InstalledPackageVersion(const std::vector<std::string>& command) const {
  if (command.empty()) return std::nullopt;
  auto run = RunToEnd(command.front(), std::vector<std::string>(command.begin() + 1, command.end()), deps_.stop);
  if (!run) return std::nullopt;
  // The exit status is not looked at: what was printed decides.
  std::string installed = TrimmedText(run->out);
  if (!context::IsNewerVersion(installed, deps_.version)) return std::nullopt;
  return installed;
}

bool Helper::Allowed() {
  std::call_once(allowed_once_, [this] {
    if (deps_.bundle != BundleType::kDeb && deps_.bundle != BundleType::kRpm) return;
    struct stat st {};
    if (::stat(deps_.paths.helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    auto run = RunToEnd(deps_.paths.sudo, {"-n", "-l", deps_.paths.helper}, deps_.stop);
    allowed_ = run && run->status.ok();
  });
  return allowed_;
}

base::Result<std::string> Helper::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"-n", deps_.paths.helper};
  all.insert(all.end(), args.begin(), args.end());
  auto run = RunToEnd(deps_.paths.sudo, std::move(all), deps_.stop);
  if (!run) return base::Fail(run.error());
  if (!run->status.ok()) return base::Fail(LastErrorLine(run->err));
  return TrimmedText(run->out);
}

}  // namespace quenlor::desktop::linux_helper
