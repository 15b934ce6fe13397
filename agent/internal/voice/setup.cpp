#include "agent/internal/voice/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "agent/internal/exec/env.h"
#include "agent/internal/exec/toolchain.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"

namespace quenlor::voice {

namespace {

using namespace std::chrono_literals;

constexpr const char* kMarker = "installed.json";
constexpr const char* kEngine = "sherpa-onnx-node";
constexpr const char* kEngineSpec = "sherpa-onnx-node@2.0.3";
constexpr std::string_view kPackageJSON = "{\"name\":\"quenlor-voice\",\"private\":true}\n";
constexpr auto kNpmLimit = 10min;
constexpr size_t kTailBytes = 400;

base::Error Canceled() { return base::Error("canceled").WithKind(std::string(kCanceled)); }

/// The last max bytes of the trimmed text, starting on a character, with
/// "…" in front when anything was cut.
std::string Tail(std::string_view s, size_t max) {
  s = base::TrimSpace(s);
  if (s.size() <= max) return std::string(s);
  size_t start = s.size() - max;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start++;
  return "…" + std::string(s.substr(start));
}

/// What a program printed on its standard output and error together (the
/// last part of it), and how it ended.
struct Combined {
  base::Result<base::ExitStatus> status;
  std::string out;
};

/// Runs cmd with both output streams on one pipe until it ends, the time
/// limit passes or stop is raised (then its process group is ended).
Combined RunCombined(base::Command cmd, std::chrono::nanoseconds limit, const base::Stop& stop) {
  Combined r{base::Fail("not run"), {}};
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.status = base::Fail(base::ErrnoError(errno));
    return r;
  }
  base::Fd rd(p[0]), wr(p[1]);
  cmd.in = base::Stdio::Null();
  cmd.out = base::Stdio::Fd(wr.get());
  cmd.err = base::Stdio::Fd(wr.get());
  auto proc = base::Process::Start(cmd);
  wr = base::Fd();
  if (!proc) {
    r.status = base::Fail(proc.error());
    return r;
  }
  const base::Waiter waiter(stop);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  bool ended = false;  // the program has exited: read what is there, then stop
  for (;;) {
    if (stop.Raised()) {
      proc->Terminate(3s);
      r.status = base::Fail(Canceled());
      return r;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      proc->Terminate(3s);
      r.status = base::Fail(base::Errorf("timed out after %s", base::FormatDuration(limit)).WithKind("timeout"));
      return r;
    }
    pollfd fds[2] = {{rd.get(), POLLIN, 0}, {proc->pidfd(), POLLIN, 0}};
    const auto now = std::chrono::steady_clock::now();
    const base::Wake w = waiter.Wait(fds, ended ? now : std::min(deadline, now + 60s));
    if (w == base::Wake::kStopped) continue;  // ended above
    if (fds[0].revents) {
      ssize_t got = ::read(rd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      r.out.append(buf, static_cast<size_t>(got));
      if (r.out.size() > (128u << 10)) r.out.erase(0, r.out.size() - (64u << 10));
      continue;
    }
    if (ended) break;  // nothing left to read from a program that has exited
    // Something the program left running may hold the pipe open: its own end is what counts.
    if (fds[1].revents) ended = true;
  }
  r.status = proc->Wait();
  return r;
}

base::Status InstallEngine(const std::string& dir, const base::Stop& stop) {
  std::vector<std::string> env;
  auto npm = LookTool("npm", &env);
  if (!npm) return base::Fail(npm.error());
  const std::string manifest = base::JoinPath(dir, "package.json");
  struct stat st;
  if (::stat(manifest.c_str(), &st) != 0)
    if (auto ok = base::WriteFileAtomic(manifest, kPackageJSON, 0644); !ok) return ok;

  base::Command cmd;
  cmd.program = *npm;
  cmd.args = {"install", "--no-audit", "--no-fund", "--ignore-scripts", "--no-package-lock", "--omit=dev", kEngineSpec};
  cmd.env = std::move(env);
  cmd.dir = dir;
  Combined run = RunCombined(std::move(cmd), kNpmLimit, stop);
  if (run.status && run.status->ok()) return base::Ok();
  base::Error why = run.status ? base::Error(run.status->ToString()) : run.status.error();
  return base::Fail(base::Error(base::Format("npm install: %s: %s", why.message(), Tail(run.out, kTailBytes)), why));
}

}  // namespace

std::string DefaultDir() {
  if (std::string dir = base::Getenv("QUENLOR_VOICE_DIR"); !dir.empty()) return dir;
  auto config = base::UserConfigDir();
  // Without a configuration folder the path is relative, as joining an empty one gives.
  std::string root = config ? *config : std::string();
  return base::JoinPath(root.empty() ? "quenlor" : base::JoinPath(root, "quenlor"), "toolchain/voice");
}

bool Installed(const std::string& dir) {
  auto text = base::ReadFile(base::JoinPath(dir, kMarker), 1u << 16);
  if (!text) return false;
  auto doc = base::ParseJSON(*text);
  if (!doc || base::GetInt(*doc, "version") != kInstallVersion) return false;
  for (const ModelPack& p : Packs())
    for (const std::string& f : p.files)
      if (!base::FileExists(base::JoinPath(base::JoinPath(dir, p.name), f))) return false;
  return base::FileExists(base::JoinPath(dir, std::string("node_modules/") + kEngine + "/package.json"));
}

base::Result<std::string> LookTool(std::string_view name, std::vector<std::string>* env_out) {
  // The toolchain's entries win over the agent's own, as in every child the agent starts.
  std::vector<std::string> env = exec::MergeEnv(exec::Environ(), exec::ToolchainEnv());
  const std::string path = base::EnvPath(env).value_or("");
  if (env_out) *env_out = env;
  if (!name.empty() && name.find('/') == std::string_view::npos) {
    for (const std::string& folder : base::Split(path, ':')) {
      if (folder.empty()) continue;  // never the working folder
      std::string candidate = base::JoinPath(folder, name);
      if (base::IsFile(candidate)) return candidate;
    }
  }
  return base::Fail(base::Errorf("%s isn't installed on this computer", name));
}

base::Status RunInstall(const std::string& dir, const StepFn& step, const base::Stop& stop) {
  if (stop.Raised()) return base::Fail(Canceled());
  auto packs = LoadPacks();
  if (!packs) return base::Fail(packs.error());
  if (auto ok = base::MkdirAll(dir, 0755); !ok) return ok;
  const std::string marker = base::JoinPath(dir, kMarker);
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", marker, errno));

  if (step) step("Getting the speech engine", 0);
  if (auto ok = InstallEngine(dir, stop); !ok) return base::Fail(base::Errorf("speech engine: %w", ok.error()));

  int64_t total = kEngineBytes;
  for (const ModelPack& p : *packs) total += p.size;
  int64_t done = kEngineBytes;
  for (const ModelPack& p : *packs) {
    if (stop.Raised()) return base::Fail(Canceled());
    const char* text = p.name == "parakeet" ? "Getting the listening model" : "Getting the voice";
    auto progress = [&](int64_t n) {
      // A pack larger than its table size never runs into the next one's share.
      int64_t part = p.size > 0 ? std::min(n, p.size) : 0;
      if (step) step(text, static_cast<double>(done + part) / static_cast<double>(total));
    };
    if (auto ok = FetchPack(p, dir, progress, stop); !ok) return ok;
    done += p.size;
  }

  nlohmann::ordered_json m = {{"version", kInstallVersion}};
  return base::WriteFileAtomic(marker, base::EncodeJSON(m), 0644);
}

}  // namespace quenlor::voice
