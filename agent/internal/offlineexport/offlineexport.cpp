#include "agent/internal/offlineexport/offlineexport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/internal/exec/env.h"
#include "agent/internal/offlineexport/tar.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::offlineexport {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

struct Manager::Job {
  std::mutex mu;  // guards status and finished
  offlineexport::Status status;
  Clock::time_point finished;
};

namespace {

constexpr size_t kTailBytes = 64 * 1024;
constexpr size_t kTailLines = 12;
constexpr auto kStaleBudget = std::chrono::seconds(10);
// How long a timed-out command's group has between SIGTERM and SIGKILL.
constexpr auto kStopGrace = std::chrono::seconds(2);

base::Result<std::vector<std::string>> normPlatforms(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& p : in) {
    if (p != "ios" && p != "android") return base::Fail(base::Format("unknown platform %q", p));
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  if (out.empty()) out = {"ios", "android"};
  return out;
}

base::Result<std::string> safeEntry(const std::string& entry) {
  if (entry.empty()) return std::string("index.js");
  bool ok = entry.front() != '/' && entry.find("..") == std::string::npos;
  for (char c : entry) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '/' || c == '_' || c == '-';
    if (!allowed) ok = false;
  }
  if (!ok) return base::Fail(base::Format("bad entry file %q", entry));
  return entry;
}

// The last 12 lines of the last 64 KiB of the log, as valid UTF-8; empty
// when it cannot be opened.
std::string logTail(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  off_t from = st.st_size > static_cast<off_t>(kTailBytes) ? st.st_size - static_cast<off_t>(kTailBytes) : 0;
  std::string text(static_cast<size_t>(st.st_size - from), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  // A read that starts inside a character begins at the next one.
  std::string_view view = text;
  if (from > 0)
    while (!view.empty() && (static_cast<unsigned char>(view.front()) & 0xC0) == 0x80) view.remove_prefix(1);
  std::vector<std::string> lines = base::Split(base::TrimSpace(view), '\n');
  if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
  return base::RepairUTF8(base::TrimSpace(base::Join(lines, '\n')));
}

void touch(const std::string& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0) return;
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
}

struct Collected {
  std::vector<std::string> names;
  std::string ios, android;
};

base::Result<Collected> collect(const std::string& exportDir, const std::string& type,
                                const std::vector<std::string>& platforms) {
  Collected c;
  if (type == "expo") {
    auto text = base::ReadFile(base::JoinPath(exportDir, "metadata.json"));
    if (!text) return base::Fail("Build finished but produced no bundle (no metadata.json).");
    auto meta = base::ParseJSON(*text);
    if (!meta) return base::Fail(base::Format("Could not read the export's metadata.json: %v", meta.error().message()));
    const nlohmann::json* files = nullptr;
    if (meta->is_object() && meta->contains("fileMetadata") && (*meta)["fileMetadata"].is_object())
      files = &(*meta)["fileMetadata"];
    for (const char* platform : {"ios", "android"}) {
      if (!files || !files->contains(platform) || !(*files)[platform].is_object()) continue;
      const auto& entry = (*files)[platform];
      auto bundle = entry.value("bundle", nlohmann::json());
      if (!bundle.is_string() || bundle.get<std::string>().empty()) continue;
      (std::string(platform) == "ios" ? c.ios : c.android) = bundle.get<std::string>();
      c.names.push_back(bundle.get<std::string>());
      if (entry.contains("assets") && entry["assets"].is_array())
        for (const auto& a : entry["assets"])
          if (a.is_object() && a.contains("path") && a["path"].is_string()) c.names.push_back(a["path"]);
    }
    if (c.ios.empty() && c.android.empty()) return base::Fail("export produced no ios or android bundle");
    c.names.push_back("metadata.json");
  } else {
    std::error_code ec;
    fs::recursive_directory_iterator it(exportDir, ec), end;
    if (ec) return base::Fail(base::PathError("walk", exportDir, ec.value()));
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      if (it->is_directory(sec)) continue;
      c.names.push_back(fs::relative(it->path(), exportDir, sec).generic_string());
    }
    if (ec) return base::Fail(base::PathError("walk", exportDir, ec.value()));
    for (const auto& p : platforms) {
      std::string want = p + "/index.bundle";
      if (std::find(c.names.begin(), c.names.end(), want) != c.names.end()) (p == "ios" ? c.ios : c.android) = want;
    }
    if (c.ios.empty() && c.android.empty()) return base::Fail("Build finished but produced no bundle.");
  }
  for (const auto& n : c.names)
    if (n.empty() || n.front() == '/' || ("/" + n + "/").find("/../") != std::string::npos)
      return base::Fail(base::Format("export lists a file outside the export folder: %s", n));
  std::sort(c.names.begin(), c.names.end());
  c.names.erase(std::unique(c.names.begin(), c.names.end()), c.names.end());
  for (const auto& n : c.names) {
    struct stat st;
    if (::lstat(base::JoinPath(exportDir, n).c_str(), &st) != 0)
      return base::Fail(base::Format("export is missing %s", n));
  }
  return c;
}

// What one export task needs; copied from the manager at Start.
struct Run {
  std::shared_ptr<Manager::Job> job;
  std::string dir;
  Options opts;
  std::vector<std::string> platforms;
  std::vector<std::string> commands;
  std::function<std::vector<std::string>()> env;
  std::function<base::Command(const std::string&, const std::string&)> shell;
  std::chrono::nanoseconds limit;
  std::function<Clock::time_point()> now;
  base::Stop stop;
  std::string logPath;

  void fail(const std::string& message, int code) {
    std::string tail = logTail(logPath);
    std::lock_guard l(job->mu);
    auto& s = job->status;
    s.State = kFailed;
    s.ExitCode = code;
    s.LogTail = tail;
    s.Error = base::RepairUTF8(tail.empty() ? message : message + "\n\n" + tail);
    job->finished = now();
  }

  void operator()() {
    const std::string exportDir = base::JoinPath(dir, kExportDir);
    const std::string archive = base::JoinPath(dir, kArchivePath);
    std::error_code ec;
    for (const auto& p : {exportDir, archive, logPath}) fs::remove_all(p, ec);

    if (opts.Type == "react-native")
      for (const auto& p : platforms)
        if (auto st = base::MkdirAll(base::JoinPath(exportDir, p), 0755); !st)
          return fail("Could not create the export folder: " + st.error().message(), -1);

    if (auto st = base::MkdirAll(base::DirName(logPath), 0755); !st)
      return fail("Could not create the build log: " + st.error().message(), -1);
    base::Fd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!log.valid()) return fail("Could not create the build log: " + base::PathError("open", logPath, errno).message(), -1);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> environment = env ? env() : exec::Environ();
    environment = exec::MergeEnv(std::move(environment), {"CI=1", "FORCE_COLOR=0"});
    int code = 0;
    for (const auto& line : commands) {
      base::Command cmd;
      if (shell) {
        cmd = shell(dir, line);
      } else {
        cmd.program = "/bin/sh";
        cmd.args = {"-c", line};
        cmd.dir = dir;
      }
      cmd.env = environment;
      cmd.in = base::Stdio::Null();
      cmd.out = base::Stdio::Fd(log.get());
      cmd.err = base::Stdio::Fd(log.get());
      cmd.new_group = true;
      auto proc = base::Process::Start(cmd);
      if (!proc) {
        log.reset();
        return fail("Could not start the build: " + proc.error().message(), -1);
      }
      std::optional<base::ExitStatus> st;
      {
        auto onStop = stop.OnRaise([&proc] { (void)proc->Signal(SIGKILL); });
        auto left = deadline - std::chrono::steady_clock::now();
        st = left > left.zero() ? proc->WaitFor(left) : proc->TryWait();
      }
      if (stop.Raised()) {
        if (!st) proc->Terminate(kStopGrace);
        log.reset();
        return fail("The agent stopped before the build finished.", -1);
      }
      if (!st) {
        proc->Terminate(kStopGrace);
        log.reset();
        // The sentence names the product's limit, also when a test shortened it.
        return fail(base::Format("Build timed out after %d min.", kExportLimit.count()), -1);
      }
      if (!st->ok()) {
        code = st->code;
        break;
      }
    }
    log.reset();
    if (code != 0) return fail(base::Format("Build failed (exit %d).", code), code);

    auto collected = collect(exportDir, opts.Type, platforms);
    if (!collected) return fail(collected.error().message(), 0);
    auto size = WriteTar(archive, exportDir, collected->names);
    if (!size) return fail("Could not package the bundle: " + size.error().message(), 0);
    touch(base::JoinPath(dir, kMarker));

    std::string tail = logTail(logPath);
    std::lock_guard l(job->mu);
    auto& s = job->status;
    s.State = kDone;
    s.ExitCode = 0;
    s.LogTail = std::move(tail);
    s.Archive = archive;
    s.ArchiveSize = *size;
    s.BundleIOS = collected->ios;
    s.BundleAndroid = collected->android;
    job->finished = now();
  }
};

}  // namespace

base::Result<std::vector<std::string>> Commands(const Options& opts) {
  auto platforms = normPlatforms(opts.Platforms);
  if (!platforms) return base::Fail(platforms.error());
  if (opts.Type == "expo")
    return std::vector<std::string>{std::string("npx expo export --no-bytecode --output-dir ") + kExportDir +
                                    " --platform " + (platforms->size() == 1 ? platforms->front() : "all")};
  if (opts.Type == "react-native") {
    auto entry = safeEntry(opts.EntryFile);
    if (!entry) return base::Fail(entry.error());
    std::vector<std::string> out;
    for (const auto& p : *platforms)
      out.push_back(base::Format(
          "npx react-native bundle --platform %s --dev false --entry-file %s --bundle-output %s/%s/index.bundle "
          "--assets-dest %s/%s",
          p, *entry, kExportDir, p, kExportDir, p));
    return out;
  }
  return base::Fail(base::Format("unsupported project type %q", opts.Type));
}

Manager::Manager() = default;
Manager::~Manager() = default;

void Manager::pruneLocked(Clock::time_point now) {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    std::lock_guard l(it->second->mu);
    if (it->second->status.State != kRunning && now - it->second->finished > kKeepFinished) {
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<std::string> Manager::Start(const std::string& dir, const Options& opts) {
  auto commands = Commands(opts);
  if (!commands) return base::Fail(commands.error());
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(base::Format("not a folder: %s", dir));
  auto clock = Now ? Now : [] { return Clock::now(); };

  std::lock_guard l(mu_);
  pruneLocked(clock());
  if (auto it = byDir_.find(dir); it != byDir_.end()) {
    if (auto j = jobs_.find(it->second); j != jobs_.end()) {
      std::lock_guard jl(j->second->mu);
      if (j->second->status.State == kRunning) return j->first;
    }
  }
  auto id = base::RandomHex(8);
  if (!id) return base::Fail(id.error().Wrap("make a job id"));
  auto job = std::make_shared<Job>();
  job->status.ID = *id;
  job->status.State = kRunning;
  jobs_[*id] = job;
  byDir_[dir] = *id;

  Run run{job, dir, opts, *normPlatforms(opts.Platforms), std::move(*commands), Env, Shell, Limit, clock, Stop,
          base::JoinPath(dir, kLogPath)};
  std::thread([run = std::move(run)]() mutable {
    base::SetThreadName("offline-export");
    run();
  }).detach();
  return *id;
}

std::optional<offlineexport::Status> Manager::Status(const std::string& id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard l(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    job = it->second;
  }
  std::lock_guard l(job->mu);
  return job->status;
}

Staleness Stale(const std::string& dir) { return StaleWithin(dir, kStaleBudget); }

Staleness StaleWithin(const std::string& dir, std::chrono::nanoseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  struct stat marker;
  if (::stat(base::JoinPath(dir, kMarker).c_str(), &marker) != 0) return {};
  auto newer = [&](const struct stat& s) {
    return s.st_mtim.tv_sec > marker.st_mtim.tv_sec ||
           (s.st_mtim.tv_sec == marker.st_mtim.tv_sec && s.st_mtim.tv_nsec > marker.st_mtim.tv_nsec);
  };
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    // Folders that cannot be read are skipped (skip_permission_denied);
    // any other failure ends the walk.
    if (ec) break;
    if (std::chrono::steady_clock::now() - start > budget) return {};
    const std::string name = it->path().filename().string();
    std::error_code sec;
    const bool isDir = it->is_directory(sec) && !it->is_symlink(sec);
    if (name == "node_modules" || name == ".git" || name == ".expo" || name == ".quenlor" ||
        name.starts_with(".quenlor-")) {
      if (isDir) it.disable_recursion_pending();
      continue;
    }
    struct stat s;
    if (::lstat(it->path().c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
    if (newer(s)) return {true, true};
  }
  return {false, true};
}

}  // namespace quenlor::offlineexport
