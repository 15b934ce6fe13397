// brindlecast's DevTools client beside node with the ws package, both against
// the same headless Chromium and page: one step's round trip (a small
// Runtime.evaluate, as a label lookup is) and the rate of Page.captureScreenshot
// in a 1280 by 800 window.
//
//   bench_brindlecast_cdp [/usr/bin/chromium]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_temp.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "tools/brindlecast/cdp.h"

namespace bc = quenlor::brindlecast::cdp;
namespace base = quenlor::base;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSteps = 300;
constexpr auto kCaptureFor = std::chrono::seconds(4);
constexpr const char* kPage =
    "data:text/html,<html><body style='background:linear-gradient(red,blue)'><h1>brindlecast</h1>"
    "<button>Checkout</button></body></html>";
constexpr const char* kStep =
    "(() => { const n = \"checkout\"; for (const el of document.body.querySelectorAll(\"*\")) "
    "if ((el.textContent || \"\").toLowerCase().includes(n)) return {found: true}; return {found: false}; })()";

// The same two loops in node, on its own connection to the page target.
constexpr const char* kNodeScript = R"js(
// The ws package when it is installed, else node's own WebSocket.
let ws;
const [url, steps, seconds, expr] = [process.argv[2], +process.argv[3], +process.argv[4], process.argv[5]];
try {
  const WebSocket = require("ws");
  ws = new WebSocket(url, {perMessageDeflate: false, maxPayload: 256 << 20});
} catch (e) {
  ws = new WebSocket(url);
  ws.on = (ev, fn) => ws.addEventListener(ev, ev === "message" ? (e) => fn(e.data) : fn);
}
let id = 0;
const waiting = new Map();
ws.on("message", (data) => {
  const m = JSON.parse(data);
  if (m.id && waiting.has(m.id)) { waiting.get(m.id)(m); waiting.delete(m.id); }
});
const call = (method, params) => new Promise((resolve) => {
  const n = ++id;
  waiting.set(n, resolve);
  ws.send(JSON.stringify({id: n, method, params}));
});
ws.on("open", async () => {
  let t = process.hrtime.bigint();
  for (let i = 0; i < steps; i++) await call("Runtime.evaluate", {expression: expr, returnByValue: true});
  const stepUs = Number(process.hrtime.bigint() - t) / 1000 / steps;
  t = process.hrtime.bigint();
  let frames = 0;
  while (Number(process.hrtime.bigint() - t) < seconds * 1e9) {
    const r = await call("Page.captureScreenshot", {format: "png", fromSurface: true});
    Buffer.from(r.result.data, "base64");
    frames++;
  }
  const fps = frames / (Number(process.hrtime.bigint() - t) / 1e9);
  console.log(stepUs.toFixed(1) + " " + fps.toFixed(2) + " " + (typeof require("module")._findPath === "function" && (() => { try { require.resolve("ws"); return "ws"; } catch (e) { return "builtin"; } })()));
  ws.close();
});
)js";

}  // namespace

int main(int argc, char** argv) {
  std::string chromium = argc > 1 ? argv[1] : "/usr/bin/chromium";
  // Removed on every way out, after the browser that uses it has gone.
  const quenlor::benchsupport::TempDir profile_dir("brindlecast-cdp");
  const std::string& profile = profile_dir.path;
  bc::LaunchOptions opts;
  opts.exec_path = chromium;
  opts.profile = profile;
  auto b = bc::Browser::Launch(opts, Clock::now() + std::chrono::seconds(60));
  if (!b) {
    std::fprintf(stderr, "launch: %s\n", b.error().message().c_str());
    return 1;
  }
  auto& browser = **b;
  if (auto nav = browser.Navigate(kPage, Clock::now() + std::chrono::seconds(30)); !nav) {
    std::fprintf(stderr, "navigate: %s\n", nav.error().message().c_str());
    return 1;
  }

  auto far = [] { return Clock::now() + std::chrono::seconds(30); };
  for (int i = 0; i < 20; i++) (void)browser.Evaluate(kStep, far());  // warm-up
  auto t0 = Clock::now();
  for (int i = 0; i < kSteps; i++) {
    if (!browser.Evaluate(kStep, far())) return 1;
  }
  double ours_step_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kSteps;

  t0 = Clock::now();
  int frames = 0;
  size_t bytes = 0;
  while (Clock::now() - t0 < kCaptureFor) {
    auto r = browser.Call("Page.captureScreenshot", {{"format", "png"}, {"fromSurface", true}}, far());
    if (!r) return 1;
    bytes += r->value("data", "").size();
    frames++;
  }
  double ours_fps = frames / std::chrono::duration<double>(Clock::now() - t0).count();

  std::string script = base::JoinPath(profile, "loop.js");
  (void)base::WriteFileAtomic(script, kNodeScript);
  base::Command node;
  node.program = "node";
  node.args = {"--experimental-websocket", script, browser.PageWebsocketURL(), std::to_string(kSteps), "4", kStep};
  node.env = base::EnvironWith({{"NODE_PATH", QUENLOR_BENCH_WS_MODULES}});
  auto run = base::RunCapture(node, std::chrono::seconds(120));
  browser.Close();
  if (!run || !run->status.ok()) {
    std::fprintf(stderr, "node: %s\n", run ? run->err.c_str() : run.error().message().c_str());
    return 1;
  }
  double node_step_us = 0, node_fps = 0;
  if (std::sscanf(run->out.c_str(), "%lf %lf", &node_step_us, &node_fps) != 2) return 1;

  std::printf("step round trip: brindlecast %.1f us, node ws %.1f us, speed ratio %.2fx\n", ours_step_us, node_step_us,
              node_step_us / ours_step_us);
  std::printf("capture 1280x800: brindlecast %.2f fps (%.0f KiB a frame), node ws %.2f fps, ratio %.2fx\n", ours_fps,
              frames ? bytes / 1024.0 / frames : 0.0, node_fps, ours_fps / node_fps);
  return 0;
}
