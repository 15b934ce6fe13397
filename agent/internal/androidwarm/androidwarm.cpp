#include "agent/internal/androidwarm/androidwarm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/internal/gradleinit/gradleinit.h"
#include "agent/internal/starters/starters.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/base/waiter.h"

namespace quenlor::androidwarm {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStarter = "pinball";
// The output kept of one child for its error.
constexpr size_t kTailBytes = 8192;
constexpr size_t kTailLines = 15;

// For every project of the build, the task quenlorWarm resolves each
// configuration that a debug build of the app resolves (not those of tests,
// release, profile, benchmark or metadata), through a lenient view of the
// external modules only: the artifacts are downloaded, and one that is
// missing fails nothing.
constexpr std::string_view kInitScript = R"(// Written by Quenlor for the one-time Android warm-up.
allprojects { p ->
  p.tasks.register('quenlorWarm') {
    doLast {
      p.configurations.findAll { c ->
        c.canBeResolved && !(c.name.toLowerCase() =~ /test|release|profile|benchmark|metadata/)
      }.each { c ->
        try {
          c.incoming.artifactView { v ->
            v.lenient(true)
            v.componentFilter { id -> id instanceof org.gradle.api.artifacts.component.ModuleComponentIdentifier }
          }.files.files
        } catch (Exception e) {
          p.logger.lifecycle("quenlorWarm: ${p.path} ${c.name}: ${e.message}")
        }
      }
    }
  }
}
)";

// Puts name=value in place of every entry of that name.
void setEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
}

void step(const Options& o, std::string_view text) {
  if (o.Step) o.Step(text);
}

// The last kTailBytes of a child's output.
class TailBuffer {
 public:
  void Add(std::string_view data) {
    buf_.append(data);
    if (buf_.size() > 2 * kTailBytes) buf_.erase(0, buf_.size() - kTailBytes);
  }
  std::string Text() const {
    std::string_view s = buf_;
    if (s.size() > kTailBytes) s.remove_prefix(s.size() - kTailBytes);
    // The cut may fall inside a character: start at the next one.
    while (!s.empty() && (static_cast<unsigned char>(s.front()) & 0xC0) == 0x80) s.remove_prefix(1);
    return std::string(s);
  }

 private:
  std::string buf_;
};

// Runs one child with exactly env in dir, its output to the log and to a
// tail buffer; raising stop kills its process group. Fails with the exit
// status and the output's last lines.
base::Status run(const base::Stop& stop, int log_fd, const std::vector<std::string>& env, const std::string& dir,
                 const std::string& program, std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno).Wrap("pipe"));
  base::Fd rd(fds[0]), wr(fds[1]);
  base::Command c;
  c.program = program;
  c.args = std::move(args);
  c.env = env;
  c.dir = dir;
  c.out = base::Stdio::Fd(wr.get());
  c.err = c.out;
  auto p = base::Process::Start(c);
  wr.reset();
  if (!p) return base::Fail(p.error());
  auto kill = stop.OnRaise([&p] { (void)p->Signal(SIGKILL); });

  TailBuffer tail;
  char buf[16 * 1024];
  auto drain = [&](bool block) {
    while (true) {
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;  // closed, failed, or drained for now
      tail.Add({buf, static_cast<size_t>(n)});
      if (log_fd >= 0) (void)base::WriteFull(log_fd, {buf, static_cast<size_t>(n)});
      if (block) return false;  // back to the wait
    }
  };
  // Output is read until the pipe closes, or until the child has ended and
  // what it wrote is drained (a process it left behind may hold the pipe).
  const int pidfd = p->pidfd();
  while (true) {
    struct pollfd pf[2] = {{rd.get(), POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (base::Waiter().Wait(std::span<pollfd>(pf, pidfd >= 0 ? 2 : 1)) != base::Wake::kReady) break;
    if (pf[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (drain(true)) break;
      continue;
    }
    if (pidfd >= 0 && (pf[1].revents & POLLIN)) {
      ::fcntl(rd.get(), F_SETFL, O_NONBLOCK);
      drain(false);
      break;
    }
  }
  auto st = p->Wait();
  kill.Reset();
  if (!st) return base::Fail(st.error());
  if (st->ok()) return base::Ok();
  const std::string text = TailText(tail.Text());
  if (text.empty()) return base::Fail(st->ToString());
  return base::Fail(st->ToString() + "\n" + text);
}

base::Result<std::string> makeTempDir(const std::string& root) {
  std::string tmpl = base::JoinPath(root.empty() ? base::TempDir() : root, "quenlor-android-warm-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return base::Fail(base::PathError("create", tmpl, errno));
  return tmpl;
}

}  // namespace

std::string TailText(std::string_view output) {
  std::string s;
  for (char ch : output)
    if (ch != '\r') s.push_back(ch);
  std::vector<std::string> lines = base::Split(base::TrimSpace(s), '\n');
  if (lines.size() == 1 && lines[0].empty()) return {};
  if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
  return base::Join(lines, '\n');
}

Marker MarkerFor(std::string_view package_json) {
  Marker m{std::string(kStarter), "", ""};
  auto j = base::ParseJSON(package_json);
  if (!j) return m;
  const auto* deps = base::GetMember(*j, "dependencies");
  if (!deps || !deps->is_object()) return m;
  m.Expo = base::GetString(*deps, "expo").value_or("");
  m.ReactNative = base::GetString(*deps, "react-native").value_or("");
  return m;
}

bool IsWarm(const std::string& marker_path, const Marker& want) {
  auto text = base::ReadFile(marker_path, 1u << 20);
  if (!text) return false;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return false;
  Marker got{base::GetString(*j, "starter").value_or(""), base::GetString(*j, "expo").value_or(""),
             base::GetString(*j, "reactNative").value_or("")};
  return got == want;
}

base::Result<std::string> LookPath(const std::vector<std::string>& env, std::string_view name) {
  if (auto found = base::LookPath(name, base::EnvPath(env).value_or(""))) return *found;
  return base::Fail(base::Format("%s isn't installed (Node.js comes with Quenlor's tools)", name));
}

base::Result<bool> Run(const base::Stop& stop, const Options& o) {
  std::vector<std::string> env = o.Env;
  setEnv(env, "CI", "1");
  setEnv(env, "EXPO_NO_TELEMETRY", "1");
  setEnv(env, "EXPO_NO_GIT_STATUS", "1");
  const std::string home = gradleinit::Home(env);
  if (home.empty()) return base::Fail("no Gradle home");

  auto made = makeTempDir(o.WorkRoot);
  if (!made) return base::Fail(made.error());
  const std::string dir = *made;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  auto pkg = starters::Extract(kStarter, dir);
  if (!pkg) return base::Fail(pkg.error());
  const Marker want = MarkerFor(*pkg);
  const std::string marker = base::JoinPath(home, kMarker);
  if (!o.Force && IsWarm(marker, want)) return false;

  auto npm = LookPath(env, "npm");
  if (!npm) return base::Fail(npm.error());
  auto npx = LookPath(env, "npx");
  if (!npx) return base::Fail(npx.error());

  step(o, "Getting the app parts Android builds use\u2026");
  if (auto st = run(stop, o.LogFd, env, dir, *npm, {"install", "--no-audit", "--no-fund", "--loglevel=error"}); !st)
    return base::Fail(st.error().Wrap("npm install"));
  step(o, "Preparing a sample Android project\u2026");
  if (auto st = run(stop, o.LogFd, env, dir, *npx, {"expo", "prebuild", "--platform", "android", "--no-install"}); !st)
    return base::Fail(st.error().Wrap("expo prebuild"));

  const std::string init = base::JoinPath(dir, kInitScriptName);
  if (auto st = base::WriteFileAtomic(init, kInitScript, 0644); !st) return base::Fail(st.error());
  (void)gradleinit::Ensure(home);

  step(o, "Downloading the Android build tool and libraries (about 1 GB, one time)\u2026");
  const std::string android = base::JoinPath(dir, "android");
  if (auto st = run(stop, o.LogFd, env, android, base::JoinPath(android, "gradlew"),
                    {"-I", init, "quenlorWarm", ":expo-modules-core:compileDebugLibraryResources", "--no-daemon",
                     "--no-configuration-cache", "--console=plain", "--continue"});
      !st)
    return base::Fail(st.error().Wrap("gradle"));

  nlohmann::ordered_json j;
  j["starter"] = want.Starter;
  j["expo"] = want.Expo;
  j["reactNative"] = want.ReactNative;
  if (auto st = base::MkdirAll(home, 0755); !st) return base::Fail(st.error());
  if (auto st = base::WriteFileAtomic(marker, base::EncodeJSON(j), 0644); !st) return base::Fail(st.error());
  return true;
}

}  // namespace quenlor::androidwarm
