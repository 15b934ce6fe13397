// The Settings view's behaviour against a stand-in bridge: its loads, its
// groups and rows as data, and what each press sends and shows.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { setBridge } from "../src/bridge";
import { setScheduler } from "../src/clock";
import { PageModel } from "../src/model";
import {
  APPROVALS_FAILED,
  AUTO_ON,
  SettingsButton,
  SettingsModel,
  SettingsRow,
  SLEEP_FOOT,
  setUserAgent,
  settingsGroups,
} from "../src/settings";
import { Fail, FakeHost, HOLD, ManualScheduler, StandInBridge, settle } from "./standin";

const SETTINGS = {
  theme: "system",
  setupComplete: true,
  keepAwake: "working",
  awakeLidClosed: false,
  autoStartAgent: true,
  startMinimized: false,
  extra: { kept: 1 },
};

function answers(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    settings_agent_get: { filesRoot: "/home/ada/code", paired: true },
    app_settings_get: SETTINGS,
    account_get: { email: "ada@example.com", needsSignIn: false },
    launch_at_login_get: true,
    emulator_declutter_get: false,
    lid_awake_info: { platform: "linux", hasBattery: true },
    hosting_approvals_get: { linked: false, autoApprove: false, error: null },
    app_settings_set: null,
    launch_at_login_set: null,
    emulator_declutter_set: null,
    lid_awake_set: null,
    settings_set_files_root: null,
    account_sign_out: null,
    settings_unpair: null,
    start_pairing: null,
    check_updates: "Quenlor is up to date.",
    hosting_approvals_set_auto: null,
    start_email_login: null,
    verify_email_login: null,
    ...over,
  };
}

let b: StandInBridge;
let clock: ManualScheduler;
let host: FakeHost;
let page: PageModel;
let m: SettingsModel;

async function view(over: Record<string, unknown> = {}): Promise<SettingsModel> {
  b = new StandInBridge(answers(over));
  setBridge(b);
  page = new PageModel(host);
  m = new SettingsModel(page);
  m.start();
  await settle();
  return m;
}

const groups = () => settingsGroups(m.state, m);
const titles = () => groups().map((g) => g.title);
function row(key: string): SettingsRow {
  for (const g of groups()) for (const r of g.rows) if (r.key === key) return r;
  throw new Error(`no row ${key} in ${JSON.stringify(titles())}`);
}
const hasRow = (key: string) => groups().some((g) => g.rows.some((r) => r.key === key));
function button(key: string, label: string): SettingsButton {
  const r = row(key);
  const list = r.type === "row" ? r.buttons : r.type === "form" ? [r.form.submit, ...r.form.providers] : [];
  const found = list.find((x) => x.label === label);
  if (!found) throw new Error(`no button ${label} in ${key}: ${list.map((x) => x.label)}`);
  return found;
}
function sw(key: string) {
  const r = row(key);
  assert.equal(r.type, "switch");
  return r as Extract<SettingsRow, { type: "switch" }>;
}
function choice(key: string) {
  const r = row(key);
  assert.equal(r.type, "choice");
  return r as Extract<SettingsRow, { type: "choice" }>;
}
function form() {
  const r = row("form");
  assert.equal(r.type, "form");
  return (r as Extract<SettingsRow, { type: "form" }>).form;
}
const sets = () => b.calls.filter((c) => c.command === "app_settings_set").map((c) => c.args.settings);
const argsOf = (command: string) => b.calls.filter((c) => c.command === command).map((c) => c.args);

beforeEach(() => {
  clock = new ManualScheduler();
  setScheduler(clock);
  host = new FakeHost();
  setUserAgent(() => "Mozilla/5.0 (X11; Linux x86_64)");
});

describe("loading", () => {
  test("one Loading row until both the agent settings and the settings are in, then the seven groups in order", async () => {
    await view({ settings_agent_get: HOLD, app_settings_get: HOLD });
    assert.deepEqual(
      b.names().sort(),
      ["account_get", "app_settings_get", "emulator_declutter_get", "launch_at_login_get", "lid_awake_info", "settings_agent_get"],
    );
    assert.deepEqual(titles(), ["Settings"]);
    assert.deepEqual(groups()[0].rows, [{ type: "loading", key: "loading", label: "Loading…" }]);
    b.release("settings_agent_get", { filesRoot: "", paired: true });
    await settle();
    assert.deepEqual(titles(), ["Settings"]);
    b.release("app_settings_get", SETTINGS);
    await settle();
    assert.deepEqual(titles(), ["Account", "General", "Website changes", "Startup", "Sleep", "Android emulator", "Updates"]);
    assert.deepEqual(b.listened(), ["pairing://done", "pairing://error"]);
    assert.equal(groups()[4].foot, SLEEP_FOOT);
    assert.equal(
      SLEEP_FOOT,
      'Stops sleep so your phone can still reach this computer. The display can still turn off. "While Quenlor is working" includes a connected phone.',
    );
  });

  test("version row, failed version, unpaired without the website group; dispose ends the subscriptions", async () => {
    await view({ settings_agent_get: { filesRoot: "", paired: false } });
    const r = row("version");
    assert.equal(r.type === "row" && r.title, "Quenlor 0.2.48");
    assert.ok(!titles().includes("Website changes"));
    assert.ok(!b.names().includes("hosting_approvals_get"));
    m.dispose();
    assert.deepEqual(b.listened(), []);

    b = new StandInBridge(answers());
    b.version = new Fail("no version");
    setBridge(b);
    m = new SettingsModel(new PageModel(host));
    m.start();
    await settle();
    const v = row("version");
    assert.equal(v.type === "row" && v.title, "Quenlor");
  });

  test("pairing events: reload and the connected toast; the error toast", async () => {
    await view();
    const before = b.calls.length;
    b.emit("pairing://done", null);
    await settle();
    assert.deepEqual(
      b.names(before).sort(),
      ["account_get", "app_settings_get", "emulator_declutter_get", "launch_at_login_get", "lid_awake_info", "settings_agent_get"],
    );
    assert.equal(page.state.toast, "This computer is connected.");
    b.emit("pairing://error", "the code expired");
    assert.equal(page.state.toast, "Couldn't connect this computer: the code expired");
  });
});

describe("account", () => {
  test("sign out waits for each step, ignores their failures, then reloads and tells", async () => {
    await view({ account_sign_out: HOLD, settings_unpair: new Fail("not paired") });
    const before = b.calls.length;
    button("account", "Sign out").press();
    await settle();
    assert.deepEqual(b.names(before), ["account_sign_out"]);
    b.answers.account_get = null;
    b.release("account_sign_out", null);
    await settle();
    assert.deepEqual(b.names(before).slice(0, 2), ["account_sign_out", "settings_unpair"]);
    assert.ok(b.names(before).includes("settings_agent_get"));
    assert.equal(page.state.toast, "Signed out and disconnected this computer.");
    assert.ok(hasRow("sign-in"));
  });

  test("leaving the tab while signing out: the steps finish, nothing is read again, no toast", async () => {
    await view({ account_sign_out: HOLD });
    const before = b.calls.length;
    button("account", "Sign out").press();
    await settle();
    m.dispose();
    b.release("account_sign_out", null);
    await settle();
    assert.deepEqual(b.names(before), ["account_sign_out", "settings_unpair"]);
    assert.equal(page.state.toast, null);
  });

  for (const paired of [true, false]) {
    test(`social sign-in when ${paired ? "paired" : "not paired"}`, async () => {
      await view({ account_get: null, settings_agent_get: { filesRoot: "", paired }, social_sign_in: HOLD });
      const r = row("sign-in");
      assert.ok(r.type === "row" && r.stacked);
      assert.equal(r.type === "row" && r.label, "Sign in to Quenlor to connect this computer.");
      assert.deepEqual(r.type === "row" && r.buttons.map((x) => [x.label, x.disabled]), [
        ["Apple", false],
        ["Google", false],
        ["GitHub", false],
      ]);
      button("sign-in", "GitHub").press();
      assert.equal(page.state.toast, "Opening GitHub sign-in in your browser…");
      const busy = row("sign-in");
      assert.deepEqual(busy.type === "row" && busy.buttons.map((x) => [x.label, x.disabled]), [
        ["Apple", true],
        ["Google", true],
        ["Continue in your browser…", true],
      ]);
      assert.deepEqual(argsOf("social_sign_in"), [{ provider: "github" }]);
      b.release("social_sign_in", { email: "ada@example.com" });
      await settle();
      const done = row("account");
      assert.equal(done.type === "row" && done.title, "ada@example.com");
      if (paired) {
        assert.equal(page.state.toast, "Signed in as ada@example.com.");
        assert.ok(!b.names().includes("start_pairing"));
      } else {
        assert.equal(page.state.toast, "Signed in as ada@example.com. Connecting this computer…");
        assert.deepEqual(argsOf("start_pairing"), [{}]);
      }
      assert.equal(m.state.social, null);
    });
  }

  for (const answer of [null, {}, { email: "" }, { email: 7 }]) {
    test(`a social sign-in answering ${JSON.stringify(answer)} makes no account and reads it again`, async () => {
      await view({ account_get: null, settings_agent_get: { filesRoot: "", paired: false }, social_sign_in: answer });
      const before = b.calls.length;
      button("sign-in", "Apple").press();
      await settle();
      const r = row("sign-in");
      assert.ok(r.type === "row" && r.buttons.every((x) => !x.disabled));
      assert.equal(m.state.account, null);
      assert.ok(b.names(before).includes("account_get"));
      assert.ok(!b.names().includes("start_pairing"));
      assert.equal(page.state.toast, "Opening Apple sign-in in your browser…");
    });
  }

  test("a failed social sign-in shows its text and frees the buttons", async () => {
    await view({ account_get: { email: "x@example.com", needsSignIn: true }, social_sign_in: new Fail("The sign-in was cancelled.") });
    button("sign-in", "Google").press();
    await settle();
    assert.equal(page.state.toast, "The sign-in was cancelled.");
    const r = row("sign-in");
    assert.ok(r.type === "row" && r.buttons.every((x) => !x.disabled));
  });
});

describe("general", () => {
  test("project folder: home folder, Use home folder, Choose… picked and cancelled", async () => {
    await view({ settings_agent_get: { filesRoot: "", paired: true } });
    let r = row("folder");
    assert.equal(r.type === "row" && r.sub, "Your home folder");
    assert.deepEqual(r.type === "row" && r.buttons.map((x) => x.label), ["Choose…"]);

    b.folder = null;
    button("folder", "Choose…").press();
    await settle();
    assert.deepEqual(argsOf("settings_set_files_root"), []);

    b.folder = "/srv/apps";
    b.answers.settings_agent_get = { filesRoot: "/srv/apps", paired: true };
    button("folder", "Choose…").press();
    await settle();
    assert.deepEqual(argsOf("settings_set_files_root"), [{ path: "/srv/apps" }]);
    r = row("folder");
    assert.equal(r.type === "row" && r.sub, "/srv/apps");
    assert.ok(r.type === "row" && r.subPath);
    assert.deepEqual(r.type === "row" && r.buttons.map((x) => [x.label, x.quiet === true]), [
      ["Use home folder", true],
      ["Choose…", false],
    ]);

    b.answers.settings_agent_get = { filesRoot: "", paired: true };
    button("folder", "Use home folder").press();
    await settle();
    assert.deepEqual(argsOf("settings_set_files_root")[1], { path: "" });
    r = row("folder");
    assert.equal(r.type === "row" && r.sub, "Your home folder");

    // A failure reloads nothing.
    b.answers.settings_set_files_root = new Fail("not a folder");
    const before = b.calls.length;
    button("folder", "Choose…").press();
    await settle();
    assert.deepEqual(b.names(before), ["settings_set_files_root"]);
  });

  test("theme: applied at once and the whole record sent", async () => {
    await view();
    assert.equal(choice("appearance").value, "system");
    choice("appearance").choose("dark");
    assert.equal(host.attrs.get("data-theme"), "dark");
    assert.equal(choice("appearance").value, "dark");
    assert.deepEqual(sets(), [{ ...SETTINGS, theme: "dark" }]);
    choice("appearance").choose("system");
    assert.equal(host.attrs.has("data-theme"), false);
    assert.deepEqual(sets()[1], { ...SETTINGS, theme: "system" });
  });
});

describe("startup, sleep, emulator, updates", () => {
  test("switches: launch at login at once whatever the answer; the record's switches; declutter", async () => {
    await view({ launch_at_login_set: new Fail("no autostart folder"), emulator_declutter_set: HOLD });
    assert.equal(sw("login").on, true);
    sw("login").toggle(false);
    assert.equal(sw("login").on, false);
    await settle();
    assert.equal(sw("login").on, false);
    assert.deepEqual(argsOf("launch_at_login_set"), [{ enabled: false }]);

    assert.equal(sw("auto-start").on, true);
    sw("auto-start").toggle(false);
    sw("minimized").toggle(true);
    assert.deepEqual(sets(), [
      { ...SETTINGS, autoStartAgent: false },
      { ...SETTINGS, autoStartAgent: false, startMinimized: true },
    ]);

    assert.equal(sw("declutter").on, false);
    sw("declutter").toggle(true);
    assert.equal(sw("declutter").on, true);
    assert.deepEqual(argsOf("emulator_declutter_set"), [{ enabled: true }]);
  });

  test("the start-minimized label follows the user agent", async () => {
    await view();
    assert.equal(sw("minimized").label, "Start in the tray only");
    assert.equal(sw("minimized").sub, "Without opening this window.");
    setUserAgent(() => "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15");
    assert.equal(sw("minimized").label, "Start in the menu bar only");
  });

  test("declutter is on until known; launch at login off until known", async () => {
    await view({ emulator_declutter_get: HOLD, launch_at_login_get: HOLD });
    assert.equal(sw("declutter").on, true);
    assert.equal(sw("login").on, false);
  });

  test("the lid switch: battery only, gone with Never and back with its state; per-platform sub", async () => {
    await view({ lid_awake_info: { platform: "linux", hasBattery: false } });
    assert.ok(!hasRow("lid"));
    await view({ lid_awake_info: { platform: "macos", hasBattery: true } });
    assert.equal(sw("lid").sub, "Only while your Mac is plugged in; on battery, closing the lid puts it to sleep.");
    await view();
    assert.equal(sw("lid").sub, "Only while plugged in. Don’t put the laptop in a bag while it’s awake: it can overheat.");
    assert.deepEqual(choice("keep-awake").options.map((o) => [o.value, o.text]), [
      ["working", "While Quenlor is working"],
      ["always", "Always"],
      ["off", "Never"],
    ]);

    sw("lid").toggle(true);
    await settle();
    assert.deepEqual(argsOf("lid_awake_set"), [{ enabled: true }]);
    assert.equal(sw("lid").on, true);
    assert.deepEqual(sets(), [], "the lid switch does not send the record");

    choice("keep-awake").choose("off");
    assert.ok(!hasRow("lid"));
    assert.equal(choice("keep-awake").value, "off");
    choice("keep-awake").choose("always");
    assert.equal(sw("lid").on, true);
    assert.deepEqual(sets(), [
      { ...SETTINGS, keepAwake: "off", awakeLidClosed: true },
      { ...SETTINGS, keepAwake: "always", awakeLidClosed: true },
    ]);

    b.answers.lid_awake_set = new Fail("Asking for the password failed.");
    sw("lid").toggle(false);
    await settle();
    assert.equal(page.state.toast, "Asking for the password failed.");
    assert.equal(sw("lid").on, true);
  });

  test("Check for updates shows the answer as the toast; a failure shows nothing", async () => {
    await view({ check_updates: "Update check failed: the feed is unreachable" });
    button("version", "Check for updates").press();
    await settle();
    assert.equal(page.state.toast, "Update check failed: the feed is unreachable");
    b.answers.check_updates = new Fail("boom");
    page.state.toast = null;
    button("version", "Check for updates").press();
    await settle();
    assert.equal(page.state.toast, null);
  });
});

describe("website changes", () => {
  test("not drawn until the approvals answer, and only when paired", async () => {
    await view({ hosting_approvals_get: HOLD });
    assert.ok(!titles().includes("Website changes"));
    b.release("hosting_approvals_get", { linked: true, autoApprove: true, error: null });
    await settle();
    const g = groups().find((x) => x.title === "Website changes")!;
    assert.equal(
      g.foot,
      "When an AI chat changes your websites (deploys, settings, database, storage, domains), the change needs your OK.",
    );
    assert.equal(choice("approve").value, "auto");
    assert.deepEqual(choice("approve").options, [
      { value: "phone", text: "In the Quenlor app" },
      { value: "auto", text: "Automatically" },
    ]);
    assert.equal(b.names().filter((n) => n === "hosting_approvals_get").length, 1);
  });

  test("auto: the dialog; cancelled changes nothing; not linked opens the form; phone closes it", async () => {
    await view();
    assert.equal(choice("approve").value, "phone");
    b.messageAnswer = false;
    choice("approve").choose("auto");
    await settle();
    assert.deepEqual(b.messages, [
      {
        text: "Let AI chats change your websites without asking? You can switch back any time.",
        options: { title: "Approve automatically?", kind: "warning", okLabel: "Approve automatically", cancelLabel: "Cancel" },
      },
    ]);
    assert.equal(choice("approve").value, "phone");
    assert.ok(!hasRow("form"));
    assert.deepEqual(argsOf("hosting_approvals_set_auto"), []);

    b.messageAnswer = true;
    choice("approve").choose("auto");
    await settle();
    assert.equal(choice("approve").value, "auto");
    assert.equal(form().label, "Sign in once on this computer to turn this on.");
    assert.equal(form().step, "email");
    assert.deepEqual(argsOf("hosting_approvals_set_auto"), []);

    choice("approve").choose("phone");
    await settle();
    assert.ok(!hasRow("form"));
    assert.equal(choice("approve").value, "phone");
    assert.deepEqual(argsOf("hosting_approvals_set_auto"), [], "not linked: nothing to turn off");
  });

  test("linked: auto on and off through the service, read again after each; a failure is the toast", async () => {
    const approvals = { linked: true, autoApprove: false, error: null };
    await view({
      hosting_approvals_get: () => approvals,
      hosting_approvals_set_auto: (a: Record<string, unknown>) => void (approvals.autoApprove = a.enabled === true),
    });
    b.messageAnswer = true;
    choice("approve").choose("auto");
    await settle();
    assert.deepEqual(argsOf("hosting_approvals_set_auto"), [{ enabled: true }]);
    assert.equal(choice("approve").value, "auto");
    assert.ok(!hasRow("form"));
    choice("approve").choose("phone");
    await settle();
    assert.deepEqual(argsOf("hosting_approvals_set_auto")[1], { enabled: false });
    assert.equal(choice("approve").value, "phone");
    assert.equal(b.names().filter((n) => n === "hosting_approvals_get").length, 3);

    b.answers.hosting_approvals_set_auto = new Fail("The service said no.");
    choice("approve").choose("auto");
    await settle();
    assert.equal(page.state.toast, "The service said no.");
    assert.equal(choice("approve").value, "phone");
  });

  async function openForm(over: Record<string, unknown>): Promise<void> {
    await view(over);
    b.messageAnswer = true;
    choice("approve").choose("auto");
    await settle();
  }

  test("the e-mail and code steps: trimmed, busy labels, disabled while busy or empty", async () => {
    await openForm({ start_email_login: HOLD, verify_email_login: HOLD });
    assert.equal(form().submit.label, "Email me a code");
    assert.equal(form().submit.disabled, true);
    form().setValue("   ");
    assert.equal(form().submit.disabled, true);
    form().submit.press();
    assert.deepEqual(argsOf("start_email_login"), []);
    form().setValue(" ada@example.com ");
    assert.equal(form().submit.disabled, false);
    form().submit.press();
    await settle();
    assert.deepEqual(argsOf("start_email_login"), [{ email: "ada@example.com" }]);
    assert.equal(form().submit.label, "Sending…");
    assert.equal(form().submit.disabled, true);
    assert.equal(form().fieldDisabled, true);
    assert.ok(form().providers.every((p) => p.disabled));
    b.release("start_email_login", null);
    await settle();
    assert.equal(form().step, "code");
    assert.equal(form().placeholder, "123456");
    assert.equal(form().submit.label, "Sign in");
    assert.equal(form().submit.disabled, true);
    form().setValue(" 123456 ");
    form().submit.press();
    await settle();
    assert.equal(form().submit.label, "Checking…");
    assert.deepEqual(argsOf("verify_email_login"), [{ email: "ada@example.com", code: "123456" }]);
    // Unlinked after the sign-in: the form stays with the answer's error, back on the e-mail step.
    b.answers.hosting_approvals_get = { linked: false, autoApprove: false, error: "This computer belongs to another account." };
    b.release("verify_email_login", null);
    await settle();
    assert.equal(form().error, "This computer belongs to another account.");
    assert.equal(form().step, "email");
    assert.equal(m.state.website.code, "");
    assert.equal(form().submit.disabled, false);
  });

  test("a failed step shows its text in the form", async () => {
    await openForm({ start_email_login: new Fail("That address looks wrong.") });
    form().setValue("ada@");
    form().submit.press();
    await settle();
    assert.equal(form().error, "That address looks wrong.");
    assert.equal(form().step, "email");
    assert.equal(form().submit.label, "Email me a code");
  });

  test("finish: linked turns automatic on and tells; unlinked without an error text has the fallback text", async () => {
    const approvals = { linked: false, autoApprove: false, error: null as string | null };
    await openForm({
      hosting_approvals_get: () => approvals,
      hosting_approvals_set_auto: (a: Record<string, unknown>) => void (approvals.autoApprove = a.enabled === true),
      social_sign_in: HOLD,
    });
    form().providers[1].press();
    await settle();
    assert.deepEqual(argsOf("social_sign_in"), [{ provider: "google" }]);
    assert.deepEqual(form().providers.map((p) => [p.label, p.disabled]), [
      ["Apple", true],
      ["Continue in your browser…", true],
      ["GitHub", true],
    ]);
    b.release("social_sign_in", { email: "ada@example.com" });
    await settle();
    assert.equal(form().error, APPROVALS_FAILED);
    assert.equal(APPROVALS_FAILED, "Couldn't set up approvals on this computer.");

    // An empty error text is no reason either: the fallback again.
    approvals.error = "";
    form().providers[2].press();
    await settle();
    assert.equal(form().error, null);
    b.release("social_sign_in", { email: "ada@example.com" });
    await settle();
    assert.equal(form().error, APPROVALS_FAILED);

    approvals.linked = true;
    form().providers[0].press();
    await settle();
    b.release("social_sign_in", { email: "ada@example.com" });
    await settle();
    assert.deepEqual(argsOf("hosting_approvals_set_auto"), [{ enabled: true }]);
    assert.ok(!hasRow("form"));
    assert.equal(choice("approve").value, "auto");
    assert.equal(page.state.toast, AUTO_ON);
    assert.equal(AUTO_ON, "Website changes are now approved automatically.");
  });

  test("finish: a failed automatic switch is told, not reported as done", async () => {
    await openForm({
      hosting_approvals_get: { linked: false, autoApprove: false, error: null },
      social_sign_in: { email: "ada@example.com" },
    });
    b.answers.hosting_approvals_get = { linked: true, autoApprove: false, error: null };
    b.answers.hosting_approvals_set_auto = new Fail("The service is unreachable.");
    form().providers[2].press();
    await settle();
    assert.equal(page.state.toast, "The service is unreachable.");
    assert.equal(choice("approve").value, "phone");
  });
});
