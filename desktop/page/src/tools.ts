// The Tools view: its own state (the iPhone checks and the OS version lists,
// both afresh each time the tab is chosen) and the groups and rows worked out
// from it and from the page's root state, as plain data.
import { bridge } from "./bridge";
import type { ButtonSpec } from "./ui";
import { failed, ViewModel } from "./view_model";
import type { DepsProgress, PageModel, PageState, ToolStatus } from "./model";

export type CheckState = "ready" | "needed" | "waiting" | "optional" | "unknown";

const CHECK_STATES: readonly string[] = ["ready", "needed", "waiting", "optional", "unknown"];

export interface CheckAction {
  kind: string;
  url?: string;
}

export interface IosCheck {
  id: string;
  label: string;
  state: CheckState;
  detail: string;
  action?: CheckAction | null;
  actionLabel?: string | null;
}

export interface OsVersion {
  id: string;
  label: string;
  installed: boolean;
}

/// One platform's OS version list.
export interface OsList {
  open: boolean;
  /// Whether the list has been asked for while the view lives.
  asked: boolean;
  versions: OsVersion[] | null;
  /// The version whose download was pressed, until the platform's progress turns done.
  downloading: string | null;
}

export interface ToolsViewState {
  checks: IosCheck[] | null;
  checking: boolean;
  installedOpen: boolean;
  os: Record<string, OsList>;
}

export const PLATFORMS = ["ios", "android"] as const;

function emptyList(): OsList {
  return { open: false, asked: false, versions: null, downloading: null };
}

function asVersions(v: unknown): OsVersion[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((o) => o && typeof o === "object" && typeof o.id === "string")
    .map((o) => ({ id: o.id, label: typeof o.label === "string" ? o.label : o.id, installed: o.installed === true }));
}

function asChecks(v: unknown): IosCheck[] | null {
  if (!Array.isArray(v)) return null;
  return v
    .filter((o) => o && typeof o === "object" && typeof o.id === "string")
    .map((o) => ({
      id: o.id,
      label: typeof o.label === "string" ? o.label : "",
      // A state this page does not know is one it cannot vouch for.
      state: (CHECK_STATES.includes(o.state) ? o.state : "unknown") as CheckState,
      detail: typeof o.detail === "string" ? o.detail : "",
      action: o.action && typeof o.action === "object" && typeof o.action.kind === "string" ? o.action : null,
      actionLabel: typeof o.actionLabel === "string" ? o.actionLabel : null,
    }));
}

export class ToolsModel extends ViewModel<ToolsViewState> {
  private endRoot: (() => void) | null = null;
  /// The platform progress records last seen, to notice a new one.
  private seenProgress: Record<string, unknown> = {};
  /// Per platform, the number of the latest list request: only its answer applies.
  private listSeq: Record<string, number> = {};
  private checkSeq = 0;

  constructor(readonly page: PageModel) {
    super({ checks: null, checking: false, installedOpen: false, os: { ios: emptyList(), android: emptyList() } });
  }

  private setList(platform: string, patch: Partial<OsList>): void {
    const list = this.state.os[platform] ?? emptyList();
    this.set({ os: { ...this.state.os, [platform]: { ...list, ...patch } } });
  }

  start(): void {
    this.seenProgress = { ...this.page.state.emuProgress };
    this.endRoot = this.page.subscribe(() => this.rootChanged());
    void this.checkAgain();
  }

  dispose(): void {
    this.endRoot?.();
    this.endRoot = null;
    super.dispose();
  }

  /// A new progress record of a platform that reports done ends the download pressed in its list.
  private rootChanged(): void {
    const progress = this.page.state.emuProgress;
    for (const platform of Object.keys(progress)) {
      const rec = progress[platform];
      if (rec === this.seenProgress[platform]) continue;
      this.seenProgress[platform] = rec;
      const list = this.state.os[platform];
      if (rec?.done === true && list?.downloading) {
        this.setList(platform, { downloading: null });
        this.readVersions(platform);
      }
    }
  }

  async checkAgain(): Promise<void> {
    const seq = ++this.checkSeq;
    this.set({ checking: true });
    let checks: IosCheck[] | null = null;
    try {
      checks = asChecks(await bridge().invoke("ios_setup_checks", {}));
    } catch {
      checks = null;
    }
    if (seq !== this.checkSeq) return;
    this.set(checks ? { checks, checking: false } : { checking: false });
  }

  openCheckAction(check: IosCheck): void {
    const action = check.action;
    if (!action) return;
    if (action.kind === "open_url") {
      if (typeof action.url === "string") bridge().openUrl(action.url).catch(failed("open url"));
    } else if (action.kind === "open_setup") {
      bridge().invoke("open_main_window", { view: "computers", anchor: "setup" }).catch(failed("open_main_window"));
    } else {
      bridge().invoke("ios_open_xcode", {}).catch(failed("ios_open_xcode"));
    }
  }

  toggleInstalled(): void {
    this.set({ installedOpen: !this.state.installedOpen });
  }

  toggleVersions(platform: string): void {
    const list = this.state.os[platform] ?? emptyList();
    const open = !list.open;
    this.setList(platform, { open });
    if (open && !list.asked && list.versions === null) {
      this.setList(platform, { asked: true });
      this.readVersions(platform);
    }
  }

  private readVersions(platform: string): void {
    const seq = (this.listSeq[platform] ?? 0) + 1;
    this.listSeq[platform] = seq;
    bridge()
      .invoke("emu_os_versions", { platform })
      .then(asVersions, () => [])
      .then((versions) => {
        if (this.listSeq[platform] === seq) this.setList(platform, { versions });
      });
  }

  download(platform: string, id: string): void {
    const list = this.state.os[platform];
    if (!list || list.downloading) return;
    this.setList(platform, { downloading: id });
    bridge().invoke("emu_os_download", { platform, id }).catch(failed("emu_os_download"));
  }
}

// ---- the groups and rows, as plain data ------------------------------------

export type ToolButton = ButtonSpec;

/// The right-hand word of a row: a check mark and " Ready", a check's state word, " Installed".
export interface StateWord {
  text: string;
  tone: "success" | "warning" | "muted";
  check?: boolean;
}

export type ToolItem =
  | {
      type: "row";
      key: string;
      kind: string;
      icon?: string;
      label: string;
      sub?: string;
      danger?: boolean;
      value?: string;
      word?: StateWord;
      /// Small muted text at the right (a download's progress).
      note?: string;
      buttons: ToolButton[];
    }
  | { type: "progress"; key: string; fraction: number | null }
  | { type: "muted"; key: string; text: string }
  | {
      type: "collapsible";
      key: string;
      kind: string;
      label: string;
      aside?: string;
      open: boolean;
      toggle: () => void;
      items: ToolItem[];
    };

export interface ToolGroup {
  key: string;
  title: string;
  action?: ToolButton;
  foot?: string;
  items: ToolItem[];
}

export const STATE_WORDS: Record<string, StateWord> = {
  ready: { text: " Ready", tone: "success", check: true },
  needed: { text: "Needs setup", tone: "warning" },
  waiting: { text: "Waiting", tone: "muted" },
  optional: { text: "Optional", tone: "muted" },
  unknown: { text: "Not checked", tone: "muted" },
};

export const IOS_READY_FOOT =
  "This Mac is ready for iPhone builds. A project can still have its own signing issues; its first build shows them.";
export const IOS_NEEDED_FOOT = "iPhone builds need these set up outside Quenlor.";

function busyRecord(rec: DepsProgress | undefined): boolean {
  return rec !== undefined && rec.done !== true;
}

/// The tools to install and the installed ones, both in the list's order.
export function splitTools(state: PageState): { toInstall: ToolStatus[]; installed: ToolStatus[] } {
  const toInstall: ToolStatus[] = [];
  const installed: ToolStatus[] = [];
  for (const t of state.tools) {
    const rec = state.toolProgress[t.id];
    if (!t.installed || busyRecord(rec) || !!rec?.error) toInstall.push(t);
    else installed.push(t);
  }
  return { toInstall, installed };
}

/// The sub line of a tool's row.
export function toolSub(tool: ToolStatus, rec: DepsProgress | undefined): string | undefined {
  if (busyRecord(rec)) {
    if (rec!.pct === null || rec!.pct === undefined) return rec!.message || "Waiting";
    return `${rec!.message || "Downloading"} · ${Math.round(rec!.pct * 100)}%`;
  }
  if (rec?.error) return rec.error;
  if (tool.required) return "Needed by Quenlor";
  return undefined;
}

/// The closed "Installed" row's texts: the count and the first three labels.
export function installedSummary(installed: ToolStatus[]): { label: string; aside: string } {
  const n = installed.length;
  const labels = installed.slice(0, 3).map((t) => t.label).join(", ");
  return { label: `${n} ${n === 1 ? "tool" : "tools"} ready`, aside: n > 3 ? `${labels}…` : labels };
}

function emulatorItems(state: PageState, page: PageModel, platform: string, label: string): ToolItem[] {
  const rec = state.emuProgress[platform];
  const busy = rec !== undefined && rec.done !== true;
  const error = rec?.error || null;
  const set = state.emuPlatforms.includes(platform);
  const setUp = () => page.setUpEmulator(platform);
  const row: ToolItem = {
    type: "row",
    key: `emu:${platform}`,
    kind: `emulator-${platform}`,
    icon: platform === "ios" ? "phone-ios" : "phone-android",
    label,
    sub: busy ? rec!.message || undefined : error || undefined,
    danger: !!error && !busy,
    buttons: [],
  };
  if (!busy) {
    if (set && !error) {
      row.word = STATE_WORDS.ready;
      row.buttons = [
        { label: "Set up again", quiet: true, tooltip: "Make the emulator again from scratch", disabled: false, press: setUp },
      ];
    } else {
      row.buttons = [{ label: error ? "Try again" : "Set up", disabled: false, press: setUp }];
    }
  }
  const items: ToolItem[] = [row];
  if (busy) items.push({ type: "progress", key: `emu-progress:${platform}`, fraction: null });
  return items;
}

function versionList(state: PageState, view: ToolsViewState, vm: ToolsModel, platform: string): ToolItem {
  const list = view.os[platform] ?? emptyList();
  const rec = state.emuProgress[platform];
  const items: ToolItem[] = [];
  if (list.versions === null) items.push({ type: "muted", key: "looking", text: "Looking…" });
  else if (list.versions.length === 0) items.push({ type: "muted", key: "none", text: "None available" });
  else {
    for (const v of list.versions) {
      const row: ToolItem = { type: "row", key: `os:${v.id}`, kind: "os-version", label: v.label, buttons: [] };
      if (list.downloading === v.id && rec?.done !== true) row.note = rec?.message ?? "";
      else if (v.installed) row.word = { text: " Installed", tone: "success", check: true };
      else {
        row.buttons = [
          {
            label: "Download",
            icon: "download",
            disabled: list.downloading !== null,
            press: () => vm.download(platform, v.id),
          },
        ];
      }
      items.push(row);
    }
  }
  return {
    type: "collapsible",
    key: `os:${platform}`,
    kind: "os-versions",
    label: platform === "ios" ? "Other iOS versions" : "Other Android versions",
    open: list.open,
    toggle: () => vm.toggleVersions(platform),
    items,
  };
}

export function toolGroups(state: PageState, view: ToolsViewState, vm: ToolsModel): ToolGroup[] {
  const page = vm.page;
  const groups: ToolGroup[] = [];
  const { toInstall, installed } = splitTools(state);
  const missing = state.tools.filter((t) => t.installed === false).map((t) => t.id);
  const viewBusy = Object.values(state.toolProgress).some((r) => r.done !== true);

  if (toInstall.length > 0) {
    const items: ToolItem[] = [];
    for (const t of toInstall) {
      const rec = state.toolProgress[t.id];
      const busy = busyRecord(rec);
      const error = !!rec?.error;
      const buttons: ToolButton[] = [];
      if (!busy) {
        buttons.push({
          label: error ? "Try again" : "Install",
          primary: !error && missing.length === 1,
          disabled: false,
          press: () => page.installTools([t.id]),
        });
      }
      items.push({
        type: "row",
        key: `tool:${t.id}`,
        kind: "tool",
        label: t.label,
        sub: toolSub(t, rec),
        danger: error && !busy,
        buttons,
      });
      if (busy) items.push({ type: "progress", key: `tool-progress:${t.id}`, fraction: rec!.pct ?? null });
    }
    groups.push({
      key: "install",
      title: "To install",
      action:
        missing.length > 1 && !viewBusy
          ? { label: "Install all", primary: true, disabled: false, press: () => page.installTools(missing) }
          : undefined,
      foot: "Quenlor downloads and sets these up for you.",
      items,
    });
  }

  if (state.tools.some((t) => t.id === "xcode")) {
    const items: ToolItem[] = [];
    const checks = view.checks;
    if (checks === null) items.push({ type: "muted", key: "checking", text: "Checking this Mac…" });
    else {
      for (const c of checks) {
        const showAction = !!c.action && !!c.actionLabel && c.state === "needed";
        items.push({
          type: "row",
          key: `check:${c.id}`,
          kind: "check",
          label: c.label,
          sub: c.state !== "ready" && c.detail ? c.detail : undefined,
          word: STATE_WORDS[c.state],
          buttons: showAction ? [{ label: c.actionLabel!, disabled: false, press: () => vm.openCheckAction(c) }] : [],
        });
      }
    }
    items.push(...emulatorItems(state, page, "ios", "iPhone simulator"));
    items.push(versionList(state, view, vm, "ios"));
    let foot: string | undefined;
    if (checks !== null) {
      const open = checks.some((c) => c.state === "needed" || c.state === "waiting" || c.state === "unknown");
      foot = open ? IOS_NEEDED_FOOT : IOS_READY_FOOT;
    }
    groups.push({
      key: "ios",
      title: "iPhone apps",
      action: {
        label: view.checking ? "Checking…" : "Check again",
        quiet: true,
        icon: "reload",
        disabled: view.checking,
        press: () => void vm.checkAgain(),
      },
      foot,
      items,
    });
  }

  groups.push({
    key: "android",
    title: "Android apps",
    items: [...emulatorItems(state, page, "android", "Android emulator"), versionList(state, view, vm, "android")],
  });

  if (installed.length > 0) {
    const { label, aside } = installedSummary(installed);
    groups.push({
      key: "installed",
      title: "Installed",
      items: [
        {
          type: "collapsible",
          key: "installed",
          kind: "installed",
          label,
          aside,
          open: view.installedOpen,
          toggle: () => vm.toggleInstalled(),
          items: installed.map((t) => ({
            type: "row",
            key: `installed:${t.id}`,
            kind: "installed-tool",
            label: t.label,
            value: t.detail || undefined,
            buttons: [],
          })),
        },
      ],
    });
  }
  return groups;
}
