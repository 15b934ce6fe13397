// System image downloads and virtual device creation: one background job at
// a time, whose progress callers poll.
//
// Two rules keep the user's data and choices safe. A virtual device that
// already exists is never replaced: avdmanager runs without --force, and a
// device of the requested name that is found in the device folders is left
// as it is and the job succeeds (the user already has the device asked
// for). The SDK's licences are the user's to accept: sdkmanager's standard
// input is empty, so a licence question is declined, and the job then says
// how to accept them.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "agent/internal/emulator/avd_names.h"
#include "agent/internal/emulator/internal.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/base/waiter.h"

namespace quenlor::emulator {
namespace {

using namespace std::chrono_literals;

constexpr auto kAvdCreateLimit = 120s;
constexpr size_t kMaxLine = 1u << 20;
constexpr size_t kReadChunk = 64u << 10;
constexpr auto kTerminateGrace = 5s;
constexpr std::string_view kDefaultImage = "system-images;android-36;google_apis;x86_64";
constexpr std::string_view kLicencesNotAccepted =
    "the Android SDK licences are not accepted yet: run sdkmanager --licenses "
    "on this computer and accept them";

// An SDK package path as sdkmanager takes it ("system-images;android-35;
// google_apis;x86_64", "platforms;android-35"); never an option.
bool ValidPackage(std::string_view id) {
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9._;-]*$)");
  return RE2::FullMatch(id, re);
}

// The names avdmanager accepts for a device.
bool ValidAvdName(std::string_view name) {
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9._-]*$)");
  return RE2::FullMatch(name, re);
}

// A hardware profile id may hold blanks ("6.7in Foldable") but is never an
// option and holds no control characters.
bool ValidProfile(std::string_view id) {
  if (id.empty() || id.front() == '-') return false;
  return std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The API level of an image id: its second field without "android-".
std::string ImageApi(std::string_view id) {
  auto fields = base::Split(id, ';');
  if (fields.size() < 2) return std::string(id);
  std::string_view f = fields[1];
  if (base::HasPrefix(f, "android-")) f.remove_prefix(8);
  return std::string(f);
}

// The images of every SDK root that hold a system.img, highest API level first.
std::vector<std::string> InstalledImages() {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& root : AndroidSdks()) {
    std::string images = base::JoinPath(root, "system-images");
    for (const auto& platform : base::ListNames(images).value_or(std::vector<std::string>{})) {
      std::string pdir = base::JoinPath(images, platform);
      for (const auto& tag : base::ListNames(pdir).value_or(std::vector<std::string>{})) {
        for (const auto& abi : base::ListNames(base::JoinPath(pdir, tag)).value_or(std::vector<std::string>{})) {
          if (!internal::HasSystemImage(root, platform, tag, abi)) continue;
          auto id = base::Format("system-images;%s;%s;%s", platform, tag, abi);
          if (seen.insert(id).second) ids.push_back(std::move(id));
        }
      }
    }
  }
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return internal::VerLess(ImageApi(b), ImageApi(a));
  });
  return ids;
}

// The device folder that already holds a device of the name, or "".
std::string ExistingAvd(const std::string& name) {
  for (const auto& folder : internal::AvdFolders()) {
    for (const auto& suffix : {".avd", ".ini"}) {
      struct stat st {};
      if (::lstat(base::JoinPath(folder, name + suffix).c_str(), &st) == 0) return folder;
    }
  }
  return "";
}

// Splits a tool's output into lines at line feeds and carriage returns (the
// SDK manager redraws its progress bar with the latter). A line longer than
// kMaxLine is dropped.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void Feed(std::string_view data) {
    while (!data.empty()) {
      auto end = data.find_first_of("\r\n");
      auto piece = data.substr(0, end);
      if (!skipping_) {
        if (buf_.size() + piece.size() > kMaxLine) {
          skipping_ = true;
          buf_.clear();
        } else {
          buf_.append(piece);
        }
      }
      if (end == std::string_view::npos) return;
      if (!skipping_) on_line_(buf_);
      buf_.clear();
      skipping_ = false;
      data.remove_prefix(end + 1);
    }
  }
  void Finish() {
    if (!skipping_ && !buf_.empty()) on_line_(buf_);
    buf_.clear();
    skipping_ = false;
  }

 private:
  std::function<void(std::string_view)> on_line_;
  std::string buf_;
  bool skipping_ = false;
};

}  // namespace

void Manager::DownloadOs(std::string_view platform, std::string_view id) {
  {
    std::lock_guard<std::mutex> lock(progMu_);
    if (prog_.active && !prog_.done) return;
    prog_ = OsProgress{true, std::string(id), "Starting\u2026", -1, false, ""};
  }
  try {
    tasks_->Go([this, p = std::string(platform), i = std::string(id)] { runJob(p, i); });
  } catch (const std::system_error& e) {
    // Without its task the job would count as running for ever.
    updateProgress([&](OsProgress& p) {
      p.done = true;
      p.pct = 1;
      p.message = "failed";
      p.err = base::Format("start the download: %s", e.what());
    });
  }
}

OsProgress Manager::GetOsProgress() {
  std::lock_guard<std::mutex> lock(progMu_);
  return prog_;
}

void Manager::updateProgress(const std::function<void(OsProgress&)>& change) {
  std::lock_guard<std::mutex> lock(progMu_);
  change(prog_);
}

void Manager::runJob(std::string platform, std::string id) {
  base::Status st;
  if (platform == "android") {
    if (base::HasPrefix(id, "device:"))
      st = addPhone(id.substr(7));
    else
      st = downloadAndroid(id);
  } else if (platform == "ios") {
    st = base::Fail("iOS runtimes are macOS-only");
  } else {
    st = base::Fail(base::Errorf("unknown platform %q", platform));
  }
  updateProgress([&](OsProgress& p) {
    p.done = true;
    p.pct = 1;
    if (st) {
      p.message = "Downloaded";
    } else {
      p.err = st.error().message();
      p.message = "failed";
    }
  });
}

base::Status Manager::downloadAndroid(const std::string& id) {
  if (!ValidPackage(id)) return base::Fail(base::Errorf("invalid system image id %q", id));
  updateProgress([&](OsProgress& p) { p.message = "Downloading " + id; });
  if (auto st = runSdk({id}); !st) return st;
  std::string name = "quenlor-android-" + ImageApi(id);
  updateProgress([&](OsProgress& p) {
    p.message = "Creating " + name;
    p.pct = -1;
  });
  return createAvd(name, id, "pixel");
}

base::Status Manager::addPhone(const std::string& profile) {
  if (!ValidProfile(profile)) return base::Fail(base::Errorf("invalid phone profile %q", profile));
  std::string label = profile;
  for (const auto& p : internal::AndroidProfiles())
    if (p.id == profile) label = std::string(p.label);

  std::string image;
  if (auto images = InstalledImages(); !images.empty()) {
    image = images.front();
  } else {
    updateProgress([](OsProgress& p) { p.message = "Downloading Android 16 (large)\u2026"; });
    if (auto st = runSdk({std::string(kDefaultImage)}); !st) return st;
    image = std::string(kDefaultImage);
  }
  updateProgress([&](OsProgress& p) {
    p.message = "Adding " + label + "\u2026";
    p.pct = -1;
  });
  return createAvd(internal::AvdNameFor(label), image, profile);
}

base::Status Manager::createAvd(const std::string& name, const std::string& image, const std::string& profile) {
  if (!ValidAvdName(name)) return base::Fail(base::Errorf("invalid virtual device name %q", name));
  if (auto folder = ExistingAvd(name); !folder.empty()) {
    log_.Info("virtual device already exists; leaving it as it is", {{"name", name}, {"folder", folder}});
    return base::Ok();
  }
  std::string answers;
  for (int i = 0; i < 20; ++i) answers += "no\n";
  auto run = internal::RunCombined(SdkJavaCmd("avdmanager", {"create", "avd", "-n", name, "-k", image, "-d", profile}),
                                   kAvdCreateLimit, &stop_, answers);
  if (run.status) return base::Ok();
  std::string tail = internal::Trim500(run.out);
  log_.Warn("virtual device creation failed", {{"name", name}, {"err", run.status.error()}, {"out", tail}});
  // Without output the failure itself is the only explanation.
  if (base::TrimSpace(tail).empty()) tail = run.status.error().message();
  return base::Fail(base::Error(base::Format("avdmanager: %s", tail), run.status.error()));
}

base::Status Manager::runSdk(const std::vector<std::string>& args) {
  static const RE2 licenceRe(R"((?i)(licen[cs]es?\b.*\bnot\s+(been\s+)?accepted|\baccept\?\s*\(y/n\)))");
  bool licenceAsked = false;
  auto st = runProgressCmd(SdkJavaCmd("sdkmanager", args), "sdkmanager", opts_.sdk_stall, [&](std::string_view line) {
    if (RE2::PartialMatch(line, licenceRe)) licenceAsked = true;
  });
  if (!st && licenceAsked && !st.error().Is("timeout") && !st.error().Is("canceled"))
    return base::Fail(base::Error(std::string(kLicencesNotAccepted), st.error()));
  return st;
}

base::Status Manager::runProgressCmd(base::Command cmd, std::string_view name, std::chrono::milliseconds stall,
                                     const std::function<void(std::string_view)>& on_line) {
  // Nothing on standard input: every question the tool asks is declined.
  cmd.in = base::Stdio::Null();
  cmd.out = base::Stdio::Pipe();
  cmd.err = base::Stdio::Pipe();
  auto proc = base::Process::Start(cmd);
  if (!proc) return base::Fail(base::Errorf("spawn %s: %w", name, proc.error()));

  // No time limit of its own: a download on a slow link takes what it
  // takes. Only a tool that has printed nothing for `stall` is taken for
  // stuck.
  const base::Waiter waiter(stop_);
  auto lastOutput = base::Waiter::Clock::now();

  static const RE2 pctRe(R"((\d+)\s*%)");
  auto handle = [&](std::string_view raw) {
    auto line = base::TrimSpace(raw);
    if (line.empty()) return;
    std::optional<double> pct;
    std::string digits;
    if (RE2::PartialMatch(line, pctRe, &digits))
      if (auto v = base::ParseInt(digits)) pct = static_cast<double>(std::min<long long>(*v, 100)) / 100;
    std::string message = base::RepairUTF8(line);
    updateProgress([&](OsProgress& p) {
      p.message = std::move(message);
      if (pct) p.pct = *pct;
    });
    if (on_line) on_line(line);
  };
  LineSplitter outLines(handle), errLines(handle);

  struct Stream {
    int fd;
    LineSplitter* lines;
  } streams[2] = {{proc->fd(base::Process::Stream::kOut), &outLines},
                  {proc->fd(base::Process::Stream::kErr), &errLines}};
  // Reads what a stream holds now; false at its end.
  auto drain = [&](Stream& s, bool once) {
    char buf[kReadChunk];
    for (;;) {
      ssize_t n = ::read(s.fd, buf, sizeof buf);
      if (n > 0) {
        lastOutput = base::Waiter::Clock::now();
        s.lines->Feed({buf, static_cast<size_t>(n)});
        if (once) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      s.lines->Finish();
      s.fd = -1;
      return false;
    }
  };

  bool stopped = false, stalled = false;
  for (;;) {
    if (streams[0].fd < 0 && streams[1].fd < 0) break;
    pollfd fds[3];
    int n = 0;
    for (auto& s : streams)
      if (s.fd >= 0) fds[n++] = {s.fd, POLLIN, 0};
    int pidIndex = -1;
    if (proc->pidfd() >= 0) {
      pidIndex = n;
      fds[n++] = {proc->pidfd(), POLLIN, 0};
    }
    // Stopped, stalled, or no way to wait any more: end the tool rather than hang.
    const base::Wake woke = waiter.Wait(std::span<pollfd>(fds, static_cast<size_t>(n)), lastOutput + stall);
    if (woke != base::Wake::kReady) {
      stopped = true;
      stalled = woke == base::Wake::kTimedOut;
      break;
    }
    int i = 0;
    for (auto& s : streams)
      if (s.fd >= 0 && fds[i++].revents) drain(s, true);
    if (pidIndex >= 0 && fds[pidIndex].revents) {
      // The tool has ended: take what it wrote, but do not wait for the
      // end of streams that something it left running may still hold.
      for (auto& s : streams)
        if (s.fd >= 0) {
          ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
          if (drain(s, false)) s.lines->Finish();
        }
      break;
    }
  }

  if (stopped) {
    proc->Terminate(kTerminateGrace);
    if (stalled)
      return base::Fail(base::Errorf(
          "%s failed: %w", name,
          base::Error("no progress for " + base::FormatDuration(stall)).WithKind("timeout")));
    return base::Fail(base::Errorf("%s failed: %w", name, base::Error("canceled").WithKind("canceled")));
  }
  auto status = proc->Wait();
  if (!status) return base::Fail(base::Errorf("%s failed: %w", name, status.error()));
  if (!status->ok())
    return base::Fail(base::Errorf("%s failed: %w", name, base::Error(status->ToString()).WithCode(status->code)));
  return base::Ok();
}

}  // namespace quenlor::emulator
