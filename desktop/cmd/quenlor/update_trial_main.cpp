// quenlor-update-trial: the desktop application as its update tests run it
// from an install folder of theirs. It is the application itself with a few
// things set from the environment instead of built in:
//
//   - the version is the text of the file "trial-version" beside the program
//     (when present), so that two copies of one build are two versions;
//   - QUENLOR_TRIAL_FEED (the manifest's address), QUENLOR_TRIAL_PUBKEY (the
//     base64 minisign key) and QUENLOR_TRIAL_CA (a PEM file) make the feed;
//   - QUENLOR_TRIAL_WATCHDOG_WAIT, QUENLOR_TRIAL_CONFIRM_HEALTHY and
//     QUENLOR_TRIAL_CONFIRM_LIMIT (whole seconds), QUENLOR_TRIAL_CONFIRM_TICK
//     and QUENLOR_TRIAL_SELFTEST_DELAY (milliseconds) shorten the waits;
//   - QUENLOR_TRIAL_STDERR names a file that standard error is appended to,
//     so that a copy the watchdog starts (with no standard streams) is heard.
//
// No tray, no set-up task of the start and no background update loop: the
// update self-test (QUENLOR_UPDATE_SELFTEST) is what installs. Each start
// writes one line "[trial] started pid=<pid> version=<version> program=<path>"
// to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/telemetry/process_hooks.h"
#include "pkg/base/error.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace {

namespace app = quenlor::desktop::app;
namespace updates = quenlor::desktop::updates;
namespace base = quenlor::base;

[[noreturn]] void OnTerminate() {
  quenlor::desktop::telemetry::ReportTerminate();
  const std::string what = base::CurrentExceptionText("unknown error");
  std::fprintf(stderr, "quenlor-update-trial: panicked: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A whole non-negative number from the variable; none when unset or not one.
std::optional<int64_t> EnvNumber(const char* name) {
  auto v = Env(name);
  if (!v) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n < 0) {
    std::fprintf(stderr, "[trial] ignoring %s=%s: not a whole number\n", name, v->c_str());
    return std::nullopt;
  }
  return n;
}

// Appends standard error to the file the test names.
void RedirectStderr() {
  auto path = Env("QUENLOR_TRIAL_STDERR");
  if (!path) return;
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);  // the duplicate is not close-on-exec: a restart keeps it
  ::close(fd);
}

app::Options TrialOptions() {
  app::Options opts;
  opts.tray = false;
  opts.first_launch_setup = false;
  opts.update_loop = false;
  opts.bundle = quenlor::desktop::linux_helper::BundleType::kUnknown;

  updates::FeedConfig feed;
  if (auto v = Env("QUENLOR_TRIAL_FEED")) feed.endpoints = {*v};
  if (auto v = Env("QUENLOR_TRIAL_PUBKEY")) feed.pubkey = *v;
  if (auto v = Env("QUENLOR_TRIAL_CA")) feed.ca_file = *v;
  feed.bundle_type = "unknown";
  opts.update_feed = feed;

  updates::Timings t;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (auto n = EnvNumber("QUENLOR_TRIAL_WATCHDOG_WAIT")) t.watchdog_wait = seconds(*n);
  if (auto n = EnvNumber("QUENLOR_TRIAL_CONFIRM_HEALTHY")) t.confirm_healthy = seconds(*n);
  if (auto n = EnvNumber("QUENLOR_TRIAL_CONFIRM_LIMIT")) t.confirm_limit = seconds(*n);
  if (auto n = EnvNumber("QUENLOR_TRIAL_CONFIRM_TICK")) t.confirm_tick = milliseconds(*n);
  if (auto n = EnvNumber("QUENLOR_TRIAL_SELFTEST_DELAY")) t.selftest_delay = milliseconds(*n);
  opts.update_timings = t;
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(OnTerminate);
  RedirectStderr();
  auto ctx = app::BuildContextOnBigStack();

  const auto program = base::ExecutablePath();
  if (program) {
    const std::string file = base::JoinPath(base::DirName(*program), "trial-version");
    if (auto text = base::ReadFile(file, 4096)) {
      const std::string version(base::TrimSpace(*text));
      if (!version.empty()) ctx.config.version = version;
    }
  }
  std::fprintf(stderr, "[trial] started pid=%d version=%s program=%s\n", static_cast<int>(::getpid()),
               ctx.config.version.c_str(), program ? program->c_str() : "unknown");
  std::fflush(stderr);
  return app::Run(argc, argv, std::move(ctx), TrialOptions());
}
