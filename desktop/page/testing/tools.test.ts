// The Tools view against a stand-in bridge: its groups and rows worked out
// from the root's state and its own, and the commands its buttons send.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { setBridge } from "../src/bridge";
import { setScheduler } from "../src/clock";
import { PageModel } from "../src/model";
import { IOS_NEEDED_FOOT, IOS_READY_FOOT, ToolGroup, ToolItem, ToolsModel, installedSummary, toolGroups } from "../src/tools";
import { Fail, FakeHost, HOLD, ManualScheduler, StandInBridge, settle } from "./standin";

const tool = (id: string, label: string, installed: boolean, detail = "", required = true) => ({
  id,
  label,
  installed,
  required,
  detail,
});

function answers(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    agent_status: { status: "running", login_code: null, paired: true },
    deps_status: [],
    emu_configured: [],
    llm_status: { installed: false, serving: false },
    account_get: null,
    update_ready: null,
    hosting_pending: [],
    app_settings_get: { theme: "system", setupComplete: true },
    full_disk_access: true,
    ios_setup_checks: [],
    deps_install: null,
    emu_setup: null,
    emu_os_download: null,
    emu_os_versions: [],
    open_main_window: null,
    ios_open_xcode: null,
    ...over,
  };
}

let b: StandInBridge;
let page: PageModel;
let vm: ToolsModel;

/// The page and the Tools view built on it, once every start answer has come.
async function view(over: Record<string, unknown> = {}): Promise<ToolsModel> {
  b = new StandInBridge(answers(over));
  setBridge(b);
  page = new PageModel(new FakeHost());
  page.start();
  page.setTab("tools");
  vm = new ToolsModel(page);
  vm.start();
  await settle();
  return vm;
}

const groups = (): ToolGroup[] => toolGroups(page.state, vm.state, vm);
const group = (title: string): ToolGroup | undefined => groups().find((g) => g.title === title);
const titles = (): string[] => groups().map((g) => g.title);

type RowItem = Extract<ToolItem, { type: "row" }>;
type OpenItem = Extract<ToolItem, { type: "collapsible" }>;

function rows(g: ToolGroup | { items: ToolItem[] } | undefined): RowItem[] {
  assert.ok(g, "no such group");
  return g.items.filter((i): i is RowItem => i.type === "row");
}
function row(g: ToolGroup | { items: ToolItem[] } | undefined, label: string): RowItem {
  const r = rows(g).find((i) => i.label === label);
  assert.ok(r, `no row ${label}`);
  return r;
}
function collapsible(g: ToolGroup | undefined, kind: string): OpenItem {
  assert.ok(g, "no such group");
  const c = g.items.find((i): i is OpenItem => i.type === "collapsible" && i.kind === kind);
  assert.ok(c, `no ${kind}`);
  return c;
}
const buttons = (r: RowItem) => r.buttons.map((x) => `${x.label}${x.primary ? "!" : ""}${x.disabled ? "-" : ""}`);
const press = (r: RowItem, label: string) => {
  const x = r.buttons.find((y) => y.label === label);
  assert.ok(x, `no button ${label}`);
  x.press();
};
const kinds = (items: ToolItem[]) => items.map((i) => (i.type === "row" ? `row:${i.label}` : i.type));

beforeEach(() => setScheduler(new ManualScheduler()));

describe("tools to install and installed", () => {
  test("one missing tool: its Install is primary and there is no Install all", async () => {
    await view({ deps_status: [tool("git", "Git", false), tool("node", "Node.js", true, "22.1.0")] });
    assert.deepEqual(titles(), ["To install", "Android apps", "Installed"]);
    const g = group("To install")!;
    assert.equal(g.action, undefined);
    assert.equal(g.foot, "Quenlor downloads and sets these up for you.");
    assert.deepEqual(buttons(row(g, "Git")), ["Install!"]);
    assert.equal(row(g, "Git").sub, "Needed by Quenlor");
  });

  test("Install all: only with two missing and nothing busy; every missing tool waits at once", async () => {
    await view({ deps_status: [tool("git", "Git", false), tool("jdk", "Java", false, "", false), tool("node", "Node.js", true)] });
    const g = group("To install")!;
    assert.deepEqual(buttons(row(g, "Git")), ["Install"]);
    assert.equal(row(g, "Java").sub, undefined, "not required: no sub line");
    assert.equal(g.action?.label, "Install all");
    assert.ok(g.action?.primary);
    b.answers.deps_install = HOLD;
    g.action!.press();
    // Before any answer or event: both rows wait, with an indeterminate bar, and no buttons.
    const after = group("To install")!;
    assert.deepEqual(kinds(after.items), ["row:Git", "progress", "row:Java", "progress"]);
    for (const label of ["Git", "Java"]) {
      assert.equal(row(after, label).sub, "Waiting");
      assert.deepEqual(buttons(row(after, label)), []);
    }
    assert.ok(after.items.every((i) => i.type !== "progress" || i.fraction === null));
    assert.equal(after.action, undefined, "no Install all while busy");
    assert.deepEqual(b.calls.filter((c) => c.command === "deps_install").map((c) => c.args), [{ tools: ["git", "jdk"] }]);
  });

  test("progress sub lines and the move to Installed after deps_status reports it", async () => {
    await view({ deps_status: [tool("git", "Git", false), tool("jdk", "Java", false)] });
    press(row(group("To install"), "Git"), "Install");
    assert.deepEqual(b.calls.at(-1), { command: "deps_install", args: { tools: ["git"] } });
    const cases: [Record<string, unknown>, string][] = [
      [{ pct: null, message: "" }, "Waiting"],
      [{ pct: null, message: "Unpacking" }, "Unpacking"],
      [{ pct: 0.425, message: "" }, "Downloading · 43%"],
      [{ pct: 0.5, message: "Fetching" }, "Fetching · 50%"],
      [{ pct: 1, message: "Fetching" }, "Fetching · 100%"],
    ];
    for (const [p, sub] of cases) {
      b.emit("deps://progress", { tool: "git", phase: "download", done: false, error: null, ...p });
      await settle();
      assert.equal(row(group("To install"), "Git").sub, sub, JSON.stringify(p));
      const bar = group("To install")!.items[1];
      assert.ok(bar.type === "progress" && bar.fraction === (p.pct ?? null));
    }
    // Java is not busy, but the view is: no Install all.
    assert.equal(group("To install")!.action, undefined);
    b.answers.deps_status = [tool("git", "Git", true, "2.45"), tool("jdk", "Java", false)];
    b.emit("deps://progress", { tool: "git", phase: "done", pct: 1, message: "Done", done: true, error: null });
    await settle();
    assert.deepEqual(rows(group("To install")).map((r) => r.label), ["Java"]);
    assert.deepEqual(buttons(row(group("To install"), "Java")), ["Install!"]);
    const inst = collapsible(group("Installed"), "installed");
    assert.equal(inst.label, "1 tool ready");
    assert.equal(inst.aside, "Git");
  });

  test("an error keeps the tool under To install with Try again, even when deps_status says installed", async () => {
    await view({ deps_status: [tool("git", "Git", false), tool("jdk", "Java", false)] });
    b.answers.deps_status = [tool("git", "Git", true), tool("jdk", "Java", false)];
    b.emit("deps://progress", { tool: "git", phase: "failed", pct: null, message: "", done: true, error: "disk full" });
    await settle();
    const r = row(group("To install"), "Git");
    assert.equal(r.sub, "disk full");
    assert.ok(r.danger);
    assert.deepEqual(buttons(r), ["Try again"]);
    assert.equal(titles().includes("Installed"), false);
    // Only Java is missing now: its Install is primary, and there is no Install all.
    assert.deepEqual(buttons(row(group("To install"), "Java")), ["Install!"]);
    assert.equal(group("To install")!.action, undefined);
    press(r, "Try again");
    assert.deepEqual(b.calls.at(-1), { command: "deps_install", args: { tools: ["git"] } });
    assert.equal(row(group("To install"), "Git").danger, false, "busy again: no danger style");
    assert.equal(row(group("To install"), "Git").sub, "Waiting");
  });

  test("the Installed row: singular and plural, the first three labels, opened with each detail", async () => {
    const summaries: [string[], string, string][] = [
      [["Git"], "1 tool ready", "Git"],
      [["Git", "Java", "Node.js"], "3 tools ready", "Git, Java, Node.js"],
      [["Git", "Java", "Node.js", "Gradle"], "4 tools ready", "Git, Java, Node.js…"],
    ];
    for (const [labels, label, aside] of summaries) {
      assert.deepEqual(installedSummary(labels.map((l) => tool(l, l, true))), { label, aside });
    }
    await view({ deps_status: [tool("git", "Git", true, "2.45"), tool("node", "Node.js", true, "")] });
    assert.deepEqual(titles(), ["Android apps", "Installed"]);
    const closed = collapsible(group("Installed"), "installed");
    assert.equal(closed.open, false);
    closed.toggle();
    const opened = collapsible(group("Installed"), "installed");
    assert.ok(opened.open);
    assert.deepEqual(
      rows(opened).map((r) => [r.label, r.value]),
      [
        ["Git", "2.45"],
        ["Node.js", undefined],
      ],
    );
  });
});

describe("iPhone checks", () => {
  const mac = [tool("xcode", "Xcode", true, "15.4")];
  const checks = [
    { id: "xcode", label: "Xcode", state: "ready", detail: "15.4 is installed" },
    { id: "sim", label: "Simulator runtime", state: "needed", detail: "Not installed", action: { kind: "open_url", url: "https://example.com/rt" }, actionLabel: "Get it" },
    { id: "team", label: "Signing team", state: "needed", detail: "No team", action: { kind: "open_setup" } },
    { id: "lic", label: "Licence", state: "waiting", detail: "Accept the licence", action: { kind: "open_xcode" }, actionLabel: "Open Xcode" },
    { id: "cli", label: "Command line tools", state: "optional", detail: "" },
    { id: "dev", label: "Device", state: "unknown", detail: "Plug in an iPhone" },
  ];

  test("without an xcode entry there is no iPhone group, but the checks are still asked", async () => {
    await view({ ios_setup_checks: checks });
    assert.ok(b.names().includes("ios_setup_checks"));
    assert.deepEqual(titles(), ["Android apps"]);
  });

  test("before the answer, the rows and state words, the foot texts and a failed Check again", async () => {
    await view({ deps_status: mac, ios_setup_checks: HOLD });
    let g = group("iPhone apps")!;
    assert.deepEqual(kinds(g.items), ["muted", "row:iPhone simulator", "collapsible"]);
    assert.equal(g.foot, undefined);
    assert.deepEqual([g.action?.label, g.action?.disabled, g.action?.quiet, g.action?.icon], ["Checking…", true, true, "reload"]);
    b.release("ios_setup_checks", checks);
    await settle();
    g = group("iPhone apps")!;
    assert.deepEqual([g.action?.label, g.action?.disabled], ["Check again", false]);
    assert.equal(g.foot, IOS_NEEDED_FOOT);
    const seen = rows(g)
      .filter((r) => r.kind === "check")
      .map((r) => [r.label, r.sub, r.word?.text, r.word?.tone, buttons(r).join()]);
    assert.deepEqual(seen, [
      ["Xcode", undefined, " Ready", "success", ""],
      ["Simulator runtime", "Not installed", "Needs setup", "warning", "Get it"],
      ["Signing team", "No team", "Needs setup", "warning", ""],
      ["Licence", "Accept the licence", "Waiting", "muted", ""],
      ["Command line tools", undefined, "Optional", "muted", ""],
      ["Device", "Plug in an iPhone", "Not checked", "muted", ""],
    ]);
    assert.ok(row(g, "Xcode").word?.check);
    // A failed check leaves the list.
    b.answers.ios_setup_checks = new Fail("no answer");
    g.action!.press();
    await settle();
    assert.equal(rows(group("iPhone apps")).filter((r) => r.kind === "check").length, 6);
    assert.equal(group("iPhone apps")!.action?.label, "Check again");
    // All ready or optional: the ready foot.
    b.answers.ios_setup_checks = [checks[0], checks[4]];
    group("iPhone apps")!.action!.press();
    await settle();
    assert.equal(group("iPhone apps")!.foot, IOS_READY_FOOT);
  });

  test("a state outside the five reads as not checked and keeps the foot from saying ready", async () => {
    const odd = [
      checks[0],
      { id: "net", label: "Network", state: "blocked", detail: "No route" },
      { id: "x", label: "X", state: 3 },
    ];
    await view({ deps_status: mac, ios_setup_checks: odd });
    const g = group("iPhone apps")!;
    const seen = rows(g)
      .filter((r) => r.kind === "check")
      .map((r) => [r.label, r.sub, r.word?.text]);
    assert.deepEqual(seen, [
      ["Xcode", undefined, " Ready"],
      ["Network", "No route", "Not checked"],
      ["X", undefined, "Not checked"],
    ]);
    assert.equal(g.foot, IOS_NEEDED_FOOT);
  });

  test("a failed first check keeps the Checking row and turns the flag off", async () => {
    await view({ deps_status: mac, ios_setup_checks: new Fail("broken") });
    const g = group("iPhone apps")!;
    assert.equal(g.items[0].type, "muted");
    assert.deepEqual([g.action?.label, g.action?.disabled, g.foot], ["Check again", false, undefined]);
  });

  test("the action buttons: open_url opens the address, open_setup asks for the main window, others open Xcode", async () => {
    const needed = (id: string, action: unknown) => ({ id, label: id, state: "needed", detail: "", action, actionLabel: `Do ${id}` });
    await view({
      deps_status: mac,
      open_main_window: new Fail("no such view"),
      ios_setup_checks: [
        needed("url", { kind: "open_url", url: "https://example.com/a" }),
        needed("setup", { kind: "open_setup" }),
        needed("xcode", { kind: "open_xcode" }),
        needed("other", { kind: "something_new" }),
      ],
    });
    const since = b.calls.length;
    for (const id of ["url", "setup", "xcode", "other"]) press(row(group("iPhone apps"), id), `Do ${id}`);
    await settle();
    assert.deepEqual(b.opened, ["https://example.com/a"]);
    assert.deepEqual(b.calls.slice(since), [
      { command: "open_main_window", args: { view: "computers", anchor: "setup" } },
      { command: "ios_open_xcode", args: {} },
      { command: "ios_open_xcode", args: {} },
    ]);
  });
});

describe("emulators and OS versions", () => {
  test("the emulator row: set up, busy, ready, set up again, try again", async () => {
    await view({ deps_status: [tool("xcode", "Xcode", true)], emu_configured: ["ios"] });
    const emu = (title: string, label: string) => row(group(title), label);
    let a = emu("Android apps", "Android emulator");
    assert.deepEqual([a.icon, a.sub, a.word, buttons(a)], ["phone-android", undefined, undefined, ["Set up"]]);
    const ios = emu("iPhone apps", "iPhone simulator");
    assert.deepEqual([ios.icon, ios.word?.text, buttons(ios)], ["phone-ios", " Ready", ["Set up again"]]);
    assert.deepEqual([ios.buttons[0].quiet, ios.buttons[0].tooltip], [true, "Make the emulator again from scratch"]);
    press(a, "Set up");
    assert.deepEqual(b.calls.at(-1), { command: "emu_setup", args: { platform: "android" } });
    assert.deepEqual(kinds(group("Android apps")!.items), ["row:Android emulator", "progress", "collapsible"]);
    assert.deepEqual([emu("Android apps", "Android emulator").sub, buttons(emu("Android apps", "Android emulator"))], ["Starting", []]);
    b.emit("emu://progress", { platform: "android", message: "Making the emulator", done: false, error: null });
    await settle();
    assert.equal(emu("Android apps", "Android emulator").sub, "Making the emulator");
    b.emit("emu://progress", { platform: "android", message: "", done: true, error: "no space left" });
    await settle();
    a = emu("Android apps", "Android emulator");
    assert.deepEqual([a.sub, a.danger, buttons(a)], ["no space left", true, ["Try again"]]);
    assert.deepEqual(kinds(group("Android apps")!.items), ["row:Android emulator", "collapsible"]);
    b.answers.emu_configured = ["ios", "android"];
    press(a, "Try again");
    b.emit("emu://progress", { platform: "android", message: "Done", done: true, error: null });
    await settle();
    a = emu("Android apps", "Android emulator");
    assert.deepEqual([a.sub, a.danger, a.word?.text, buttons(a)], [undefined, false, " Ready", ["Set up again"]]);
  });

  test("an OS version list: asked once when first opened, looking, none, and a failure counts as none", async () => {
    await view({ emu_os_versions: HOLD });
    const list = () => collapsible(group("Android apps"), "os-versions");
    assert.equal(list().label, "Other Android versions");
    assert.equal(b.names().includes("emu_os_versions"), false, "not asked before it is opened");
    list().toggle();
    assert.deepEqual(kinds(list().items), ["muted"]);
    assert.equal((list().items[0] as { text: string }).text, "Looking…");
    list().toggle();
    list().toggle();
    assert.deepEqual(b.calls.filter((c) => c.command === "emu_os_versions").map((c) => c.args), [{ platform: "android" }]);
    b.release("emu_os_versions", []);
    await settle();
    assert.equal((list().items[0] as { text: string }).text, "None available");

    await view({ deps_status: [tool("xcode", "Xcode", true)], emu_os_versions: new Fail("sdkmanager missing") });
    const ios = () => collapsible(group("iPhone apps"), "os-versions");
    assert.equal(ios().label, "Other iOS versions");
    ios().toggle();
    await settle();
    assert.equal((ios().items[0] as { text: string }).text, "None available");
    ios().toggle();
    ios().toggle();
    assert.equal(b.calls.filter((c) => c.command === "emu_os_versions").length, 1);
  });

  test("a download disables the list, shows its progress, and once done the list is read again", async () => {
    const versions = [
      { id: "33", label: "Android 13", installed: true },
      { id: "34", label: "Android 14", installed: false },
      { id: "35", label: "Android 15", installed: false },
    ];
    // An earlier set-up left a done record: it does not end the download.
    await view({ emu_os_versions: versions, emu_configured: ["android"] });
    b.emit("emu://progress", { platform: "android", message: "Ready", done: true, error: null });
    await settle();
    const list = () => collapsible(group("Android apps"), "os-versions");
    list().toggle();
    await settle();
    assert.deepEqual(
      rows(list()).map((r) => [r.label, r.word?.text, buttons(r).join()]),
      [
        ["Android 13", " Installed", ""],
        ["Android 14", undefined, "Download"],
        ["Android 15", undefined, "Download"],
      ],
    );
    assert.equal(rows(list())[1].buttons[0].icon, "download");
    press(rows(list())[1], "Download");
    assert.deepEqual(b.calls.at(-1), { command: "emu_os_download", args: { platform: "android", id: "34" } });
    assert.deepEqual(buttons(rows(list())[2]), ["Download-"], "every Download is disabled while one runs");
    // Another change of the root, with the old done record still standing, does not end it.
    b.emit("deps://progress", { tool: "git", phase: "download", pct: null, message: "", done: false, error: null });
    await settle();
    assert.deepEqual(buttons(rows(list())[2]), ["Download-"]);
    b.emit("emu://progress", { platform: "android", message: "Downloading system image 40%", done: false, error: null });
    await settle();
    assert.equal(rows(list())[1].note, "Downloading system image 40%");
    assert.deepEqual(buttons(rows(list())[1]), []);
    b.answers.emu_os_versions = versions.map((v) => (v.id === "34" ? { ...v, installed: true } : v));
    const asked = b.calls.filter((c) => c.command === "emu_os_versions").length;
    b.emit("emu://progress", { platform: "android", message: "Installed", done: true, error: null });
    await settle();
    assert.equal(b.calls.filter((c) => c.command === "emu_os_versions").length, asked + 1);
    assert.deepEqual(
      rows(list()).map((r) => [r.label, r.word?.text, r.note, buttons(r).join()]),
      [
        ["Android 13", " Installed", undefined, ""],
        ["Android 14", " Installed", undefined, ""],
        ["Android 15", undefined, undefined, "Download"],
      ],
    );
  });

  test("dispose ends the view's hold on the root: later progress asks nothing", async () => {
    await view({ emu_os_versions: [{ id: "34", label: "Android 14", installed: false }] });
    collapsible(group("Android apps"), "os-versions").toggle();
    await settle();
    press(rows(collapsible(group("Android apps"), "os-versions"))[0], "Download");
    vm.dispose();
    const since = b.calls.length;
    b.emit("emu://progress", { platform: "android", message: "", done: true, error: null });
    await settle();
    assert.deepEqual(b.names(since), ["emu_configured"], "only the root reads again");
  });
});
