// The main page's behaviour against a stand-in bridge, with its timers on a
// clock that only the test moves.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { errorText, setBridge, shellBridge } from "../src/bridge";
import { setScheduler } from "../src/clock";
import { attentionRows } from "../src/attention";
import { PageModel } from "../src/model";
import { Fail, FakeHost, HOLD, ManualScheduler, StandInBridge, settle } from "./standin";

const running = { status: "running", login_code: null, paired: true };
const unpaired = { status: "running", login_code: null, paired: false };

/// What the desktop application answers when nothing is wrong.
function answers(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    agent_status: running,
    deps_status: [],
    emu_configured: [],
    llm_status: { installed: false, serving: false },
    account_get: { email: "ada@example.com", needsSignIn: false },
    update_ready: null,
    hosting_pending: [],
    app_settings_get: { theme: "system", setupComplete: false, keepAwake: "working", awakeLidClosed: false },
    full_disk_access: true,
    tray_hide: null,
    lid_awake_info: { platform: "linux", hasBattery: false },
    ...over,
  };
}

let b: StandInBridge;
let clock: ManualScheduler;
let host: FakeHost;

async function page(over: Record<string, unknown> = {}): Promise<PageModel> {
  b = new StandInBridge(answers(over));
  setBridge(b);
  const m = new PageModel(host);
  m.start();
  await settle();
  return m;
}

beforeEach(() => {
  clock = new ManualScheduler();
  setScheduler(clock);
  host = new FakeHost();
});

const START = [
  "account_get",
  "agent_status",
  "app_settings_get",
  "deps_status",
  "emu_configured",
  "full_disk_access",
  "hosting_pending",
  "llm_status",
  "update_ready",
];
const EVENTS = [
  "agent://status",
  "app://theme",
  "deps://progress",
  "emu://progress",
  "hosting://pending",
  "pairing://done",
  "pairing://error",
  "update://ready",
];

describe("start and end", () => {
  test("asks each start command once with an empty object, hears the eight events, and ends them all", async () => {
    const m = await page();
    assert.deepEqual(b.names().sort(), START);
    for (const c of b.calls) assert.deepEqual(c.args, {}, c.command);
    assert.deepEqual(b.listened(), EVENTS);
    assert.equal(m.state.email, "ada@example.com");

    // Escape asks to hide the tray window; a failure of it changes nothing.
    b.answers.tray_hide = new Fail("no tray");
    host.fire("keydown", { key: "a" });
    host.fire("keydown", { key: "Escape" });
    await settle();
    assert.deepEqual(b.names(START.length), ["tray_hide"]);
    assert.deepEqual(b.calls.at(-1)!.args, {});

    m.dispose();
    assert.deepEqual(b.listened(), []);
    assert.equal(host.handlerCount(), 0);
    assert.deepEqual(clock.pending(), []);
  });

  test("failures that are ignored leave the page as it was", async () => {
    const m = await page({ account_get: new Fail("not available yet"), hosting_pending: new Fail("not available yet") });
    assert.equal(m.state.email, null);
    assert.deepEqual(m.state.pending, []);
    // Commands that do not exist yet fail with the dispatcher's error: the start goes on.
    b = new StandInBridge(answers());
    for (const c of ["llm_status", "update_ready", "emu_configured", "full_disk_access"]) delete b.answers[c];
    setBridge(b);
    const n = new PageModel(host);
    n.start();
    await settle();
    assert.equal(n.state.agent.status, "running");
    assert.equal(n.state.diskAccess, true);
    assert.equal(n.state.stage, null);
  });

  test("null where a record is expected leaves that part empty", async () => {
    const m = await page({ account_get: null, update_ready: null });
    assert.equal(m.state.email, null);
    assert.equal(m.state.update, null);
    const n = await page({ account_get: { email: "ada@example.com", needsSignIn: true } });
    assert.equal(n.state.email, null);
  });
});

describe("stage rule", () => {
  const cases: { name: string; settings: unknown; statuses: unknown[]; want: (null | 0 | 1)[] }[] = [
    { name: "unpaired computer", settings: { setupComplete: false }, statuses: [unpaired], want: [0] },
    { name: "paired computer", settings: { setupComplete: false }, statuses: [running], want: [null] },
    { name: "setup complete, unpaired", settings: { setupComplete: true }, statuses: [unpaired], want: [null] },
    { name: "setup complete, paired then not", settings: { setupComplete: true }, statuses: [running, unpaired], want: [null, null] },
    { name: "pairing lost shows the welcome again", settings: { setupComplete: false }, statuses: [running, unpaired], want: [null, 0] },
    { name: "connected, then pairing lost", settings: { setupComplete: false }, statuses: [unpaired, "done", running, unpaired], want: [0, 1, 1, 0] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const m = await page({ app_settings_get: c.settings, agent_status: c.statuses[0] });
      const seen = [m.state.stage];
      for (const s of c.statuses.slice(1)) {
        if (s === "done") b.emit("pairing://done", null);
        else b.emit("agent://status", s);
        seen.push(m.state.stage);
      }
      assert.deepEqual(seen, c.want);
    });
  }

  test("the main view shows until the settings come; settings before a paired status show the welcome until it", async () => {
    b = new StandInBridge(answers({ app_settings_get: HOLD, agent_status: HOLD }));
    setBridge(b);
    const m = new PageModel(host);
    m.start();
    await settle();
    assert.equal(m.state.stage, null);
    b.release("app_settings_get", { setupComplete: false });
    await settle();
    assert.equal(m.state.stage, 0);
    b.release("agent_status", running);
    await settle();
    assert.equal(m.state.stage, null);
  });

  test("pairing done moves the welcome to the connected screen only", async () => {
    const m = await page({ agent_status: unpaired });
    assert.equal(m.state.stage, 0);
    const before = b.calls.length;
    b.emit("pairing://done", null);
    await settle();
    assert.equal(m.state.stage, 1);
    assert.deepEqual(b.names(before).sort(), ["account_get", "agent_status", "app_settings_get", "deps_status", "lid_awake_info"]);
    // The status that now says paired keeps the connected screen; "Done" leaves it.
    b.emit("agent://status", running);
    assert.equal(m.state.stage, 1);
    m.setStage(null);
    assert.equal(m.state.stage, null);

    const main = await page();
    b.emit("pairing://done", null);
    await settle();
    assert.equal(main.state.stage, null);
  });
});

describe("status polling", () => {
  test("asks every 2 s while starting and stops at any other status", async () => {
    const m = await page({ agent_status: { status: "starting", login_code: null, paired: true } });
    assert.deepEqual(clock.pending().filter((ms) => ms === 2000), [2000]);
    const polls = () => b.names().filter((n) => n === "agent_status").length;
    await clock.advance(2000);
    assert.equal(polls(), 2);
    // A failed poll does not end the polling.
    b.answers.agent_status = new Fail("agent program not found");
    await clock.advance(2000);
    assert.equal(polls(), 3);
    b.answers.agent_status = running;
    await clock.advance(2000);
    assert.equal(polls(), 4);
    assert.equal(m.state.agent.status, "running");
    await clock.advance(10000);
    assert.equal(polls(), 4);
    // An event that says starting starts it again, one timer however many events.
    b.emit("agent://status", { status: "starting", login_code: null, paired: true });
    b.emit("agent://status", { status: "starting", login_code: null, paired: true });
    assert.deepEqual(clock.pending().filter((ms) => ms === 2000), [2000]);
    b.emit("agent://status", running);
    assert.deepEqual(clock.pending().filter((ms) => ms === 2000), []);
  });
});

describe("events", () => {
  test("status, pending changes and the ready update are replaced whole; progress is kept per key", async () => {
    const m = await page({ update_ready: { version: "0.3.0" } });
    b.emit("agent://status", { status: "running", login_code: "K7Q2", paired: true });
    b.emit("agent://status", { status: "running", paired: true });
    assert.deepEqual(m.state.agent, { status: "running", login_code: null, paired: true });

    b.emit("hosting://pending", [{ id: "a", slug: "shop", chat: "" }, { id: "b" }]);
    b.emit("hosting://pending", [{ id: "c" }]);
    assert.deepEqual(m.state.pending.map((c) => c.id), ["c"]);

    m.laterUpdate();
    b.emit("update://ready", { version: "0.3.1" });
    assert.equal(m.state.update?.version, "0.3.1");
    assert.equal(m.state.updateDismissed, false);

    const before = b.calls.length;
    b.emit("deps://progress", { tool: "git", phase: "download", pct: 10, message: "a", done: false, error: null });
    b.emit("deps://progress", { tool: "node", phase: "download", pct: 50, message: "b", done: false, error: null });
    b.emit("deps://progress", { tool: "git", phase: "install", pct: 100, message: "c", done: true, error: null });
    await settle();
    assert.deepEqual(Object.keys(m.state.toolProgress).sort(), ["git", "node"]);
    assert.equal(m.state.toolProgress.git.message, "c");
    assert.deepEqual(b.names(before), ["deps_status"]);

    b.emit("emu://progress", { platform: "android", message: "Starting", done: false, error: null, extra: 1 });
    b.emit("emu://progress", { platform: "ios", message: "x", done: true, error: "no Xcode" });
    await settle();
    assert.deepEqual(m.state.emuProgress, {
      android: { message: "Starting", done: false, error: null },
      ios: { message: "x", done: true, error: "no Xcode" },
    });
    assert.deepEqual(b.names(before), ["deps_status", "emu_configured"]);
  });

  test("themes set the document and the window; a failing window is ignored", async () => {
    const m = await page({ app_settings_get: { theme: "dark", setupComplete: true } });
    assert.equal(host.attrs.get("data-theme"), "dark");
    assert.equal(host.root.style.colorScheme, "dark");
    b.themeFails = true;
    b.emit("app://theme", "light");
    assert.equal(host.attrs.get("data-theme"), "light");
    b.emit("app://theme", "system");
    await settle();
    assert.equal(host.attrs.has("data-theme"), false);
    assert.equal(host.root.style.colorScheme, "light dark");
    assert.deepEqual(b.themes, ["dark", "light", null]);
    assert.equal(m.state.settings?.theme, "dark");
  });
});

describe("pairing and sign-in", () => {
  test("the e-mail and code steps send trimmed named fields, then pairing starts", async () => {
    const m = await page({
      agent_status: unpaired,
      start_email_login: null,
      verify_email_login: HOLD,
      start_pairing: HOLD,
    });
    const since = b.calls.length;
    m.setEmail("   ");
    await m.submitEmail();
    assert.deepEqual(b.names(since), []);
    m.setEmail("  ada@example.com ");
    await m.submitEmail();
    assert.deepEqual(b.calls.at(-1), { command: "start_email_login", args: { email: "ada@example.com" } });
    assert.equal(m.state.welcome.step, "code");
    m.setCode(" 123456 ");
    const verifying = m.submitCode();
    assert.equal(m.state.welcome.sending, true);
    assert.equal(m.welcomeLocked(), true);
    b.release("verify_email_login", null);
    await verifying;
    assert.deepEqual(b.calls.at(-2), { command: "verify_email_login", args: { email: "ada@example.com", code: "123456" } });
    // start_pairing is not awaited: pairing shows at once.
    assert.deepEqual(b.calls.at(-1), { command: "start_pairing", args: {} });
    assert.equal(m.state.pairing, true);
    b.emit("pairing://error", "the service refused the code");
    assert.equal(m.state.pairing, false);
    assert.equal(m.state.pairingError, "the service refused the code");
  });

  test("failures show their text; cancel and a social sign-in clear the pairing error", async () => {
    const m = await page({
      agent_status: unpaired,
      start_email_login: new Fail("not available yet"),
      social_sign_in: new Fail("the browser sign-in was cancelled"),
      stop_pairing: null,
    });
    m.setEmail("ada@example.com");
    await m.submitEmail();
    assert.equal(m.state.welcome.error, "not available yet");
    assert.equal(m.state.welcome.step, "email");
    const social = m.socialSignIn("github");
    assert.equal(m.state.social, "github");
    assert.equal(m.welcomeLocked(), true);
    await social;
    assert.deepEqual(b.calls.at(-1), { command: "social_sign_in", args: { provider: "github" } });
    assert.equal(m.state.social, null);
    assert.equal(m.state.pairingError, "the browser sign-in was cancelled");

    b.answers.social_sign_in = { email: "ada@example.com" };
    await m.socialSignIn("apple");
    assert.equal(m.state.pairing, true);
    assert.equal(m.state.pairingError, null);
    m.cancelPairing();
    assert.equal(m.state.pairing, false);
    assert.deepEqual(b.calls.at(-1), { command: "stop_pairing", args: {} });
  });
});

function texts(m: PageModel) {
  return attentionRows(m.state, m).map((r) => [r.kind, r.title, r.sub, r.buttons.map((x) => x.label).join("|")]);
}

describe("attention list", () => {
  test("rows in order with their texts", async () => {
    const m = await page({
      agent_status: { status: "running", login_code: "K7Q2-9XW", paired: true },
      hosting_pending: [
        { id: "1", slug: "bakery", chat: "Shop redesign" },
        { id: "2", slug: "", chat: "" },
      ],
      update_ready: { version: "0.3.0" },
      full_disk_access: false,
      deps_status: [
        { id: "git", label: "Git", installed: false, required: true, detail: "" },
        { id: "node", label: "Node.js", installed: true, required: true, detail: "" },
        { id: "jdk", label: "Java", installed: false, required: false, detail: "" },
      ],
    });
    assert.deepEqual(texts(m), [
      ["change", "Change your website “bakery”?", "“Shop redesign” wants to deploy or change its settings, database, storage or domains.", "Deny|Allow"],
      ["change", "Change your website?", "An AI chat wants to deploy or change its settings, database, storage or domains.", "Deny|Allow"],
      ["code", "Enter this code in the Quenlor app", "On your phone, to connect this computer.", ""],
      ["update", "Quenlor 0.3.0 is ready", "Installs by itself when this computer is idle. Restarting now briefly stops running chats.", "Later|Restart"],
      ["disk", "Allow Full Disk Access", "So AI chats can work in your folders without macOS asking each time.", "Not now|Open Settings"],
      ["tools", "2 tools aren’t installed", "Git, Java", "Show"],
    ]);
  });

  test("missing tools: one named, none absent, never on the Tools tab", async () => {
    const tool = (id: string, installed: boolean) => ({ id, label: id.toUpperCase(), installed, required: false, detail: "" });
    const m = await page({ deps_status: [tool("git", false), tool("pi", true)] });
    assert.deepEqual(texts(m), [["tools", "GIT isn’t installed", "Needed for some app builds.", "Show"]]);
    attentionRows(m.state, m)[0].buttons[0].press();
    assert.equal(m.state.tab, "tools");
    assert.deepEqual(texts(m), []);
    m.setTab("ai");
    b.answers.deps_status = [tool("git", true)];
    b.emit("deps://progress", { tool: "git", done: true });
    await settle();
    assert.deepEqual(texts(m), []);
  });

  test("a change's buttons stay off from the press; a failure turns them on with its text", async () => {
    const m = await page({ hosting_pending: [{ id: "1", slug: "bakery", chat: "" }], hosting_answer: HOLD });
    const press = (label: string) => attentionRows(m.state, m)[0].buttons.find((x) => x.label === label)!.press();
    press("Allow");
    assert.deepEqual(b.calls.at(-1), { command: "hosting_answer", args: { id: "1", allow: true } });
    assert.deepEqual(attentionRows(m.state, m)[0].buttons.map((x) => x.disabled), [true, true]);
    b.release("hosting_answer", null);
    await settle();
    // Answered: off until the list drops it.
    assert.deepEqual(attentionRows(m.state, m)[0].buttons.map((x) => x.disabled), [true, true]);
    b.emit("hosting://pending", [{ id: "2", slug: "", chat: "Blog" }]);
    assert.deepEqual(attentionRows(m.state, m)[0].buttons.map((x) => x.disabled), [false, false]);

    b.answers.hosting_answer = new Fail("the service is unreachable");
    press("Deny");
    await settle();
    assert.deepEqual(b.calls.at(-1), { command: "hosting_answer", args: { id: "2", allow: false } });
    const row = attentionRows(m.state, m)[0];
    assert.deepEqual([row.sub, row.danger, row.buttons.map((x) => x.disabled)], ["the service is unreachable", true, [false, false]]);
  });

  test("the update row: Later hides it until the next event; Restart shows its failure", async () => {
    const m = await page({ update_ready: { version: "0.3.0" }, update_install: HOLD });
    const row = () => attentionRows(m.state, m).find((r) => r.kind === "update");
    row()!.buttons[1].press();
    assert.deepEqual(row()!.buttons.map((x) => [x.label, x.disabled]), [["Later", true], ["Restarting…", true]]);
    b.release("update_install", undefined);
    await settle();
    b.answers.update_install = new Fail("the download is damaged");
    row()!.buttons[1].press();
    await settle();
    assert.deepEqual([row()!.sub, row()!.danger, row()!.buttons.map((x) => x.disabled)], ["the download is damaged", true, [false, false]]);
    row()!.buttons[0].press();
    assert.equal(row(), undefined);
    b.emit("update://ready", { version: "0.3.0" });
    assert.equal(row()!.title, "Quenlor 0.3.0 is ready");
  });

  test("disk access is asked at once, every 4 s and on focus, until dismissed for as long as the main view shows", async () => {
    const asks = () => b.names().filter((n) => n === "full_disk_access").length;
    const m = await page({ full_disk_access: new Fail("not available yet") });
    assert.equal(asks(), 1);
    assert.equal(m.state.diskAccess, true);
    b.answers.full_disk_access = false;
    await clock.advance(4000);
    assert.equal(asks(), 2);
    assert.equal(texts(m)[0][0], "disk");
    host.fire("focus");
    await settle();
    assert.equal(asks(), 3);
    m.dismissDiskAccess();
    await clock.advance(20000);
    host.fire("focus");
    assert.equal(asks(), 3);
    assert.deepEqual(texts(m), []);
    // First-run screens and back: asked again.
    b.emit("agent://status", unpaired);
    assert.equal(m.state.stage, 0);
    await clock.advance(20000);
    assert.equal(asks(), 3);
    b.emit("agent://status", running);
    await settle();
    assert.equal(asks(), 4);
    assert.equal(texts(m)[0][0], "disk");
  });
});

describe("header menu", () => {
  test("the native menu's items; when it fails, the in-page menu toggles", async () => {
    const m = await page({
      agent_status: { status: "starting", login_code: null, paired: true },
      agent_restart: null,
      agent_stop: null,
    });
    await m.openMoreMenu();
    assert.deepEqual(b.menus[0].map((i) => [i.id, i.text, i.enabled]), [["restart", "Restart Quenlor", true], ["stop", "Stop Quenlor", false]]);
    b.menus[0][0].action();
    assert.equal(b.calls.at(-1)!.command, "agent_restart");
    assert.equal(m.state.inPageMenu, false);
    b.menuFails = true;
    await m.openMoreMenu();
    assert.equal(m.state.inPageMenu, true);
    m.chooseInPage("stop");
    assert.equal(m.state.inPageMenu, false);
    assert.equal(b.calls.at(-1)!.command, "agent_stop");
  });
});

describe("failed commands", () => {
  test("the agent's commands show their failure; the others are logged with their command", async () => {
    const m = await page({
      agent_status: { status: "stopped", login_code: null, paired: true },
      agent_start: new Fail("the agent program is missing"),
      agent_restart: new Fail("restart refused"),
      agent_stop: new Fail("stop refused"),
      hosting_pending: new Fail("not available yet"),
    });
    assert.deepEqual(b.logged, ["hosting_pending: not available yet"]);
    const cases: [() => void, string][] = [
      [() => m.startAgent(), "the agent program is missing"],
      [() => m.chooseInPage("restart"), "restart refused"],
      [() => m.chooseInPage("stop"), "stop refused"],
    ];
    for (const [press, text] of cases) {
      press();
      await settle();
      assert.equal(m.state.toast, text);
    }
    m.openDiskAccessSettings();
    await settle();
    assert.deepEqual(b.logged, [
      "hosting_pending: not available yet",
      "open_full_disk_access_settings: Command open_full_disk_access_settings not found",
    ]);
  });
});

describe("connected screen", () => {
  test("keep-awake sends the whole record; the lid switch shows its failure", async () => {
    const settings = { theme: "system", setupComplete: false, keepAwake: "working", awakeLidClosed: false, startMinimized: true };
    const m = await page({
      agent_status: unpaired,
      app_settings_get: settings,
      lid_awake_info: { platform: "linux", hasBattery: true },
      app_settings_set: null,
      lid_awake_set: new Fail("no lid switch"),
    });
    b.emit("pairing://done", null);
    await settle();
    m.setKeepAwake(true);
    assert.deepEqual(b.calls.at(-1), { command: "app_settings_set", args: { settings: { ...settings, keepAwake: "always" } } });
    await m.setLidAwake(true);
    assert.deepEqual(b.calls.at(-1), { command: "lid_awake_set", args: { enabled: true } });
    assert.equal(m.state.connected.lidError, "no lid switch");
    b.answers.lid_awake_set = null;
    await m.setLidAwake(true);
    assert.equal(m.state.connected.lidError, null);
    assert.equal(m.state.connected.settings?.awakeLidClosed, true);
    m.setUpLater("ai");
    assert.deepEqual([m.state.stage, m.state.tab], [null, "ai"]);
  });
});

describe("toast", () => {
  test("goes 3.5 s after the last message", async () => {
    const m = await page();
    m.showToast("one");
    await clock.advance(3000);
    m.showToast("two");
    await clock.advance(3000);
    assert.equal(m.state.toast, "two");
    await clock.advance(500);
    assert.equal(m.state.toast, null);
    m.showToast("three");
    m.dispose();
    assert.deepEqual(clock.pending(), []);
  });
});

describe("bridge over the window shell", () => {
  test("commands, payloads, the theme and the native menu as the shell takes them", async () => {
    const sent: [string, unknown][] = [];
    const heard = new Map<string, (m: { event: string; payload: unknown }) => void>();
    let popupFails = false;
    const api = {
      invoke(cmd: string, args?: unknown) {
        sent.push([cmd, args]);
        if (cmd === "plugin:menu|new") return Promise.resolve(7);
        if (cmd === "plugin:menu|popup" && popupFails) return Promise.reject("the window main is not shown");
        return Promise.resolve(null);
      },
      listen(event: string, cb: (m: { event: string; payload: unknown }) => void) {
        heard.set(event, cb);
        return Promise.resolve(() => {
          heard.delete(event);
          return Promise.resolve(null);
        });
      },
    };
    const br = shellBridge(api);
    await br.invoke("agent_status");
    await br.setTheme(null);
    await br.setTheme("dark");
    const payloads: unknown[] = [];
    const end = await br.listen("agent://status", (p) => payloads.push(p));
    heard.get("agent://status")!({ event: "agent://status", payload: { status: "running" } });
    assert.deepEqual(payloads, [{ status: "running" }]);
    end();
    assert.equal(heard.has("agent://status"), false);

    const chosen: string[] = [];
    await br.popupMenu([
      { id: "restart", text: "Restart Quenlor", enabled: true, action: () => chosen.push("restart") },
      { id: "stop", text: "Stop Quenlor", enabled: false, action: () => chosen.push("stop") },
    ]);
    heard.get("menu://action")!({ event: "menu://action", payload: { menu: 8, id: "restart" } });
    heard.get("menu://action")!({ event: "menu://action", payload: { menu: 7, id: "restart" } });
    assert.deepEqual(chosen, ["restart"]);
    assert.deepEqual(sent, [
      ["agent_status", {}],
      ["plugin:window|set_theme", { value: null }],
      ["plugin:window|set_theme", { value: "dark" }],
      ["plugin:menu|new", { items: [{ id: "restart", text: "Restart Quenlor", enabled: true }, { id: "stop", text: "Stop Quenlor", enabled: false }] }],
      ["plugin:menu|popup", { rid: 7 }],
    ]);
    popupFails = true;
    await assert.rejects(br.popupMenu([]), (e) => errorText(e) === "the window main is not shown");
    assert.equal(heard.has("menu://action"), false);
  });
});
