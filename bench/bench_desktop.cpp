// The desktop application under a private Xvfb display and session bus of
// the benchmark's own:
//  - agent output lines per second from the agent's write to the page: a
//    fake agent prints 200,000 lines of 80 bytes as fast as it can, and a
//    listener that the benchmark installs in the running application's page
//    through its bridge counts the agent://log events it hears (and, in a
//    shorter run, draws the last 200 lines once a frame),
//    beside the same lines through cat into a pipe read to the end, in the
//    same run (target: at least 0.5x); with the main loop's longest stall
//    while the flood runs, seen by a 1 ms timeout (target: never over 16 ms);
//  - time from exec to the first window mapped on the display, and the
//    resident memory after 3 s idle summed over the process and its WebKit
//    children, of the real program with an unpaired configuration folder (so
//    that its main window shows and no agent starts), beside a bare
//    WebKitGTK window showing the same embedded page (target: at most 1.2x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/timings.h"
#include "bench/tree_rss.h"
#include "desktop/cmd/quenlor/app.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

// Last: Xlib defines Status and friends as macros.
#include <X11/Xlib.h>
#undef Status

namespace {

using namespace quenlor;
namespace shell = quenlor::desktop::shell;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The flood's length, and the shorter one for the listener that also draws
/// the lines.
constexpr int kLines = 200000;
constexpr int kShownLines = 2000;
constexpr const char* kPrefix = "bench-line ";

desktop::testing::GuiSession* Gui() {
  static std::unique_ptr<desktop::testing::GuiSession> gui = [] {
    auto g = desktop::testing::GuiSession::Start();
    if (!g) {
      std::fprintf(stderr, "no private display: %s\n", g.error().message().c_str());
      std::exit(1);
    }
    return std::move(*g);
  }();
  return gui.get();
}

/// n lines of 79 characters and a newline.
std::string WriteLines(const std::string& path, int n_lines = kLines) {
  std::string text;
  text.reserve(static_cast<size_t>(n_lines) * 80);
  char head[32];
  for (int i = 0; i < n_lines; ++i) {
    int n = std::snprintf(head, sizeof head, "%s%08d ", kPrefix, i);
    text.append(head, n);
    text.append(79 - n, 'x');
    text += '\n';
  }
  (void)base::WriteFileAtomic(path, text);
  return path;
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- agent output to the page ------------------------------------------------

/// Indexed by the listener: 0 draws the lines it hears, 1 only counts them.
double g_page_lines_per_s[2] = {0, 0}, g_cat_lines_per_s = 0, g_max_stall_ms[2] = {0, 0};

/// The largest gap between runs of a 1 ms timeout on the main context, until
/// stop; its owner removes the timeout before it frees the watch (the main
/// context outlives one run of the application).
struct StallWatch {
  gint64 last = 0, worst = 0;
  bool stop = false;
  guint source = 0;
  static gboolean Tick(gpointer p) {
    auto* w = static_cast<StallWatch*>(p);
    if (w->stop) return G_SOURCE_CONTINUE;
    gint64 now = g_get_monotonic_time();
    if (w->last && now - w->last > w->worst) w->worst = now - w->last;
    w->last = now;
    return G_SOURCE_CONTINUE;
  }
};

struct Flood {
  shell::Shell* sh = nullptr;
  std::string go;
  int lines = 0;
  bool draw = false;
  StallWatch* stall = nullptr;
  double t0_wall = 0, done_wall = 0;
  std::string err;
  gint64 deadline = 0;
  std::thread opener;
};

const char* const kCountScript =
    "if (!document.querySelector('.page')) return false;"
    "const draw = %d;"
    "const b = window.__bench = {n: 0, done: 0, kept: [], frame: 0};"
    "const pre = document.createElement('pre');"
    "if (draw) document.body.append(pre);"
    "const paint = () => { b.frame = 0; pre.textContent = b.kept.join('\\n'); };"
    "await window.__QUENLOR__.listen('agent://log', (m) => {"
    "  const p = m && typeof m === 'object' && 'payload' in m ? m.payload : m;"
    "  if (typeof p !== 'string' || !p.startsWith('bench-line ')) return;"
    "  if (draw) {"
    "    b.kept.push(p);"
    "    if (b.kept.length > 200) b.kept.shift();"
    "    if (!b.frame) b.frame = requestAnimationFrame(paint);"
    "  }"
    "  if (++b.n === %d) b.done = performance.timeOrigin + performance.now();"
    "});"
    "return true;";

void PollDone(Flood* f);

// Installs the counting listener (retrying until the page has loaded), then
// lets the agent write.
void InstallCounter(Flood* f) {
  char script[2048];
  std::snprintf(script, sizeof script, kCountScript, f->draw ? 1 : 0, f->lines);
  f->sh->CallPageFunction("main", script, [f](base::Result<nlohmann::json> r) {
    if (!r || *r != true) {
      if (g_get_monotonic_time() > f->deadline) {
        f->err = "the page never took the listener";
        f->sh->Exit(1);
        return;
      }
      g_timeout_add(50, +[](gpointer p) -> gboolean {
        InstallCounter(static_cast<Flood*>(p));
        return G_SOURCE_REMOVE;
      }, f);
      return;
    }
    f->stall = new StallWatch;
    f->stall->source = g_timeout_add(1, StallWatch::Tick, f->stall);
    // The agent waits in a read of the fifo; opening it may block until the
    // agent runs, so it happens off the main thread.
    f->opener = std::thread([f] {
      int fd = ::open(f->go.c_str(), O_WRONLY);
      f->t0_wall = WallMs();
      if (fd >= 0) {
        (void)!::write(fd, "go\n", 3);
        ::close(fd);
      }
    });
    PollDone(f);
  });
}

void PollDone(Flood* f) {
  g_timeout_add(20, +[](gpointer p) -> gboolean {
    auto* f = static_cast<Flood*>(p);
    f->sh->CallPageFunction("main", "return window.__bench.done;", [f](base::Result<nlohmann::json> r) {
      if (r && r->is_number() && r->get<double>() > 0) {
        f->done_wall = r->get<double>();
        f->stall->stop = true;
        f->sh->Exit(0);
        return;
      }
      if (g_get_monotonic_time() > f->deadline) {
        f->err = "the page never heard every line";
        f->sh->Exit(1);
        return;
      }
      PollDone(f);
    });
    return G_SOURCE_REMOVE;
  }, f);
}

void BM_AgentLinesToPage(benchmark::State& state) {
  Gui();
  testsupport::TempDir dir;
  testsupport::ScopedEnv config("QUENLOR_CONFIG_DIR", dir.Join("config"));
  testsupport::ScopedEnv data("XDG_DATA_HOME", dir.Join("data"));
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", dir.Join("xdg"));
  testsupport::ClosedPort closed;
  (void)base::MkdirAll(dir.Join("config"));
  (void)base::WriteFileAtomic(dir.Join("config/config.toml"),
                              "api_url = \"" + closed.URL() + "\"\ndevice_token = \"t0k\"\n");
  const bool draw = state.range(0) == 0;
  const int n_lines = draw ? kShownLines : kLines;
  const std::string lines = WriteLines(dir.Join("lines.txt"), n_lines);
  const std::string go = dir.Join("go");
  ::mkfifo(go.c_str(), 0600);
  const std::string agent = dir.Join("fake-agent");
  (void)base::WriteFileAtomic(agent,
                              "#!/bin/sh\n"
                              "echo 'level=INFO msg=\"quenlor agent starting\"'\n"
                              "read x < '" + go + "'\n"
                              "cat '" + lines + "'\n"
                              "exec cat > /dev/null\n",
                              0755);
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", agent);

  for (auto _ : state) {
    Flood f;
    f.go = go;
    f.lines = n_lines;
    f.draw = draw;
    f.deadline = g_get_monotonic_time() + 300 * G_USEC_PER_SEC;
    desktop::app::Options opts;
    opts.tray = false;
    opts.after_setup = [&f](shell::Shell& sh) {
      f.sh = &sh;
      (void)sh.Show("main");
      InstallCounter(&f);
    };
    char name[] = "quenlor";
    char* argv[] = {name, nullptr};
    int rc = desktop::app::Run(1, argv, desktop::app::BuildContextOnBigStack(), std::move(opts));
    if (f.opener.joinable()) f.opener.join();
    if (f.stall) g_source_remove(f.stall->source);
    if (rc != 0 || !f.err.empty() || f.done_wall <= f.t0_wall) {
      state.SkipWithError(f.err.empty() ? "the application failed" : f.err.c_str());
      delete f.stall;
      return;
    }
    const double secs = (f.done_wall - f.t0_wall) / 1000.0;
    state.SetIterationTime(secs);
    g_page_lines_per_s[state.range(0)] = n_lines / secs;
    g_max_stall_ms[state.range(0)] = static_cast<double>(f.stall->worst) / 1000.0;
    delete f.stall;
  }
  state.counters["lines_per_s"] = g_page_lines_per_s[state.range(0)];
  state.counters["max_stall_ms"] = g_max_stall_ms[state.range(0)];
}
// 0: the listener draws what it hears, as a page showing the output would;
// 1: it only counts, so that the figure is the way from the agent to the
// page's listeners alone.
BENCHMARK(BM_AgentLinesToPage)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CatThroughPipe(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string lines = WriteLines(dir.Join("lines.txt"));
  std::vector<char> buf(1 << 16);
  double best = 0;
  for (auto _ : state) {
    base::Command cmd;
    cmd.program = "cat";
    cmd.args = {lines};
    cmd.out = base::Stdio::Pipe();
    auto t0 = Clock::now();
    auto p = base::Process::Start(cmd);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    long seen = 0;
    int fd = p->fd(base::Process::Stream::kOut);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    (void)p->Wait();
    if (seen != kLines) {
      state.SkipWithError("cat lost lines");
      return;
    }
    best = std::max(best, kLines / secs);
  }
  g_cat_lines_per_s = best;
  state.counters["lines_per_s"] = best;
}
BENCHMARK(BM_CatThroughPipe)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- time to the first window and idle memory --------------------------------

struct StartFigures {
  double first_window_ms = 0, rss_mib = 0;
};
std::map<std::string, StartFigures> g_start;

/// Waits for the first top-level window wider than 100 pixels to be mapped;
/// the time since t0, or a negative value after the deadline.
double WaitFirstMap(Display* x, Clock::time_point t0, std::chrono::seconds deadline) {
  const auto end = t0 + deadline;
  for (;;) {
    while (XPending(x)) {
      XEvent ev;
      XNextEvent(x, &ev);
      if (ev.type != MapNotify || ev.xmap.override_redirect) continue;
      XWindowAttributes a;
      if (XGetWindowAttributes(x, ev.xmap.window, &a) && a.width > 100) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd pfd{ConnectionNumber(x), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left));
  }
}

void StartAndIdle(benchmark::State& state, const std::string& program, const std::string& name) {
  Gui();
  Display* x = XOpenDisplay(nullptr);
  if (!x) {
    state.SkipWithError("no display");
    return;
  }
  double window_ms = 0, rss_kb = 0;
  int runs = 0;
  for (auto _ : state) {
    testsupport::TempDir dir;
    const std::string marker = dir.Join("agent-ran");
    const std::string agent = dir.Join("agent");
    (void)base::WriteFileAtomic(agent, "#!/bin/sh\ntouch '" + marker + "'\nexec cat > /dev/null\n", 0755);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QUENLOR_CONFIG_DIR=" + dir.Join("config"));
    env.push_back("XDG_DATA_HOME=" + dir.Join("data"));
    env.push_back("XDG_CONFIG_HOME=" + dir.Join("xdg"));
    env.push_back("QUENLOR_AGENT_PATH=" + agent);
    base::Command cmd;
    cmd.program = program;
    cmd.env = env;
    cmd.err = base::Stdio::Null();
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XSync(x, True);
    auto t0 = Clock::now();
    auto p = base::Process::Start(cmd);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      break;
    }
    double ms = WaitFirstMap(x, t0, 60s);
    if (ms < 0) {
      p->Terminate(5s);
      state.SkipWithError("no window was mapped");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    state.PauseTiming();
    // Idle: nothing to wait for but time itself.
    std::this_thread::sleep_for(3s);
    rss_kb += static_cast<double>(benchsupport::TreeRssKb(p->pid()));
    window_ms += ms;
    ++runs;
    p->Terminate(10s);
    if (base::FileExists(marker)) {
      state.SkipWithError("the agent was started");
      break;
    }
    state.ResumeTiming();
  }
  XCloseDisplay(x);
  if (runs == 0) return;
  g_start[name] = {window_ms / runs, rss_kb / runs / 1024.0};
  state.counters["first_window_ms"] = g_start[name].first_window_ms;
  state.counters["idle_rss_MiB"] = g_start[name].rss_mib;
}

void BM_StartQuenlor(benchmark::State& state) { StartAndIdle(state, QUENLOR_DESKTOP_BIN, "quenlor"); }
void BM_StartBareWebKitWindow(benchmark::State& state) { StartAndIdle(state, QUENLOR_BARE_WINDOW_BIN, "bare"); }
BENCHMARK(BM_StartQuenlor)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartBareWebKitWindow)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings&) {
    const char* const what[2] = {"a page listener that draws them (%d lines)", "a page listener that counts them (%d lines)"};
    const int n[2] = {kShownLines, kLines};
    std::printf("\n");
    for (int v = 0; v < 2; ++v) {
      std::printf("agent lines to ");
      std::printf(what[v], n[v]);
      std::printf(": %.0f lines/s; cat through a pipe (%d lines): %.0f lines/s; ratio %.4fx (target >= 0.5x); "
                  "main loop's longest stall %.1f ms (target <= 16 ms)\n",
                  g_page_lines_per_s[v], kLines, g_cat_lines_per_s, Ratio(g_page_lines_per_s[v], g_cat_lines_per_s),
                  g_max_stall_ms[v]);
    }
    const StartFigures q = g_start["quenlor"], b = g_start["bare"];
    std::printf("first window mapped: quenlor %.0f ms; bare WebKitGTK window %.0f ms; ratio %.2fx (target <= 1.2x)\n",
                q.first_window_ms, b.first_window_ms, Ratio(q.first_window_ms, b.first_window_ms));
    std::printf("idle RSS after 3 s (with WebKit children): quenlor %.1f MiB; bare window %.1f MiB; ratio %.2fx "
                "(target <= 1.2x)\n",
                q.rss_mib, b.rss_mib, Ratio(q.rss_mib, b.rss_mib));
  });
}
