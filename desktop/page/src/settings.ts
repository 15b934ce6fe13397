// The Settings view's state and operations, and the groups and rows worked
// out from that state as plain data (the component only draws them).
import { BareCommand, bridge, errorText } from "./bridge";
import type { ButtonSpec } from "./ui";
import { asObject, failed, ViewModel } from "./view_model";
import type { AppSettings, LidInfo, PageModel } from "./model";

export type Provider = "apple" | "google" | "github";

/// The sign-in providers in the order they are shown.
export const PROVIDERS: { id: Provider; name: string }[] = [
  { id: "apple", name: "Apple" },
  { id: "google", name: "Google" },
  { id: "github", name: "GitHub" },
];

export interface AgentSettings {
  filesRoot: string;
  paired: boolean;
}

export interface Approvals {
  linked: boolean;
  autoApprove: boolean;
  error: string | null;
}

/// The "Website changes" group: what it knows and what its form holds.
export interface WebsiteState {
  approvals: Approvals | null;
  open: boolean;
  email: string;
  code: string;
  codeSent: boolean;
  /// The operation running: "email", "verify" or a provider id.
  busy: string | null;
  error: string | null;
}

export interface SettingsState {
  agent: AgentSettings | null;
  settings: AppSettings | null;
  account: { email: string } | null;
  launchAtLogin: boolean;
  declutter: boolean;
  lid: LidInfo | null;
  version: string;
  social: Provider | null;
  website: WebsiteState;
}

function initialWebsite(): WebsiteState {
  return { approvals: null, open: false, email: "", code: "", codeSent: false, busy: null, error: null };
}

export function initialSettingsState(): SettingsState {
  return {
    agent: null,
    settings: null,
    account: null,
    launchAtLogin: false,
    declutter: true,
    lid: null,
    version: "",
    social: null,
    website: initialWebsite(),
  };
}

/// The user agent that decides between the menu bar and the tray; tests set their own.
let userAgent: () => string = () => (globalThis as { navigator?: { userAgent?: string } }).navigator?.userAgent ?? "";

export function setUserAgent(read: () => string): void {
  userAgent = read;
}

function asApprovals(v: unknown): Approvals | null {
  const o = asObject(v);
  if (!o) return null;
  return { linked: o.linked === true, autoApprove: o.autoApprove === true, error: typeof o.error === "string" ? o.error : null };
}

export const SIGNED_OUT = "Signed out and disconnected this computer.";
export const CONNECTED = "This computer is connected.";
export const AUTO_ON = "Website changes are now approved automatically.";
export const APPROVALS_FAILED = "Couldn't set up approvals on this computer.";

export class SettingsModel extends ViewModel<SettingsState> {
  /// Whether the "Website changes" group is built (it asks for the approvals once then).
  private websiteBuilt = false;

  constructor(readonly page: PageModel) {
    super(initialSettingsState());
  }

  private setWebsite(patch: Partial<WebsiteState>): void {
    this.set({ website: { ...this.state.website, ...patch } });
  }

  private toast(text: string): void {
    if (!this.disposed) this.page.showToast(text);
  }

  // ---- start, end and the reload ---------------------------------------------

  start(): void {
    bridge()
      .appVersion()
      .then((v) => {
        if (typeof v === "string") this.set({ version: v });
      })
      .catch(failed("app version"));
    this.reload();
    this.on("pairing://done", () => {
      this.reload();
      this.toast(CONNECTED);
    });
    this.on("pairing://error", (p) => this.toast(`Couldn't connect this computer: ${errorText(p)}`));
  }

  private load(command: BareCommand, into: (v: unknown) => void): void {
    if (this.disposed) return;
    this.call(command)
      .then((v) => {
        if (!this.disposed) into(v);
      })
      .catch(failed(command));
  }

  reload(): void {
    this.load("settings_agent_get", (v) => {
      const o = asObject(v);
      if (!o) return;
      this.setAgent({ filesRoot: typeof o.filesRoot === "string" ? o.filesRoot : "", paired: o.paired === true });
    });
    this.load("app_settings_get", (v) => {
      const o = asObject(v);
      if (o) this.set({ settings: o as AppSettings });
    });
    this.load("account_get", (v) => {
      const o = asObject(v);
      this.set({ account: o && o.needsSignIn === false && typeof o.email === "string" ? { email: o.email } : null });
    });
    this.load("launch_at_login_get", (v) => {
      if (typeof v === "boolean") this.set({ launchAtLogin: v });
    });
    this.load("emulator_declutter_get", (v) => {
      if (typeof v === "boolean") this.set({ declutter: v });
    });
    this.load("lid_awake_info", (v) => {
      const o = asObject(v);
      if (o) this.set({ lid: { platform: typeof o.platform === "string" ? o.platform : "", hasBattery: o.hasBattery === true } });
    });
  }

  /// The "Website changes" group exists while the computer is paired; it is built (and asks) anew each time it appears.
  private setAgent(agent: AgentSettings): void {
    this.set({ agent });
    if (agent.paired && !this.websiteBuilt) {
      this.websiteBuilt = true;
      this.readApprovals().catch(failed("hosting_approvals_get"));
    } else if (!agent.paired && this.websiteBuilt) {
      this.websiteBuilt = false;
      this.set({ website: initialWebsite() });
    }
  }

  loaded(): boolean {
    return this.state.agent !== null && this.state.settings !== null;
  }

  // ---- settings ----------------------------------------------------------------

  /// Merges fields into the record and sends the whole record; a theme applies at once.
  change(fields: Partial<AppSettings>): void {
    const current = this.state.settings;
    if (current) {
      const settings = { ...current, ...fields };
      this.set({ settings });
      this.call("app_settings_set", { settings }).catch(failed("app_settings_set"));
    }
    if ("theme" in fields) this.page.applyTheme(fields.theme);
  }

  setLaunchAtLogin(enabled: boolean): void {
    this.set({ launchAtLogin: enabled });
    this.call("launch_at_login_set", { enabled }).catch(failed("launch_at_login_set"));
  }

  setDeclutter(enabled: boolean): void {
    this.set({ declutter: enabled });
    this.call("emulator_declutter_set", { enabled }).catch(failed("emulator_declutter_set"));
  }

  async setLidAwake(enabled: boolean): Promise<void> {
    try {
      await this.call("lid_awake_set", { enabled });
      const current = this.state.settings;
      if (current) this.set({ settings: { ...current, awakeLidClosed: enabled } });
    } catch (err) {
      this.toast(errorText(err));
    }
  }

  async checkUpdates(): Promise<void> {
    try {
      const answer = await this.call("check_updates");
      if (typeof answer === "string") this.toast(answer);
    } catch {
      // Not caught by the view: nothing changes.
    }
  }

  // ---- project folder --------------------------------------------------------------

  private async setFilesRoot(path: string): Promise<void> {
    try {
      await this.call("settings_set_files_root", { path });
    } catch {
      return;
    }
    this.reload();
  }

  useHomeFolder(): Promise<void> {
    return this.setFilesRoot("");
  }

  async chooseFolder(): Promise<void> {
    let path: string | null;
    try {
      path = await bridge().pickFolder("Project folder");
    } catch {
      return;
    }
    if (path) await this.setFilesRoot(path);
  }

  // ---- account ---------------------------------------------------------------------

  async signOut(): Promise<void> {
    await this.call("account_sign_out").catch(failed("account_sign_out"));
    await this.call("settings_unpair").catch(failed("settings_unpair"));
    if (this.disposed) return;
    this.set({ account: null });
    this.reload();
    this.toast(SIGNED_OUT);
  }

  async socialSignIn(provider: Provider): Promise<void> {
    if (this.state.social !== null) return;
    const name = PROVIDERS.find((p) => p.id === provider)!.name;
    this.set({ social: provider });
    this.toast(`Opening ${name} sign-in in your browser…`);
    try {
      const answer = asObject(await this.call("social_sign_in", { provider }));
      const email = answer && typeof answer.email === "string" ? answer.email : "";
      if (!email) {
        // An answer without an e-mail names no account: ask for it again instead.
        this.reload();
        return;
      }
      this.set({ account: { email } });
      if (this.state.agent?.paired) {
        this.toast(`Signed in as ${email}.`);
      } else {
        this.toast(`Signed in as ${email}. Connecting this computer…`);
        this.call("start_pairing").catch(failed("start_pairing", (text) => this.toast(`Couldn't connect this computer: ${text}`)));
      }
    } catch (err) {
      this.toast(errorText(err));
    } finally {
      this.set({ social: null });
    }
  }

  // ---- website changes -------------------------------------------------------------

  private async readApprovals(): Promise<Approvals | null> {
    const approvals = asApprovals(await this.call("hosting_approvals_get"));
    if (approvals) this.setWebsite({ approvals });
    return approvals;
  }

  /// Turns automatic approval on or off, then reads the approvals again; true when it was set.
  async setAuto(enabled: boolean): Promise<boolean> {
    try {
      await this.call("hosting_approvals_set_auto", { enabled });
    } catch (err) {
      this.toast(errorText(err));
      return false;
    }
    await this.readApprovals().catch(failed("hosting_approvals_get"));
    return true;
  }

  /// What the "Approve changes" drop-down shows.
  approveChoice(): "phone" | "auto" {
    const w = this.state.website;
    return (w.approvals?.linked === true && w.approvals.autoApprove) || w.open ? "auto" : "phone";
  }

  async chooseApprove(choice: "phone" | "auto"): Promise<void> {
    const linked = this.state.website.approvals?.linked === true;
    if (choice === "phone") {
      this.setWebsite({ open: false });
      if (linked) await this.setAuto(false);
      return;
    }
    let yes = false;
    try {
      yes = await bridge().message("Let AI chats change your websites without asking? You can switch back any time.", {
        title: "Approve automatically?",
        kind: "warning",
        okLabel: "Approve automatically",
        cancelLabel: "Cancel",
      });
    } catch {
      yes = false;
    }
    if (!yes || this.disposed) return;
    if (this.state.website.approvals?.linked === true) await this.setAuto(true);
    else this.setWebsite({ open: true });
  }

  setFormEmail(email: string): void {
    this.setWebsite({ email });
  }

  setFormCode(code: string): void {
    this.setWebsite({ code });
  }

  /// After a sign-in from the form: linked approvals turn automatic on; otherwise the form says why not.
  private async finish(): Promise<void> {
    const approvals = asApprovals(await this.call("hosting_approvals_get"));
    this.setWebsite({ codeSent: false, code: "" });
    if (approvals?.linked) {
      this.setWebsite({ approvals, open: false });
      if (await this.setAuto(true)) this.toast(AUTO_ON);
    } else {
      const error = approvals?.error ? approvals.error : APPROVALS_FAILED;
      this.setWebsite({ approvals: approvals ?? this.state.website.approvals, error });
    }
  }

  private async run(kind: string, op: () => Promise<void>): Promise<void> {
    if (this.state.website.busy !== null) return;
    this.setWebsite({ busy: kind, error: null });
    try {
      await op();
    } catch (err) {
      this.setWebsite({ error: errorText(err) });
    } finally {
      this.setWebsite({ busy: null });
    }
  }

  /// The form's submit: the code after one was sent, else the e-mail.
  submitForm(): Promise<void> {
    const w = this.state.website;
    const email = w.email.trim();
    if (w.codeSent) {
      const code = w.code.trim();
      if (!code) return Promise.resolve();
      return this.run("verify", async () => {
        await this.call("verify_email_login", { email, code });
        await this.finish();
      });
    }
    if (!email) return Promise.resolve();
    return this.run("email", async () => {
      await this.call("start_email_login", { email });
      this.setWebsite({ codeSent: true });
    });
  }

  formSocial(provider: Provider): Promise<void> {
    return this.run(provider, async () => {
      await this.call("social_sign_in", { provider });
      await this.finish();
    });
  }
}

// ---- the groups and rows, as data --------------------------------------------------

export type SettingsButton = ButtonSpec;

export type SettingsRow =
  | { type: "loading"; key: string; label: string }
  | {
      type: "row";
      key: string;
      icon?: string;
      title?: string;
      label?: string;
      sub?: string;
      /// The sub line is a path: selectable, with itself as tooltip.
      subPath?: boolean;
      stacked?: boolean;
      buttons: SettingsButton[];
    }
  | { type: "switch"; key: string; label: string; sub?: string; on: boolean; toggle: (on: boolean) => void }
  | {
      type: "choice";
      key: string;
      label: string;
      /// Segmented buttons, or a drop-down.
      style: "segmented" | "dropdown";
      options: { value: string; text: string }[];
      value: string;
      choose: (value: string) => void;
    }
  | { type: "form"; key: string; form: WebsiteForm };

/// The website changes form as data.
export interface WebsiteForm {
  label: string;
  error: string | null;
  step: "email" | "code";
  value: string;
  placeholder: string;
  fieldDisabled: boolean;
  setValue: (value: string) => void;
  submit: SettingsButton;
  providers: SettingsButton[];
}

export interface SettingsGroup {
  key: string;
  title: string;
  foot?: string;
  rows: SettingsRow[];
}

export const SLEEP_FOOT =
  "Stops sleep so your phone can still reach this computer. The display can still turn off. " +
  '"While Quenlor is working" includes a connected phone.';
export const WEBSITE_FOOT =
  "When an AI chat changes your websites (deploys, settings, database, storage, domains), the change needs your OK.";
export const UPDATES_FOOT = "Updates download by themselves and install when this computer is idle.";

export function settingsGroups(s: SettingsState, m: SettingsModel): SettingsGroup[] {
  if (!s.agent || !s.settings) {
    return [{ key: "loading", title: "Settings", rows: [{ type: "loading", key: "loading", label: "Loading…" }] }];
  }
  const agent = s.agent;
  const settings = s.settings;
  const groups: SettingsGroup[] = [];

  // Account.
  if (s.account) {
    groups.push({
      key: "account",
      title: "Account",
      rows: [
        {
          type: "row",
          key: "account",
          icon: "person",
          title: s.account.email,
          sub: "This computer is connected to your account.",
          buttons: [{ label: "Sign out", press: () => void m.signOut() }],
        },
      ],
    });
  } else {
    groups.push({
      key: "account",
      title: "Account",
      rows: [
        {
          type: "row",
          key: "sign-in",
          label: "Sign in to Quenlor to connect this computer.",
          stacked: true,
          buttons: PROVIDERS.map((p) => ({
            label: s.social === p.id ? "Continue in your browser…" : p.name,
            brand: p.id,
            disabled: s.social !== null,
            press: () => void m.socialSignIn(p.id),
          })),
        },
      ],
    });
  }

  // General.
  const folderButtons: SettingsButton[] = [];
  if (agent.filesRoot) folderButtons.push({ label: "Use home folder", quiet: true, press: () => void m.useHomeFolder() });
  folderButtons.push({ label: "Choose…", press: () => void m.chooseFolder() });
  const theme = settings.theme === "light" || settings.theme === "dark" ? settings.theme : "system";
  groups.push({
    key: "general",
    title: "General",
    rows: [
      {
        type: "row",
        key: "folder",
        label: "Project folder",
        sub: agent.filesRoot || "Your home folder",
        subPath: agent.filesRoot !== "",
        buttons: folderButtons,
      },
      {
        type: "choice",
        key: "appearance",
        label: "Appearance",
        style: "segmented",
        options: [
          { value: "system", text: "System" },
          { value: "light", text: "Light" },
          { value: "dark", text: "Dark" },
        ],
        value: theme,
        choose: (v) => m.change({ theme: v }),
      },
    ],
  });

  // Website changes.
  if (agent.paired && s.website.approvals) groups.push(websiteGroup(s.website, m));

  // Startup.
  const mac = userAgent().includes("Mac");
  groups.push({
    key: "startup",
    title: "Startup",
    rows: [
      { type: "switch", key: "login", label: "Open at login", on: s.launchAtLogin, toggle: (on) => m.setLaunchAtLogin(on) },
      {
        type: "switch",
        key: "auto-start",
        label: "Start Quenlor when this app opens",
        on: settings.autoStartAgent === true,
        toggle: (on) => m.change({ autoStartAgent: on }),
      },
      {
        type: "switch",
        key: "minimized",
        label: mac ? "Start in the menu bar only" : "Start in the tray only",
        sub: "Without opening this window.",
        on: settings.startMinimized === true,
        toggle: (on) => m.change({ startMinimized: on }),
      },
    ],
  });

  // Sleep.
  const keepAwake = settings.keepAwake === "always" || settings.keepAwake === "off" ? settings.keepAwake : "working";
  const sleep: SettingsRow[] = [
    {
      type: "choice",
      key: "keep-awake",
      label: "Keep this computer awake",
      style: "dropdown",
      options: [
        { value: "working", text: "While Quenlor is working" },
        { value: "always", text: "Always" },
        { value: "off", text: "Never" },
      ],
      value: keepAwake,
      choose: (v) => m.change({ keepAwake: v }),
    },
  ];
  if (s.lid?.hasBattery && settings.keepAwake !== "off") {
    sleep.push({
      type: "switch",
      key: "lid",
      label: "Even with the lid closed",
      sub:
        s.lid.platform === "macos"
          ? "Only while your Mac is plugged in; on battery, closing the lid puts it to sleep."
          : "Only while plugged in. Don’t put the laptop in a bag while it’s awake: it can overheat.",
      on: settings.awakeLidClosed === true,
      toggle: (on) => void m.setLidAwake(on),
    });
  }
  groups.push({ key: "sleep", title: "Sleep", foot: SLEEP_FOOT, rows: sleep });

  // Android emulator.
  groups.push({
    key: "emulator",
    title: "Android emulator",
    rows: [
      {
        type: "switch",
        key: "declutter",
        label: "Turn off Google’s apps in the emulator",
        sub: "A lighter, faster emulator. Turn it off if your app needs Google Play services.",
        on: s.declutter,
        toggle: (on) => m.setDeclutter(on),
      },
    ],
  });

  // Updates.
  groups.push({
    key: "updates",
    title: "Updates",
    foot: UPDATES_FOOT,
    rows: [
      {
        type: "row",
        key: "version",
        title: s.version ? `Quenlor ${s.version}` : "Quenlor",
        buttons: [{ label: "Check for updates", press: () => void m.checkUpdates() }],
      },
    ],
  });
  return groups;
}

function websiteGroup(w: WebsiteState, m: SettingsModel): SettingsGroup {
  const rows: SettingsRow[] = [
    {
      type: "choice",
      key: "approve",
      label: "Approve changes",
      style: "dropdown",
      options: [
        { value: "phone", text: "In the Quenlor app" },
        { value: "auto", text: "Automatically" },
      ],
      value: m.approveChoice(),
      choose: (v) => void m.chooseApprove(v === "auto" ? "auto" : "phone"),
    },
  ];
  if (w.open && !w.approvals?.linked) {
    const busy = w.busy !== null;
    const code = w.codeSent;
    const value = code ? w.code : w.email;
    rows.push({
      type: "form",
      key: "form",
      form: {
        label: "Sign in once on this computer to turn this on.",
        error: w.error,
        step: code ? "code" : "email",
        value,
        placeholder: code ? "123456" : "you@example.com",
        fieldDisabled: busy,
        setValue: (v) => (code ? m.setFormCode(v) : m.setFormEmail(v)),
        submit: code
          ? {
              label: w.busy === "verify" ? "Checking…" : "Sign in",
              primary: true,
              disabled: busy || !value.trim(),
              press: () => void m.submitForm(),
            }
          : {
              label: w.busy === "email" ? "Sending…" : "Email me a code",
              primary: true,
              disabled: busy || !value.trim(),
              press: () => void m.submitForm(),
            },
        providers: PROVIDERS.map((p) => ({
          label: w.busy === p.id ? "Continue in your browser…" : p.name,
          brand: p.id,
          disabled: busy,
          press: () => void m.formSocial(p.id),
        })),
      },
    });
  }
  return { key: "website", title: "Website changes", foot: WEBSITE_FOOT, rows };
}
