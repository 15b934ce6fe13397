#include "agent/internal/offlineexport/offlineexport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The thread of one export; done is set as its last step.
struct Manager::Task {
  std::thread thread;
  std::atomic<bool> done{false};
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

// The parts of Expo's metadata.json that the export reads: per platform, the
// bundle and the assets. A member of the wrong type makes the file unreadable,
// as null counts as absent, so that no listed file is left out unnoticed.
struct PlatformFiles {
  std::string bundle;
  std::vector<std::string> assets;
};

std::string wrongType(std::string_view where, const nlohmann::json& v, std::string_view want) {
  return base::Format("%s is %s %s, not %s", where, v.is_array() || v.is_object() ? "an" : "a", v.type_name(), want);
}

base::Result<std::map<std::string, PlatformFiles>> readMetadata(const nlohmann::json& meta) {
  std::map<std::string, PlatformFiles> out;
  if (meta.is_null()) return out;
  if (!meta.is_object()) return base::Fail(wrongType("the metadata", meta, "an object"));
  const nlohmann::json* files = base::GetMember(meta, "fileMetadata");
  if (!files || files->is_null()) return out;
  if (!files->is_object()) return base::Fail(wrongType("fileMetadata", *files, "an object"));
  for (const auto& [platform, entry] : files->items()) {
    const std::string where = "fileMetadata." + platform;
    if (entry.is_null()) continue;
    if (!entry.is_object()) return base::Fail(wrongType(where, entry, "an object"));
    PlatformFiles& pf = out[platform];
    if (const auto* b = base::GetMember(entry, "bundle"); b && !b->is_null()) {
      if (!b->is_string()) return base::Fail(wrongType(where + ".bundle", *b, "a string"));
      pf.bundle = b->get<std::string>();
    }
    const auto* assets = base::GetMember(entry, "assets");
    if (!assets || assets->is_null()) continue;
    if (!assets->is_array()) return base::Fail(wrongType(where + ".assets", *assets, "an array"));
    for (const auto& a : *assets) {
      if (!a.is_null() && !a.is_object()) return base::Fail(wrongType(where + ".assets[]", a, "an object"));
      const auto* path = base::GetMember(a, "path");
      if (!path || path->is_null()) {
        // A record without a path reads as an empty name, which the name
        // check refuses.
        pf.assets.emplace_back();
        continue;
      }
      if (!path->is_string()) return base::Fail(wrongType(where + ".assets[].path", *path, "a string"));
      pf.assets.push_back(path->get<std::string>());
    }
  }
  return out;
}

base::Result<Collected> collect(const std::string& exportDir, const std::string& type,
                                const std::vector<std::string>& platforms) {
  Collected c;
  if (type == "expo") {
    auto text = base::ReadFile(base::JoinPath(exportDir, "metadata.json"));
    if (!text) return base::Fail("Build finished but produced no bundle (no metadata.json).");
    auto parsed = base::ParseJSON(*text);
    base::Result<std::map<std::string, PlatformFiles>> meta =
        parsed ? readMetadata(*parsed) : base::Fail(parsed.error());
    if (!meta) return base::Fail(base::Format("Could not read the export's metadata.json: %v", meta.error().message()));
    for (const char* platform : {"ios", "android"}) {
      auto it = meta->find(platform);
      if (it == meta->end() || it->second.bundle.empty()) continue;
      (std::string(platform) == "ios" ? c.ios : c.android) = it->second.bundle;
      c.names.push_back(it->second.bundle);
      c.names.insert(c.names.end(), it->second.assets.begin(), it->second.assets.end());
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
    // The sentence names the product's limit, also when a test shortened it.
    const std::string timedOut = base::Format("Build timed out after %d min.", kExportLimit.count());
    int code = 0;
    for (const auto& line : commands) {
      // A command that would start with no time left is not started.
      if (std::chrono::steady_clock::now() >= deadline) {
        log.reset();
        return fail(timedOut, -1);
      }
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
        // SIGTERM to the command's group, then SIGKILL to what is left of it.
        proc->Terminate(kStopGrace);
        log.reset();
        return fail(timedOut, -1);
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
Manager::~Manager() { Wait(); }

void Manager::joinFinishedLocked() {
  std::erase_if(tasks_, [](const std::unique_ptr<Task>& t) {
    if (!t->done.load()) return false;
    t->thread.join();
    return true;
  });
}

void Manager::Wait() {
  std::vector<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t->thread.join();
}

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
  if (closed_) return base::Fail("the agent is stopping");
  joinFinishedLocked();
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
  auto task = std::make_unique<Task>();
  task->thread = std::thread([run = std::move(run), done = &task->done]() mutable {
    base::SetThreadName("offline-export");
    run();
    done->store(true);
  });
  tasks_.push_back(std::move(task));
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
  // Depth first, one folder open at a time. A folder that cannot be read is
  // passed over and an entry that cannot be looked at is ignored; neither
  // ends the walk, so a folder that vanishes while it is walked (a build
  // cleaning up) costs only itself.
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    // Only the project folder itself may be reached through a link.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (folder == dir ? 0 : O_NOFOLLOW);
    int fd = ::open(folder.c_str(), flags);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (std::chrono::steady_clock::now() - start > budget) {
        ::closedir(d);
        return {};
      }
      if (name == "node_modules" || name == ".git" || name == ".expo" || name == ".quenlor" ||
          name.starts_with(".quenlor-"))
        continue;
      if (e->d_type == DT_DIR) {
        pending.push_back(base::JoinPath(folder, name));
        continue;
      }
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(base::JoinPath(folder, name));
      } else if (S_ISREG(st.st_mode) && newer(st)) {
        ::closedir(d);
        return {true, true};
      }
    }
    ::closedir(d);
  }
  return {false, true};
}

}  // namespace quenlor::offlineexport
