#include "agent/internal/headless/awake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/internal/headless/headless.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::headless {
namespace {

class SystemdInhibitor : public Inhibitor {
 public:
  explicit SystemdInhibitor(base::Process p) : p_(std::move(p)) {}
  ~SystemdInhibitor() override {
    // The holder reads its input to the end: closing it ends the holder, and
    // with it the inhibitor.
    p_.CloseFd(base::Process::Stream::kIn);
    if (!p_.WaitFor(std::chrono::seconds(5))) p_.Terminate(std::chrono::seconds(2));
  }
  bool Held() override { return !p_.TryWait().has_value(); }

 private:
  base::Process p_;
};

class Systemd : public Platform {
 public:
  base::Result<std::unique_ptr<Inhibitor>> Inhibit(std::string_view why) override {
    base::Command cmd;
    cmd.program = "systemd-inhibit";
    cmd.args = {"--what=sleep:idle", "--who=quenlor", "--why=" + std::string(why), "--mode=block", "cat"};
    cmd.in = base::Stdio::Pipe();
    cmd.die_with_parent = false;
    auto p = base::Process::Start(cmd);
    if (!p) return base::Fail(p.error().Wrap("keep awake"));
    return std::unique_ptr<Inhibitor>(std::make_unique<SystemdInhibitor>(std::move(*p)));
  }
  base::Status RestartService() override {
    // Without --no-block systemctl would wait for a restart that ends the
    // caller itself when it runs inside the service.
    base::Command cmd;
    cmd.program = "systemctl";
    cmd.args = {"--user", "--no-block", "restart", std::string(kServiceUnit)};
    auto out = base::RunCapture(cmd, std::chrono::seconds(60));
    if (!out) return base::Fail(out.error());
    if (!out->status.ok()) {
      std::string why(base::TrimSpace(out->err));
      return base::Fail(base::Errorf("systemctl --user restart %s: %s%s", kServiceUnit, out->status.ToString(),
                                     why.empty() ? "" : ": " + why));
    }
    return base::Ok();
  }
};

void Record(const std::string& path, std::string_view line) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l(line);
  l += '\n';
  (void)base::WriteFull(fd, l);
  ::close(fd);
}

class StandInInhibitor : public Inhibitor {
 public:
  explicit StandInInhibitor(std::string path) : path_(std::move(path)) {}
  ~StandInInhibitor() override { Record(path_, "release"); }
  bool Held() override { return true; }

 private:
  std::string path_;
};

class StandIn : public Platform {
 public:
  explicit StandIn(std::string path) : path_(std::move(path)) {}
  base::Result<std::unique_ptr<Inhibitor>> Inhibit(std::string_view why) override {
    Record(path_, "inhibit sleep:idle " + std::string(why));
    return std::unique_ptr<Inhibitor>(std::make_unique<StandInInhibitor>(path_));
  }
  base::Status RestartService() override {
    if (path_.empty())
      return base::Fail("this computer has no user service manager (systemd) to restart quenlor.service with");
    Record(path_, "systemctl --user restart " + std::string(kServiceUnit));
    return base::Ok();
  }

 private:
  std::string path_;
};

}  // namespace

std::shared_ptr<Platform> SystemdPlatform() { return std::make_shared<Systemd>(); }

std::shared_ptr<Platform> StandInPlatform(std::string record_path) {
  return std::make_shared<StandIn>(std::move(record_path));
}

std::shared_ptr<Platform> SystemPlatform() {
  std::string record = base::Getenv("QUENLOR_PLATFORM_RECORD");
  if (!record.empty()) return StandInPlatform(std::move(record));
  struct stat st {};
  // The test systemd itself uses to tell whether it booted the computer.
  if (::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return SystemdPlatform();
  return StandInPlatform("");
}

void KeepAwake::SetMode(std::string_view mode) {
  if (!ValidAwakeMode(mode)) return;
  {
    std::lock_guard lock(mu_);
    mode_ = std::string(mode);
    ++generation_;
  }
  changed_.notify_all();
}

std::string KeepAwake::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void KeepAwake::Run(const base::Stop& stop, const AwakeOptions& options) {
  auto sub = stop.OnRaise([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_ptr<Inhibitor> held;
  while (!stop.Raised()) {
    std::unique_lock lock(mu_);
    const std::string mode = mode_;
    const uint64_t seen = generation_;
    lock.unlock();

    bool want = mode == "always";
    if (mode == "working" && options.busy) want = !options.busy().empty();
    if (held && !held->Held()) {
      options.log.Warn("keep-awake inhibitor ended on its own; taking it again");
      held.reset();
    }
    if (want && !held) {
      auto got = options.platform->Inhibit("Quenlor keeps this computer reachable for your phone");
      if (got) {
        held = std::move(*got);
        options.log.Info("keeping the computer awake", {{"mode", mode}});
      } else {
        options.log.Warn("could not keep the computer awake", {{"err", got.error().message()}});
      }
    } else if (!want && held) {
      held.reset();
      options.log.Info("letting the computer sleep", {{"mode", mode.empty() ? "off" : mode}});
    }

    lock.lock();
    changed_.wait_for(lock, options.recheck, [&] { return generation_ != seen || stop.Raised(); });
  }
  held.reset();
}

}  // namespace quenlor::headless
