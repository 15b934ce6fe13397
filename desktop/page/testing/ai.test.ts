// The AI view's behaviour against a stand-in bridge, with its timers on a
// clock that only the test moves.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { setBridge } from "../src/bridge";
import { setScheduler } from "../src/clock";
import {
  AiModel,
  chipLabel,
  formatSize,
  installedRows,
  LibraryModel,
  localPanel,
  loginPanel,
  modelChips,
  modelErrors,
  modelProgress,
  modelTags,
  providerRows,
  tagInstalled,
} from "../src/ai";
import { PageModel } from "../src/model";
import { Fail, FakeHost, HOLD, ManualScheduler, StandInBridge, settle } from "./standin";

const signedOut = { claude: false, codex: false, copilot: false, claudeSub: false, codexSub: false, copilotSub: false };

function answers(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    ai_auth_status: signedOut,
    llm_status: { installed: false, serving: false },
    llm_models: [],
    llm_library: { models: [], offline: false },
    pi_login_start: null,
    pi_login_input: null,
    pi_login_abort: null,
    provider_sign_out: null,
    llm_start: null,
    llm_install: null,
    llm_pull: null,
    llm_delete: null,
    ...over,
  };
}

let b: StandInBridge;
let clock: ManualScheduler;
let host: FakeHost;

async function view(over: Record<string, unknown> = {}): Promise<AiModel> {
  b = new StandInBridge(answers(over));
  setBridge(b);
  const m = new AiModel(new PageModel(host));
  m.start();
  await settle();
  return m;
}

function count(command: string): number {
  return b.names().filter((n) => n === command).length;
}

beforeEach(() => {
  clock = new ManualScheduler();
  setScheduler(clock);
  host = new FakeHost();
});

const frame = (provider: string, f: Record<string, unknown>) => ["pilogin://frame", { provider, frame: f }] as const;

describe("AI accounts", () => {
  test("rows before and after the first answer: Checking…, Signed in with its tag, descriptions", async () => {
    const m = await view({ ai_auth_status: HOLD });
    let rows = providerRows(m.state, m);
    assert.deepEqual(
      rows.map((r) => [r.name, r.sub, r.action?.label, r.action?.disabled]),
      [
        ["Claude", "Checking…", "Sign in", true],
        ["ChatGPT (Codex)", "Checking…", "Sign in", true],
        ["GitHub Copilot", "Checking…", "Sign in", true],
      ],
    );
    b.release("ai_auth_status", { ...signedOut, claude: true, claudeSub: true, codex: true, codexSub: false });
    await settle();
    rows = providerRows(m.state, m);
    assert.deepEqual(
      rows.map((r) => [r.sub, r.subscription, r.action?.label, r.action?.quiet === true, r.action?.disabled === true]),
      [
        ["Signed in", true, "Sign out", true, false],
        ["Signed in", false, "Sign out", true, false],
        ["GitHub Copilot subscription", false, "Sign in", false, false],
      ],
    );
  });

  test("sign-out reads the state again after success and after failure; focus reads it again", async () => {
    const m = await view({ ai_auth_status: { ...signedOut, claude: true } });
    assert.equal(count("ai_auth_status"), 1);
    providerRows(m.state, m)[0].action!.press();
    await settle();
    assert.deepEqual(b.calls.find((c) => c.command === "provider_sign_out")!.args, { provider: "claude" });
    assert.equal(count("ai_auth_status"), 2);
    b.answers.provider_sign_out = new Fail("not signed in");
    providerRows(m.state, m)[0].action!.press();
    await settle();
    assert.equal(count("ai_auth_status"), 3);
    host.fire("focus");
    await settle();
    assert.equal(count("ai_auth_status"), 4);
  });

  // Each frame is sent to a login that has just started for "claude".
  const FRAMES: [string, Record<string, unknown>, Record<string, unknown>][] = [
    [
      "auth_url",
      { t: "auth_url", url: "https://a.example/x", instructions: "" },
      { phase: "ready", url: "https://a.example/x", status: "Approve in your browser, then paste the code below." },
    ],
    [
      "auth_url with instructions",
      { t: "auth_url", url: "u", instructions: "Do it" },
      { phase: "ready", url: "u", status: "Do it" },
    ],
    [
      "device_code",
      { t: "device_code", userCode: "AB-12", verificationUri: "https://v" },
      {
        phase: "ready",
        code: "AB-12",
        url: "https://v",
        status: "Enter this code on the page that opened in your browser.",
      },
    ],
    [
      "auth_prompt",
      { t: "auth_prompt", message: "Paste it", placeholder: "" },
      { phase: "ready", prompt: { message: "Paste it", placeholder: "" }, status: "Starting sign-in…" },
    ],
    ["auth_info", { t: "auth_info", message: "Waiting" }, { phase: "starting", status: "Waiting" }],
    ["auth_progress", { t: "auth_progress", message: "Still" }, { phase: "starting", status: "Still" }],
    ["auth_error empty", { t: "auth_error", message: "" }, { phase: "error", status: "Sign-in failed — try again." }],
    ["auth_error", { t: "auth_error", message: "denied" }, { phase: "error", status: "denied" }],
    ["other", { t: "nonsense", message: "x" }, { phase: "starting", status: "Starting sign-in…" }],
  ];
  for (const [name, f, want] of FRAMES) {
    test(`frame ${name}`, async () => {
      const m = await view();
      m.startLogin("claude");
      await settle();
      b.emit(...frame("claude", f));
      assert.deepEqual(m.state.login, { provider: "claude", ...want });
    });
  }

  test("frames of another provider or without a login change nothing; other Sign in buttons wait", async () => {
    const m = await view();
    b.emit(...frame("claude", { t: "auth_info", message: "x" }));
    assert.equal(m.state.login, null);
    providerRows(m.state, m)[0].action!.press();
    await settle();
    assert.deepEqual(b.calls.find((c) => c.command === "pi_login_start")!.args, { provider: "claude" });
    b.emit(...frame("codex", { t: "auth_error", message: "no" }));
    assert.deepEqual(m.state.login, { provider: "claude", phase: "starting", status: "Starting sign-in…" });
    const rows = providerRows(m.state, m);
    assert.equal(rows[0].action, null);
    assert.equal(rows[1].action!.disabled, true);
  });

  test("auth_ok: done, prompt gone, state read, later frames ignored, removed after 1.5 s", async () => {
    const m = await view();
    m.startLogin("claude");
    b.emit(...frame("claude", { t: "auth_prompt", message: "Code", placeholder: "" }));
    const reads = count("ai_auth_status");
    b.emit(...frame("claude", { t: "auth_ok" }));
    await settle();
    assert.deepEqual(m.state.login, { provider: "claude", phase: "done", status: "Signed in." });
    assert.equal(count("ai_auth_status"), reads + 1);
    assert.deepEqual(loginPanel(m.state, m)!.buttons, []);
    b.emit(...frame("claude", { t: "auth_error", message: "late" }));
    assert.equal(m.state.login!.phase, "done");
    await clock.advance(1499);
    assert.notEqual(m.state.login, null);
    await clock.advance(1);
    assert.equal(m.state.login, null);
  });

  test("a failed start shows its text, or a sentence for a non-text failure; Try again and Close", async () => {
    const m = await view({ pi_login_start: new Fail("no network") });
    m.startLogin("codex");
    await settle();
    assert.deepEqual(m.state.login, { provider: "codex", phase: "error", status: "no network" });
    let panel = loginPanel(m.state, m)!;
    assert.deepEqual(
      panel.buttons.map((x) => [x.label, x.primary === true, x.quiet === true]),
      [
        ["Try again", true, false],
        ["Close", false, true],
      ],
    );
    assert.equal(panel.error, true);
    b.answers.pi_login_start = () => {
      throw { code: 3 };
    };
    panel.buttons[0].press();
    await settle();
    assert.equal(m.state.login!.status, "Could not start sign-in.");
    loginPanel(m.state, m)!.buttons[1].press();
    assert.equal(m.state.login, null);
    assert.equal(count("pi_login_start"), 2);
  });

  test("a late failure of an earlier login of the same provider leaves the newer one alone", async () => {
    const m = await view({ pi_login_start: HOLD, pi_login_input: HOLD });
    const starting = { provider: "claude", phase: "starting", status: "Starting sign-in…" };
    m.startLogin("claude");
    m.cancelLogin();
    m.startLogin("claude");
    b.release("pi_login_start", new Fail("the first one failed"));
    await settle();
    assert.deepEqual(m.state.login, starting);
    b.release("pi_login_start", new Fail("the second one failed"));
    await settle();
    assert.deepEqual(m.state.login, { provider: "claude", phase: "error", status: "the second one failed" });

    // The same for a code sent by a login that was then cancelled.
    m.startLogin("claude");
    b.emit(...frame("claude", { t: "auth_prompt", message: "Code", placeholder: "" }));
    m.setInput("old");
    m.submitInput();
    m.cancelLogin();
    m.startLogin("claude");
    b.release("pi_login_input", new Fail("wrong code"));
    await settle();
    assert.deepEqual(m.state.login, starting);
  });

  test("the prompt: Continue disabled when blank, trimmed value sent, Checking…, failure shown", async () => {
    const m = await view({ pi_login_input: new Fail("wrong code") });
    m.startLogin("claude");
    b.emit(...frame("claude", { t: "auth_prompt", message: "Paste the code", placeholder: "" }));
    let panel = loginPanel(m.state, m)!;
    assert.deepEqual(panel.prompt, { label: "Paste the code", placeholder: "Paste the code here" });
    m.setInput("   ");
    assert.equal(loginPanel(m.state, m)!.continueDisabled, true);
    m.submitInput();
    assert.equal(count("pi_login_input"), 0);
    m.setInput("  abc ");
    assert.equal(loginPanel(m.state, m)!.continueDisabled, false);
    m.submitInput();
    assert.deepEqual(m.state.login, { provider: "claude", phase: "submitting", status: "Checking…" });
    assert.equal(m.state.input, "");
    // A prompt during submitting keeps the phase.
    b.emit(...frame("claude", { t: "auth_prompt", message: "Again", placeholder: "p" }));
    assert.equal(m.state.login!.phase, "submitting");
    await settle();
    assert.deepEqual(b.calls.find((c) => c.command === "pi_login_input")!.args, { value: "abc" });
    assert.equal(m.state.login!.phase, "error");
    assert.equal(m.state.login!.status, "wrong code");
    panel = loginPanel(m.state, m)!;
    assert.deepEqual(panel.buttons.map((x) => x.label), ["Try again", "Close"]);
  });

  test("the code button copies, reads Copied until the next login, ignores clipboard failures; Cancel", async () => {
    const m = await view();
    m.startLogin("copilot");
    const device = { t: "device_code", userCode: "WXYZ-1", verificationUri: "https://github.example/device" };
    b.emit(...frame("copilot", device));
    let panel = loginPanel(m.state, m)!;
    assert.equal(panel.code, "WXYZ-1");
    assert.equal(panel.copyLabel, "Copy");
    assert.deepEqual(panel.buttons.map((x) => x.label), ["Open sign-in page", "Cancel"]);
    panel.buttons[0].press();
    m.copyCode();
    await settle();
    assert.deepEqual(b.opened, ["https://github.example/device"]);
    assert.deepEqual(b.clipboard, ["WXYZ-1"]);
    assert.equal(loginPanel(m.state, m)!.copyLabel, "Copied");
    loginPanel(m.state, m)!.buttons[1].press();
    assert.equal(m.state.login, null);
    assert.equal(count("pi_login_abort"), 1);
    m.startLogin("copilot");
    b.emit(...frame("copilot", { t: "device_code", userCode: "Q", verificationUri: "v" }));
    assert.equal(loginPanel(m.state, m)!.copyLabel, "Copy");
    b.clipboardFails = true;
    m.copyCode();
    await settle();
    assert.equal(loginPanel(m.state, m)!.copyLabel, "Copy");
  });
});

describe("local model server", () => {
  test("installed, not serving: starts once, polls every 1.5 s, then lists models once serving", async () => {
    const statuses = [
      { installed: true, serving: false },
      { installed: true, serving: false },
      { installed: true, serving: true },
    ];
    const m = await view({ llm_status: () => statuses.shift() ?? { installed: true, serving: true } });
    assert.equal(count("llm_start"), 1);
    assert.deepEqual(localPanel(m.state, m), { kind: "starting", text: "Starting Ollama…", danger: false });
    assert.deepEqual(clock.pending(), [1500]);
    await clock.advance(1500);
    assert.equal(count("llm_status"), 2);
    assert.equal(count("llm_start"), 1);
    b.answers.llm_models = [{ name: "qwen3:4b", size: 2621440 }];
    await clock.advance(1500);
    assert.equal(count("llm_status"), 3);
    assert.deepEqual(clock.pending(), []);
    assert.deepEqual(m.state.models, [{ name: "qwen3:4b", size: 2621440 }]);
    assert.equal(localPanel(m.state, m).kind, "serving");
  });

  test("a start error stops the polling and is shown", async () => {
    const m = await view({ llm_status: { installed: true, serving: false }, llm_start: new Fail("port in use") });
    const shown = { kind: "starting", text: "Couldn't start Ollama: port in use", danger: true };
    assert.deepEqual(localPanel(m.state, m), shown);
    assert.deepEqual(clock.pending(), []);
    await clock.advance(10000);
    assert.equal(count("llm_status"), 1);
  });

  test("install: progress, an error offers Try again, done starts after 500 ms and refreshes 1 s later", async () => {
    const m = await view();
    let p = localPanel(m.state, m);
    assert.deepEqual([p.kind, p.kind === "absent" && p.sub, p.kind === "absent" && p.button?.label], [
      "absent",
      "Installs Ollama, then you pick models to download.",
      "Install Ollama",
    ]);
    if (p.kind === "absent") p.button!.press();
    assert.equal(count("llm_install"), 1);
    b.emit("llm://progress", { message: "Downloading Ollama", pct: 0.4, done: false, error: null });
    p = localPanel(m.state, m);
    const installing = { sub: "Downloading Ollama", danger: false, installing: true, pct: 0.4, button: null };
    assert.deepEqual(p, { kind: "absent", ...installing });
    b.emit("llm://progress", { message: "", pct: null, done: true, error: "checksum mismatch" });
    p = localPanel(m.state, m);
    assert.ok(p.kind === "absent" && p.sub === "checksum mismatch" && p.danger && p.button!.label === "Try again");
    b.answers.llm_status = HOLD;
    b.emit("llm://progress", { message: "Installed", pct: 1, done: true, error: null });
    assert.equal(count("llm_status"), 2);
    b.release("llm_status", { installed: false, serving: false });
    await settle();
    b.answers.llm_status = { installed: false, serving: false };
    await clock.advance(499);
    assert.equal(count("llm_start"), 0);
    await clock.advance(1);
    assert.equal(count("llm_start"), 1);
    await clock.advance(999);
    assert.equal(count("llm_status"), 2);
    await clock.advance(1);
    assert.equal(count("llm_status"), 3);
  });

  test("install done with the server now installed: started at once by the refresh and again after 500 ms", async () => {
    const m = await view();
    m.install();
    b.answers.llm_status = { installed: true, serving: false };
    b.emit("llm://progress", { message: "Installed", pct: 1, done: true, error: null });
    await settle();
    assert.equal(count("llm_status"), 2);
    assert.equal(count("llm_start"), 1);
    assert.deepEqual(localPanel(m.state, m), { kind: "starting", text: "Starting Ollama…", danger: false });
    // The 500 ms start and the 1.5 s poll of the new status.
    assert.deepEqual(clock.pending(), [500, 1500]);
    await clock.advance(499);
    assert.equal(count("llm_start"), 1);
    await clock.advance(1);
    assert.equal(count("llm_start"), 2);
    // 1 s after that start the status is read again (with the poll, both due now); no third start.
    b.answers.llm_status = { installed: true, serving: true };
    await clock.advance(999);
    assert.equal(count("llm_status"), 2);
    await clock.advance(1);
    assert.equal(count("llm_status"), 4);
    assert.equal(localPanel(m.state, m).kind, "serving");
    assert.deepEqual(clock.pending(), []);
    await clock.advance(10000);
    assert.equal(count("llm_start"), 2);
  });

  test("serving: models with sizes, Remove refreshes after success only; no models row", async () => {
    const m = await view({ llm_status: { installed: true, serving: true }, llm_models: [] });
    assert.equal(count("llm_start"), 0);
    assert.deepEqual(installedRows(m.state, m), [
      { kind: "no-models", title: "No models yet", sub: "Download one below to use it in chats." },
    ]);
    b.answers.llm_models = [{ name: "a", size: 5 }];
    m.remove("b");
    await settle();
    assert.deepEqual(b.calls.find((c) => c.command === "llm_delete")!.args, { name: "b" });
    assert.deepEqual(m.state.models, [{ name: "a", size: 5 }]);
    const rows = installedRows(m.state, m);
    assert.deepEqual(rows.map((r) => [r.kind, r.title, r.kind === "model" && r.value]), [["model", "a", "5.0 B"]]);
    b.answers.llm_delete = new Fail("busy");
    b.answers.llm_models = [];
    const before = count("llm_status");
    if (rows[0].kind === "model") rows[0].remove();
    await settle();
    assert.deepEqual(b.calls.filter((c) => c.command === "llm_delete").at(-1)!.args, { name: "a" });
    assert.equal(count("llm_status"), before);
    assert.deepEqual(m.state.models, [{ name: "a", size: 5 }]);
  });

  test("size display", () => {
    const table: [number, string][] = [
      [0, ""],
      [-3, ""],
      [5, "5.0 B"],
      [1023, "1023.0 B"],
      [1536, "1.5 KB"],
      [1048576, "1.0 MB"],
      [3 * 1024 ** 3, "3.0 GB"],
      [2048 * 1024 ** 3, "2048.0 GB"],
    ];
    for (const [n, want] of table) assert.equal(formatSize(n), want, String(n));
  });
});

describe("model library", () => {
  const qwen: LibraryModel = {
    name: "qwen3",
    description: "Fast",
    capabilities: ["tools"],
    sizes: ["4b", "8b", "14b"],
    pulls: "1M",
  };
  const bare: LibraryModel = { name: "llama3", description: "", capabilities: [], sizes: [], pulls: "" };

  test("tags, labels and installed tags", () => {
    assert.deepEqual(modelTags(qwen), ["qwen3:4b", "qwen3:8b", "qwen3:14b"]);
    assert.deepEqual(modelTags(bare), ["llama3"]);
    assert.equal(chipLabel("qwen3:4b"), "4b");
    assert.equal(chipLabel("llama3"), "latest");
    assert.equal(tagInstalled("llama3", ["llama3:latest"]), true);
    assert.equal(tagInstalled("llama3", ["llama3"]), true);
    assert.equal(tagInstalled("qwen3:4b", ["qwen3:4b:latest", "qwen3"]), false);
  });

  test("chips from pull records: percentage, status, installed, download; the bar and error lines", async () => {
    const m = await view({
      llm_status: { installed: true, serving: true },
      llm_models: [
        { name: "qwen3:14b", size: 9 },
        { name: "llama3:latest", size: 1 },
      ],
    });
    b.emit("llm://pull", { name: "qwen3:4b", status: "pulling manifest", pct: null, done: false });
    b.emit("llm://pull", { name: "qwen3:8b", status: "downloading", pct: 0.256, done: false });
    let chips = modelChips(m.state, qwen, m);
    assert.deepEqual(chips.map((c) => [c.kind, c.label, c.title]), [
      ["status", "4b · pulling manifest", undefined],
      ["status", "8b · 26%", undefined],
      ["installed", "14b", "qwen3:14b is downloaded"],
    ]);
    assert.equal(modelProgress(m.state, qwen), 0.256);
    const bareChips = modelChips(m.state, bare, m);
    const bareShown = bareChips.map((c) => [c.kind, c.label, c.title]);
    assert.deepEqual(bareShown, [["installed", "latest", "llama3 is downloaded"]]);
    const refreshes = count("llm_status");
    b.emit("llm://pull", { name: "qwen3:8b", status: "", pct: 0.3, done: true, error: "disk full" });
    await settle();
    assert.equal(count("llm_status"), refreshes + 1);
    chips = modelChips(m.state, qwen, m);
    assert.deepEqual(chips[1], { ...chips[1], kind: "download", label: "8b", title: "Download qwen3:8b" });
    assert.equal(modelProgress(m.state, qwen), null);
    assert.deepEqual(modelErrors(m.state, qwen), ["qwen3:8b: disk full"]);
    chips[1].press!();
    assert.deepEqual(b.calls.at(-1), { command: "llm_pull", args: { name: "qwen3:8b" } });
  });

  test("the search: empty at once, changes 100 ms apart ask once for the second, stale answers", async () => {
    const m = await view({ llm_status: { installed: true, serving: true }, llm_library: HOLD });
    assert.deepEqual(b.calls.filter((c) => c.command === "llm_library").map((c) => c.args), [{ query: "" }]);
    assert.equal((localPanel(m.state, m) as { list: string }).list, "loading");
    m.setQuery("qw");
    await clock.advance(100);
    m.setQuery("qwen");
    await clock.advance(349);
    assert.equal(count("llm_library"), 1);
    await clock.advance(1);
    const asked = b.calls.filter((c) => c.command === "llm_library").map((c) => c.args);
    assert.deepEqual(asked, [{ query: "" }, { query: "qwen" }]);
    // The newer answer first, then the slow older one.
    b.release("llm_library", undefined);
    await settle();
    assert.equal(m.state.loading, true);
    b.releaseAt("llm_library", 0, { models: [qwen], offline: true });
    await settle();
    assert.deepEqual(m.state.library, [qwen]);
    assert.equal(m.state.offline, true);
    assert.equal(m.state.loading, false);
    assert.equal((localPanel(m.state, m) as { foot: string }).foot, "Offline: showing a short list.");
  });

  test("a slow answer to an older query does not replace the newer one", async () => {
    const m = await view({ llm_status: { installed: true, serving: true }, llm_library: HOLD });
    b.release("llm_library", { models: [bare], offline: false });
    await settle();
    m.setQuery("qwen");
    await clock.advance(350);
    m.setQuery("");
    await settle();
    assert.equal(count("llm_library"), 3);
    // The answer for "" (newest) comes first, then the one for "qwen".
    b.releaseAt("llm_library", 1, { models: [bare], offline: false });
    await settle();
    b.releaseAt("llm_library", 0, { models: [qwen], offline: false });
    await settle();
    assert.deepEqual(m.state.library, [bare]);
    m.setQuery("zzz");
    b.answers.llm_library = { models: [], offline: false };
    await clock.advance(350);
    assert.deepEqual(localPanel(m.state, m), {
      kind: "serving",
      foot: "From the Ollama library. Bigger sizes are smarter but need more memory.",
      list: "empty",
    });
  });
});

test("dispose ends every timer, subscription and the focus handler", async () => {
  const m = await view({ llm_status: { installed: true, serving: false } });
  m.setQuery("x");
  m.startLogin("claude");
  b.emit(...frame("claude", { t: "auth_ok" }));
  assert.ok(clock.pending().length >= 3);
  assert.deepEqual(b.listened(), ["llm://progress", "llm://pull", "pilogin://frame"]);
  m.dispose();
  assert.deepEqual(clock.pending(), []);
  assert.deepEqual(b.listened(), []);
  assert.equal(host.handlerCount(), 0);
  const calls = b.calls.length;
  host.fire("focus");
  await clock.advance(5000);
  assert.equal(b.calls.length, calls);
});

test("answers that come after dispose start nothing: no llm_start, no polling, no refresh", async () => {
  // The first status answer comes late: the dead view must not start the server.
  let m = await view({ llm_status: HOLD, llm_delete: HOLD });
  m.remove("a");
  m.dispose();
  let calls = b.calls.length;
  b.release("llm_status", { installed: true, serving: false });
  b.release("llm_delete", null);
  await settle();
  assert.deepEqual(b.names(calls), []);
  assert.deepEqual(clock.pending(), []);

  // A poll's answer comes late: no new 1.5 s timer, no more calls.
  m = await view({ llm_status: { installed: true, serving: false } });
  assert.deepEqual(clock.pending(), [1500]);
  b.answers.llm_status = HOLD;
  await clock.advance(1500);
  assert.equal(count("llm_status"), 2);
  m.dispose();
  calls = b.calls.length;
  b.release("llm_status", { installed: true, serving: false });
  await settle();
  assert.deepEqual(clock.pending(), []);
  await clock.advance(10000);
  assert.deepEqual(b.names(calls), []);
});
