// The main page's state and everything that changes it: the start sequence,
// the subscriptions, the polling, the stage rule, pairing, the first-run
// forms and the rows that ask for an answer. Components only read the state
// and call the methods; the model reaches the system through bridge().
import { BareCommand, bridge, errorText } from "./bridge";
import type { TimerHandle } from "./clock";
import { asObject, failed, ViewModel } from "./view_model";

export type Tab = "ai" | "tools" | "settings";
export type Stage = null | 0 | 1;

export interface AgentStatus {
  status: string;
  login_code: string | null;
  paired: boolean;
}

export interface ToolStatus {
  id: string;
  label: string;
  installed: boolean;
  required: boolean;
  detail: string;
}

export interface DepsProgress {
  tool: string;
  phase?: string;
  pct?: number | null;
  message?: string;
  done?: boolean;
  error?: string | null;
}

export interface EmuProgress {
  message?: string;
  done?: boolean;
  error?: string | null;
}

export interface AppSettings {
  theme?: string;
  setupComplete?: boolean;
  keepAwake?: string;
  awakeLidClosed?: boolean;
  autoStartAgent?: boolean;
  startMinimized?: boolean;
  [key: string]: unknown;
}

export interface PendingChange {
  id: string;
  slug?: string;
  chat?: string;
}

export interface UpdateInfo {
  version: string;
  [key: string]: unknown;
}

export interface LidInfo {
  platform: string;
  hasBattery: boolean;
}

/// The row of a pending change or of the ready update while its command runs or after it failed.
export interface RowState {
  busy: boolean;
  error: string | null;
}

export interface WelcomeForm {
  step: "email" | "code";
  email: string;
  code: string;
  sending: boolean;
  error: string | null;
}

export interface PageState {
  tab: Tab;
  agent: AgentStatus;
  email: string | null;
  pairing: boolean;
  pairingError: string | null;
  social: string | null;
  tools: ToolStatus[];
  toolProgress: Record<string, DepsProgress>;
  emuPlatforms: string[];
  emuProgress: Record<string, EmuProgress>;
  settings: AppSettings | null;
  llm: { installed?: boolean; serving?: boolean; [key: string]: unknown } | null;
  update: UpdateInfo | null;
  updateDismissed: boolean;
  updateRow: RowState;
  pending: PendingChange[];
  pendingRows: Record<string, RowState>;
  stage: Stage;
  diskAccess: boolean;
  diskAccessDismissed: boolean;
  welcome: WelcomeForm;
  connected: { settings: AppSettings | null; lid: LidInfo | null; lidError: string | null };
  inPageMenu: boolean;
  toast: string | null;
}

/// What the model needs of the document and window it runs in.
export interface Host {
  /// The document's root element: its theme attribute and colour scheme.
  root: {
    setAttribute(name: string, value: string): void;
    removeAttribute(name: string): void;
    style: { colorScheme: string };
  };
  /// The window: key presses and focus.
  win: {
    addEventListener(type: string, fn: (e: any) => void): void;
    removeEventListener(type: string, fn: (e: any) => void): void;
  };
}

export const STATUS_POLL_MS = 2000;
export const DISK_ACCESS_POLL_MS = 4000;
export const TOAST_MS = 3500;

export function initialState(): PageState {
  return {
    tab: "ai",
    agent: { status: "stopped", login_code: null, paired: false },
    email: null,
    pairing: false,
    pairingError: null,
    social: null,
    tools: [],
    toolProgress: {},
    emuPlatforms: [],
    emuProgress: {},
    settings: null,
    llm: null,
    update: null,
    updateDismissed: false,
    updateRow: { busy: false, error: null },
    pending: [],
    pendingRows: {},
    stage: null,
    diskAccess: true,
    diskAccessDismissed: false,
    welcome: { step: "email", email: "", code: "", sending: false, error: null },
    connected: { settings: null, lid: null, lidError: null },
    inPageMenu: false,
    toast: null,
  };
}

function asAgentStatus(v: unknown): AgentStatus | null {
  const o = asObject(v);
  if (!o) return null;
  return {
    status: typeof o.status === "string" ? o.status : "",
    login_code: typeof o.login_code === "string" ? o.login_code : null,
    paired: o.paired === true,
  };
}

export class PageModel extends ViewModel<PageState> {
  private statusPoll: TimerHandle | null = null;
  private diskPoll: TimerHandle | null = null;
  private diskPolling = false;
  private toastTimer: TimerHandle | null = null;
  private onKey = (e: { key?: string }) => {
    if (e.key === "Escape") this.call("tray_hide").catch(failed("tray_hide"));
  };
  private onFocus = () => {
    if (this.diskPolling) this.askDiskAccess();
  };

  /// The views listen on the same window (focus) through host.win.
  constructor(readonly host: Host) {
    super(initialState());
  }

  /// An answer stored by into(); failures are left to the caller.
  private load(command: BareCommand, into: (v: unknown) => void): Promise<void> {
    return this.call(command).then((v) => {
      if (!this.disposed) into(v);
    });
  }

  // ---- start and end ------------------------------------------------------

  start(): void {
    this.load("agent_status", (v) => this.setAgent(v)).catch(failed("agent_status"));
    this.loadTools();
    this.loadEmu();
    this.load("llm_status", (v) => this.set({ llm: asObject(v) })).catch(failed("llm_status"));
    this.loadAccount();
    this.load("update_ready", (v) => this.set({ update: this.asUpdate(v) })).catch(failed("update_ready"));
    this.load("hosting_pending", (v) => this.setPending(v)).catch(failed("hosting_pending"));
    this.host.win.addEventListener("keydown", this.onKey);
    this.host.win.addEventListener("focus", this.onFocus);
    this.load("app_settings_get", (v) => {
      const settings = asObject(v) as AppSettings | null;
      if (!settings) return;
      this.applyTheme(settings.theme);
      this.setSettings(settings);
    }).catch(failed("app_settings_get"));
    this.on("agent://status", (p) => this.setAgent(p));
    this.on("pairing://done", () => {
      this.set({ pairing: false });
      if (this.state.stage === 0) this.setStage(1);
      this.loadTools();
      this.loadAccount();
      this.load("agent_status", (v) => this.setAgent(v)).catch(failed("agent_status"));
    });
    this.on("pairing://error", (p) => this.set({ pairing: false, pairingError: errorText(p) }));
    this.on("update://ready", (p) => this.set({ update: this.asUpdate(p), updateDismissed: false }));
    this.on("app://theme", (p) => this.applyTheme(p));
    this.on("hosting://pending", (p) => this.setPending(p));
    this.on("deps://progress", (p) => {
      const rec = asObject(p);
      if (!rec || typeof rec.tool !== "string") return;
      this.set({ toolProgress: { ...this.state.toolProgress, [rec.tool]: rec as unknown as DepsProgress } });
      if (rec.done === true) this.loadTools();
    });
    this.on("emu://progress", (p) => {
      const rec = asObject(p);
      if (!rec || typeof rec.platform !== "string") return;
      const { message, done, error } = rec as EmuProgress;
      this.set({ emuProgress: { ...this.state.emuProgress, [rec.platform]: { message, done, error } } });
      if (done === true) this.loadEmu();
    });
    this.syncDiskPolling();
  }

  dispose(): void {
    this.host.win.removeEventListener("keydown", this.onKey);
    this.host.win.removeEventListener("focus", this.onFocus);
    super.dispose();
  }

  private loadTools(): void {
    this.load("deps_status", (v) => {
      if (Array.isArray(v)) this.set({ tools: v as ToolStatus[] });
    }).catch(failed("deps_status"));
  }

  private loadEmu(): void {
    this.load("emu_configured", (v) => {
      if (Array.isArray(v)) this.set({ emuPlatforms: v.filter((p): p is string => typeof p === "string") });
    }).catch(failed("emu_configured"));
  }

  private loadAccount(): void {
    this.load("account_get", (v) => {
      const rec = asObject(v);
      this.set({ email: rec && rec.needsSignIn === false && typeof rec.email === "string" ? rec.email : null });
    }).catch(failed("account_get"));
  }

  private asUpdate(v: unknown): UpdateInfo | null {
    const rec = asObject(v);
    return rec && typeof rec.version === "string" ? (rec as UpdateInfo) : null;
  }

  private setPending(v: unknown): void {
    if (!Array.isArray(v)) return;
    const pending = v.filter((c): c is PendingChange => !!asObject(c) && typeof c.id === "string");
    const rows: Record<string, RowState> = {};
    for (const c of pending) if (this.state.pendingRows[c.id]) rows[c.id] = this.state.pendingRows[c.id];
    this.set({ pending, pendingRows: rows });
  }

  // ---- agent status, polling and the stage rule -----------------------------

  private setAgent(v: unknown): void {
    const agent = asAgentStatus(v);
    if (!agent) return;
    const pairedChanged = agent.paired !== this.state.agent.paired;
    this.set({ agent });
    if (pairedChanged) this.applyStageRule();
    if (agent.status === "starting") {
      if (this.statusPoll === null) this.statusPoll = this.timers.after(STATUS_POLL_MS, () => this.pollStatus());
    } else if (this.statusPoll !== null) {
      this.timers.cancel(this.statusPoll);
      this.statusPoll = null;
    }
  }

  private pollStatus(): void {
    this.statusPoll = null;
    this.load("agent_status", (v) => this.setAgent(v)).catch(() => {
      if (this.state.agent.status === "starting" && this.statusPoll === null && !this.disposed) {
        this.statusPoll = this.timers.after(STATUS_POLL_MS, () => this.pollStatus());
      }
    });
  }

  private setSettings(settings: AppSettings): void {
    this.set({ settings });
    this.applyStageRule();
  }

  private applyStageRule(): void {
    const settings = this.state.settings;
    if (!settings) return;
    let stage: Stage;
    if (settings.setupComplete === true) stage = null;
    else if (this.state.agent.paired) stage = this.state.stage === 1 ? 1 : null;
    else stage = 0;
    this.setStage(stage);
  }

  setStage(stage: Stage): void {
    const before = this.state.stage;
    if (before === stage) return;
    // A main view shown again asks for disk access again.
    this.set({ stage, diskAccessDismissed: stage === null ? false : this.state.diskAccessDismissed });
    if (stage === 1) this.connectedShown();
    this.syncDiskPolling();
  }

  // ---- theme ---------------------------------------------------------------

  applyTheme(theme: unknown): void {
    const root = this.host.root;
    if (theme === "light" || theme === "dark") {
      root.setAttribute("data-theme", theme);
      root.style.colorScheme = theme;
      bridge().setTheme(theme).catch(failed("set theme"));
    } else {
      root.removeAttribute("data-theme");
      root.style.colorScheme = "light dark";
      bridge().setTheme(null).catch(failed("set theme"));
    }
  }

  // ---- header --------------------------------------------------------------

  setTab(tab: Tab): void {
    this.set({ tab });
  }

  startAgent(): void {
    this.call("agent_start").catch(failed("agent_start", (text) => this.showToast(text)));
  }

  private headerCommand(id: "restart" | "stop"): void {
    const command = id === "restart" ? "agent_restart" : "agent_stop";
    this.call(command).catch(failed(command, (text) => this.showToast(text)));
  }

  /// "More": the native menu, or the in-page one when the native one fails.
  openMoreMenu(): Promise<void> {
    const starting = this.state.agent.status === "starting";
    return bridge()
      .popupMenu([
        { id: "restart", text: "Restart Quenlor", enabled: true, action: () => this.headerCommand("restart") },
        { id: "stop", text: "Stop Quenlor", enabled: !starting, action: () => this.headerCommand("stop") },
      ])
      .catch(() => this.set({ inPageMenu: !this.state.inPageMenu }));
  }

  chooseInPage(id: "restart" | "stop"): void {
    this.set({ inPageMenu: false });
    this.headerCommand(id);
  }

  // ---- pairing and the first-run screens -------------------------------------

  startPairing(): void {
    this.set({ pairing: true });
    this.call("start_pairing").catch(failed("start_pairing"));
  }

  cancelPairing(): void {
    this.set({ pairing: false, pairingError: null });
    this.call("stop_pairing").catch(failed("stop_pairing"));
  }

  private setWelcome(patch: Partial<WelcomeForm>): void {
    this.set({ welcome: { ...this.state.welcome, ...patch } });
  }

  setEmail(email: string): void {
    this.setWelcome({ email });
  }

  setCode(code: string): void {
    this.setWelcome({ code });
  }

  /// Whether the welcome screen's fields and buttons are disabled.
  welcomeLocked(): boolean {
    return this.state.social !== null || this.state.pairing || this.state.welcome.sending;
  }

  async submitEmail(): Promise<void> {
    const email = this.state.welcome.email.trim();
    if (!email || this.welcomeLocked()) return;
    this.set({ pairingError: null });
    this.setWelcome({ error: null, sending: true });
    try {
      await this.call("start_email_login", { email });
      this.setWelcome({ sending: false, step: "code" });
    } catch (err) {
      this.setWelcome({ sending: false, error: errorText(err) });
    }
  }

  async submitCode(): Promise<void> {
    const email = this.state.welcome.email.trim();
    const code = this.state.welcome.code.trim();
    if (!code || this.welcomeLocked()) return;
    this.set({ pairingError: null });
    this.setWelcome({ error: null, sending: true });
    try {
      await this.call("verify_email_login", { email, code });
      this.setWelcome({ sending: false });
      this.startPairing();
    } catch (err) {
      this.setWelcome({ sending: false, error: errorText(err) });
    }
  }

  differentEmail(): void {
    this.setWelcome({ step: "email", code: "", error: null });
  }

  async socialSignIn(provider: "apple" | "google" | "github"): Promise<void> {
    if (this.welcomeLocked()) return;
    this.set({ pairingError: null, social: provider });
    try {
      await this.call("social_sign_in", { provider });
      this.set({ social: null });
      this.startPairing();
    } catch (err) {
      this.set({ social: null, pairingError: errorText(err) });
    }
  }

  private connectedShown(): void {
    this.set({ connected: { settings: null, lid: null, lidError: null } });
    this.load("app_settings_get", (v) => {
      const settings = asObject(v) as AppSettings | null;
      if (settings) this.set({ connected: { ...this.state.connected, settings } });
    }).catch(failed("app_settings_get"));
    this.load("lid_awake_info", (v) => {
      const o = asObject(v);
      if (!o) return;
      const lid = { platform: typeof o.platform === "string" ? o.platform : "", hasBattery: o.hasBattery === true };
      this.set({ connected: { ...this.state.connected, lid } });
    }).catch(failed("lid_awake_info"));
  }

  setKeepAwake(on: boolean): void {
    const copy = this.state.connected.settings;
    if (!copy) return;
    const settings = { ...copy, keepAwake: on ? "always" : "working" };
    this.set({ connected: { ...this.state.connected, settings } });
    this.call("app_settings_set", { settings }).catch(failed("app_settings_set"));
  }

  async setLidAwake(enabled: boolean): Promise<void> {
    this.set({ connected: { ...this.state.connected, lidError: null } });
    try {
      await this.call("lid_awake_set", { enabled });
      const copy = this.state.connected.settings;
      if (copy) this.set({ connected: { ...this.state.connected, settings: { ...copy, awakeLidClosed: enabled } } });
    } catch (err) {
      this.set({ connected: { ...this.state.connected, lidError: errorText(err) } });
    }
  }

  /// "Set up" on the connected screen.
  setUpLater(tab: Tab): void {
    this.set({ tab });
    this.setStage(null);
  }

  // ---- rows of the attention list --------------------------------------------

  async answerChange(id: string, allow: boolean): Promise<void> {
    const row = (patch: RowState) => this.set({ pendingRows: { ...this.state.pendingRows, [id]: patch } });
    row({ busy: true, error: null });
    try {
      await this.call("hosting_answer", { id, allow });
    } catch (err) {
      row({ busy: false, error: errorText(err) });
    }
  }

  laterUpdate(): void {
    this.set({ updateDismissed: true });
  }

  async installUpdate(): Promise<void> {
    this.set({ updateRow: { busy: true, error: null } });
    try {
      await this.call("update_install");
      this.set({ updateRow: { busy: false, error: null } });
    } catch (err) {
      this.set({ updateRow: { busy: false, error: errorText(err) } });
    }
  }

  dismissDiskAccess(): void {
    this.set({ diskAccessDismissed: true });
    this.syncDiskPolling();
  }

  openDiskAccessSettings(): void {
    this.call("open_full_disk_access_settings").catch(failed("open_full_disk_access_settings"));
  }

  /// Asks for disk access at once, then every 4 s, while the main view shows and the row is not dismissed.
  private syncDiskPolling(): void {
    const want = !this.disposed && this.state.stage === null && !this.state.diskAccessDismissed;
    if (want === this.diskPolling) return;
    this.diskPolling = want;
    if (this.diskPoll !== null) this.timers.cancel(this.diskPoll);
    this.diskPoll = null;
    if (want) this.askDiskAccess();
  }

  private askDiskAccess(): void {
    if (this.diskPoll !== null) this.timers.cancel(this.diskPoll);
    this.diskPoll = this.timers.after(DISK_ACCESS_POLL_MS, () => {
      this.diskPoll = null;
      this.askDiskAccess();
    });
    this.call("full_disk_access")
      .then((v) => {
        if (this.diskPolling && typeof v === "boolean") this.set({ diskAccess: v });
      })
      .catch(failed("full_disk_access"));
  }

  // ---- tools and emulators (the Tools view's root operations) --------------

  /// Shows each tool as waiting at once, then asks for the install; real
  /// progress comes as deps://progress and replaces these records.
  installTools(ids: string[]): void {
    const toolProgress = { ...this.state.toolProgress };
    for (const tool of ids) toolProgress[tool] = { tool, phase: "queued", pct: null, message: "Waiting", done: false, error: null };
    this.set({ toolProgress });
    this.call("deps_install", { tools: ids }).catch(failed("deps_install"));
  }

  /// Shows the platform as starting, then asks for its set-up; progress comes as emu://progress.
  setUpEmulator(platform: string): void {
    this.set({ emuProgress: { ...this.state.emuProgress, [platform]: { message: "Starting", done: false, error: null } } });
    this.call("emu_setup", { platform }).catch(failed("emu_setup"));
  }

  // ---- toast ---------------------------------------------------------------

  showToast(text: string): void {
    if (this.disposed) return;
    if (this.toastTimer !== null) this.timers.cancel(this.toastTimer);
    this.set({ toast: text });
    this.toastTimer = this.timers.after(TOAST_MS, () => {
      this.toastTimer = null;
      this.set({ toast: null });
    });
  }
}
