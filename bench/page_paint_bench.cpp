// The desktop application's page under a private Xvfb display and session
// bus of the benchmark's own: the time from a press in the running
// application's WebKitGTK page to the next frame it produces, measured in the
// page itself (performance.now() before the press; the frame is produced once
// a requestAnimationFrame callback has run and a task queued from it has run
// too, i.e. the rendering step of that frame, with its style, layout and
// paint, is over):
//  - a tab press, AI → Tools → Settings → AI, many rounds (each press builds
//    the chosen view afresh);
//  - a keystroke in the AI view's search field, with the model server's
//    stand-in installed and serving so that the view shows the field, and a
//    loopback model library answering its searches;
//  - the anchor, in the same run and the same web view: the text of one plain
//    element that the benchmark adds to the page, toggled, so that the ratios
//    show what our views cost over the web view's own frame.
// Each gives its median and 95th percentile; target: both under 50 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/timings.h"
#include "desktop/cmd/quenlor/app.h"
#include "desktop/shell/shell.h"
#include "desktop/store/store.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "testsupport/closed_port.h"
#include "testsupport/ollama_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace {

using namespace quenlor;
namespace shell = quenlor::desktop::shell;
using namespace std::chrono_literals;
using Json = nlohmann::json;

/// Measured rounds of the three tab presses, after the warm-up rounds (the
/// first build of each view compiles its code).
constexpr int kTabRounds = 30;
constexpr int kWarmRounds = 2;
/// The words typed into the search field, one keystroke a letter; the field
/// is emptied (unmeasured) before each word.
const char* const kWords[] = {"qwen", "gemma", "llama", "mistral", "phi", "deepseek", "coder", "tiny"};
constexpr int kWordRounds = 2;
/// The pause after each measured frame before the next press, so that what a
/// press started (a view's first commands and their answers, the search's
/// debounce and its answer) is drawn before the next one is measured. Pacing
/// only: nothing measured waits on it.
constexpr int kTabSettleMs = 150;
constexpr int kKeySettleMs = 600;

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

/// A model library page listing n models, as the library site draws its list.
std::string LibraryPage(int n) {
  std::string html = "<html><ul>\n";
  for (int i = 0; i < n; ++i) {
    const std::string name = "model" + std::to_string(i);
    html += "<li><a href=\"/library/" + name + "\"><p>A model for tests number " + std::to_string(i) +
            "</p><span class=\"inline-flex\">tools</span><span class=\"inline-flex\">1b</span>"
            "<span class=\"inline-flex\">8b</span><p><span>" +
            std::to_string(i + 1) + ".2K  Pulls</span></p></a></li>\n";
  }
  return html + "</ul></html>";
}

// ---- the page's script ---------------------------------------------------------

/// The frame helpers and the anchor element; null until the main view shows.
const char* const kInstall = R"JS(
  if (!window.__QUENLOR__ || !document.querySelector('.main-view [role="tablist"]')) return null;
  if (!window.__paint) {
    const frame = () => new Promise((done) => requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => done(performance.now());
      c.port2.postMessage(0);
    }));
    // After the pause, a random part of a frame's interval, so that presses
    // fall anywhere between two frames as a person's do.
    const settle = async (ms) => {
      await frame();
      await frame();
      await new Promise((done) => setTimeout(done, ms));
      await frame();
      await new Promise((done) => setTimeout(done, Math.random() * 16));
    };
    const a = document.createElement("p");
    a.id = "bench-anchor";
    a.textContent = "tick";
    a.style.cssText = "position: fixed; left: 4px; bottom: 4px; margin: 0;";
    document.body.append(a);
    window.__paint = {frame, settle};
  }
  return true;)JS";

/// A press of the i-th tab: the time to its frame, once its view shows.
const char* const kTabPress = R"JS(
  const P = window.__paint;
  const tab = document.querySelectorAll('[role="tablist"][aria-label="Sections"] [role="tab"]')[%d];
  if (!tab) return {err: "no tab %d"};
  const t0 = performance.now();
  tab.click();
  const t1 = await P.frame();
  const shown = document.querySelector('[data-view="%s"]') !== null;
  await P.settle(%d);
  return shown ? t1 - t0 : {err: "the %s view did not show"};)JS";

/// The anchor: one plain element's text toggled.
const char* const kAnchor = R"JS(
  const P = window.__paint;
  const a = document.getElementById("bench-anchor");
  const t0 = performance.now();
  a.textContent = a.textContent === "tick" ? "tock" : "tick";
  const t1 = await P.frame();
  await P.settle(%d);
  return t1 - t0;)JS";

/// The search field's text set to a value, as a keystroke does, with its
/// input event.
const char* const kKeystroke = R"JS(
  const P = window.__paint;
  const f = document.querySelector('input[aria-label="Search models"]');
  if (!f) return {err: "no search field"};
  f.focus();
  const q = %s;
  const t0 = performance.now();
  f.value = q;
  f.dispatchEvent(new InputEvent("input", {bubbles: true, inputType: q ? "insertText" : "deleteContentBackward",
                                           data: q ? q.slice(-1) : null}));
  const t1 = await P.frame();
  const kept = f.value === q;
  await P.settle(%d);
  return kept ? t1 - t0 : {err: "the search field did not keep " + JSON.stringify(q)};)JS";

/// Whether the model server serves, as the page hears it.
const char* const kServing = R"JS(
  try {
    const s = await window.__QUENLOR__.invoke("llm_status");
    return s && s.serving === true ? true : null;
  } catch (e) {
    return null;
  })JS";

const char* const kSearchShown = R"JS(
  return document.querySelector('input[aria-label="Search models"]') ? true : null;)JS";

std::string Format(const char* pattern, auto... args) {
  char buf[4096];
  std::snprintf(buf, sizeof buf, pattern, args...);
  return buf;
}

/// Runs the body of an async function in the main window's page from the
/// benchmark's thread; its value, or null when the page could not run it.
Json Run(shell::Shell& sh, const std::string& body, std::chrono::seconds wait = 60s) {
  auto done = std::make_shared<std::promise<Json>>();
  auto got = done->get_future();
  shell::Shell* s = &sh;
  if (!sh.RunOnMain([s, body, done] {
        s->CallPageFunction("main", body, [done](base::Result<Json> r) { done->set_value(r ? *r : Json(nullptr)); });
      })) {
    return nullptr;
  }
  if (got.wait_for(wait) != std::future_status::ready) return nullptr;
  return got.get();
}

/// Calls body until it gives a value other than null; false after the deadline.
bool Await(shell::Shell& sh, const std::string& body, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (!Run(sh, body, 10s).is_null()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// ---- figures -----------------------------------------------------------------

struct Series {
  std::vector<double> ms;
  double Median() const { return Quantile(0.5); }
  double P95() const { return Quantile(0.95); }
  /// Nearest rank above q of the sorted samples (the median of an even count
  /// is the mean of the two middle ones).
  double Quantile(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    if (q == 0.5 && s.size() % 2 == 0) return (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(s.size())));
    return s[std::clamp<size_t>(rank, 1, s.size()) - 1];
  }
};

struct Figures {
  Series tabs, tab_anchor, keys, key_anchor;
  /// The tab presses by the view they chose (AI, Tools, Settings).
  Series by_view[3];
  std::string err, search_missing;
  /// The library searches the keystrokes led to.
  size_t searches = 0;
} g_figures;

/// One sample: the number the page gave, or the error it named.
bool Sample(shell::Shell& sh, const std::string& body, Series* into, std::string* err) {
  Json r = Run(sh, body);
  if (r.is_number()) {
    if (into) into->ms.push_back(r.get<double>());
    return true;
  }
  *err = r.is_object() && r.contains("err") ? r["err"].get<std::string>() : "the page did not answer: " + r.dump();
  return false;
}

/// The tab presses, AI → Tools → Settings → AI, each beside an anchor.
bool MeasureTabs(shell::Shell& sh, Figures* f) {
  const char* const views[] = {"ai", "tools", "settings"};
  const std::string anchor = Format(kAnchor, kTabSettleMs);
  for (int round = 0; round < kWarmRounds + kTabRounds; ++round) {
    const bool keep = round >= kWarmRounds;
    for (int i : {1, 2, 0}) {
      const std::string press = Format(kTabPress, i, i, views[i], kTabSettleMs, views[i]);
      if (!Sample(sh, press, keep ? &f->tabs : nullptr, &f->err)) return false;
      if (keep) f->by_view[i].ms.push_back(f->tabs.ms.back());
      if (!Sample(sh, anchor, keep ? &f->tab_anchor : nullptr, &f->err)) return false;
    }
  }
  return true;
}

/// The keystrokes in the AI view's search field, each beside an anchor; what
/// kept them from being measured goes to search_missing (the tab figures
/// stand without them).
void MeasureKeys(shell::Shell& sh, Figures* f) {
  if (!Await(sh, kSearchShown, 30s)) {
    f->search_missing = "the AI view showed no search field";
    return;
  }
  const std::string anchor = Format(kAnchor, kKeySettleMs);
  std::string* err = &f->search_missing;
  for (int round = 0; round < kWordRounds; ++round) {
    for (const char* word : kWords) {
      if (!Sample(sh, Format(kKeystroke, "\"\"", kKeySettleMs), nullptr, err)) return;
      const std::string w = word;
      for (size_t n = 1; n <= w.size(); ++n) {
        const std::string typed = Json(w.substr(0, n)).dump();
        if (!Sample(sh, Format(kKeystroke, typed.c_str(), kKeySettleMs), &f->keys, err) ||
            !Sample(sh, anchor, &f->key_anchor, err)) {
          f->keys.ms.clear();
          f->key_anchor.ms.clear();
          return;
        }
      }
    }
  }
}

void Drive(shell::Shell& sh, Figures* f) {
  if (!Await(sh, kInstall, 120s)) {
    f->err = "the main view never showed";
    return;
  }
  if (!Await(sh, kServing, 120s)) {
    f->err = "the model server never served";
    return;
  }
  if (!MeasureTabs(sh, f)) return;
  // Back on the AI tab (the last press chose it), whose search field shows
  // while the model server serves.
  MeasureKeys(sh, f);
}

void BM_PagePaint(benchmark::State& state) {
  Gui();
  testsupport::TempDir dir;
  testsupport::ScopedEnv config("QUENLOR_CONFIG_DIR", dir.Join("config"));
  testsupport::ScopedEnv data("XDG_DATA_HOME", dir.Join("data"));
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", dir.Join("xdg"));
  testsupport::ScopedEnv tmp("TMPDIR", dir.Join("tmp"));
  (void)base::MkdirAll(dir.Join("tmp"));
  // A paired computer past its first-run screens, whose agent is a stand-in
  // that only runs; the service is unreachable.
  testsupport::ClosedPort closed;
  (void)base::MkdirAll(dir.Join("config"));
  (void)base::WriteFileAtomic(dir.Join("config/config.toml"),
                              "api_url = \"" + closed.URL() + "\"\ndevice_token = \"t0k\"\n");
  (void)base::WriteFileAtomic(dir.Join("config/desktop-settings.json"), "{\"setupComplete\": true}");
  const std::string agent = dir.Join("fake-agent");
  (void)base::WriteFileAtomic(
      agent, "#!/bin/sh\necho 'level=INFO msg=\"quenlor agent starting\"'\nexec cat > /dev/null\n", 0755);
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", agent);

  // The model server's stand-in installed in the toolchain (the application
  // starts it), the model library on a loopback site of the benchmark's own.
  testsupport::WriteOllamaFolder(desktop::store::OllamaDir(), testsupport::OllamaStandinSpec{});
  testsupport::AddStoreModel(desktop::store::OllamaModelsDir(), "tinymodel");
  testsupport::StandIn library;
  const std::string page = LibraryPage(24);
  for (const char* path : {"/library", "/search"}) {
    library.Route("GET", path, [page](const testsupport::StandIn::Request&) {
      return testsupport::StandIn::Reply(200, page, {{"Content-Type", "text/html"}});
    });
  }
  desktop::toolchain::OllamaHosts hosts;
  hosts.source = hosts.api = hosts.compat = closed.URL();
  hosts.library = library.URL();
  testsupport::HeldPort port;

  for (auto _ : state) {
    Figures f;
    std::thread driver;
    desktop::app::Options opts;
    opts.tray = false;
    opts.first_launch_setup = false;
    opts.update_loop = false;
    desktop::updates::FeedConfig nowhere;
    nowhere.endpoints = {closed.URL() + "/desktop/latest.json"};
    opts.update_feed = nowhere;
    opts.model_server_port = port.Port();
    opts.model_server_hosts = hosts;
    opts.after_setup = [&](shell::Shell& sh) {
      (void)sh.Show("main");
      driver = std::thread([&f, s = &sh] {
        Drive(*s, &f);
        s->RunOnMain([s] { s->Exit(0); });
      });
    };
    char name[] = "quenlor";
    char* argv[] = {name, nullptr};
    const int rc = desktop::app::Run(1, argv, desktop::app::BuildContextOnBigStack(), std::move(opts));
    if (driver.joinable()) driver.join();
    f.searches = library.RequestsTo("GET", "/search").size();
    if (rc != 0 || !f.err.empty()) {
      state.SkipWithError(f.err.empty() ? "the application failed" : f.err.c_str());
      return;
    }
    state.SetIterationTime(f.tabs.Median() / 1000.0);
    g_figures = std::move(f);
  }
  const Figures& f = g_figures;
  state.counters["tab_median_ms"] = f.tabs.Median();
  state.counters["tab_p95_ms"] = f.tabs.P95();
  state.counters["key_median_ms"] = f.keys.Median();
  state.counters["key_p95_ms"] = f.keys.P95();
  state.counters["anchor_median_ms"] = f.tab_anchor.Median();
}
BENCHMARK(BM_PagePaint)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

void PrintSeries(const char* what, const Series& s, const Series& anchor) {
  std::printf(
      "%s (%zu presses): median %.1f ms, p95 %.1f ms (target < 50 ms); anchor beside it (%zu toggles): "
      "median %.1f ms, p95 %.1f ms; ratio median %.2fx, p95 %.2fx\n",
      what, s.ms.size(), s.Median(), s.P95(), anchor.ms.size(), anchor.Median(), anchor.P95(),
      Ratio(s.Median(), anchor.Median()), Ratio(s.P95(), anchor.P95()));
}

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings&) {
    const Figures& f = g_figures;
    std::printf("\n");
    if (f.tabs.ms.empty()) {
      std::printf("page paint: no figures\n");
      return;
    }
    PrintSeries("tab press to its next frame, AI → Tools → Settings → AI", f.tabs, f.tab_anchor);
    const char* const views[] = {"AI", "Tools", "Settings"};
    for (int i = 0; i < 3; ++i) {
      std::printf("  pressing %s: median %.1f ms, p95 %.1f ms; ratio to the anchor's median %.2fx, p95 %.2fx\n",
                  views[i], f.by_view[i].Median(), f.by_view[i].P95(),
                  Ratio(f.by_view[i].Median(), f.tab_anchor.Median()), Ratio(f.by_view[i].P95(), f.tab_anchor.P95()));
    }
    if (!f.search_missing.empty()) {
      std::printf("search keystroke to its next frame: not measured (%s)\n", f.search_missing.c_str());
    } else {
      PrintSeries("search keystroke to its next frame, AI view", f.keys, f.key_anchor);
      std::printf("library searches the keystrokes led to: %zu\n", f.searches);
    }
  });
}
