// The AI view's state and behaviour: the provider sign-ins, and the local
// model server with its installed models, library search and downloads.
// Everything lives only as long as the view; dispose() ends every timer and
// subscription. The functions below the model work out what the view draws.
import { bridge, errorText } from "./bridge";
import type { TimerHandle } from "./clock";
import type { ButtonSpec } from "./ui";
import { asObject, failed, ViewModel } from "./view_model";
import type { PageModel } from "./model";

export const PROVIDERS = [
  { id: "claude", name: "Claude", description: "Anthropic Pro / Max subscription" },
  { id: "codex", name: "ChatGPT (Codex)", description: "OpenAI ChatGPT Plus / Pro subscription" },
  { id: "copilot", name: "GitHub Copilot", description: "GitHub Copilot subscription" },
] as const;

export const LOGIN_DONE_MS = 1500;
export const STATUS_POLL_MS = 1500;
export const SEARCH_DELAY_MS = 350;
export const START_AFTER_INSTALL_MS = 500;
export const REFRESH_AFTER_START_MS = 1000;

export type LoginPhase = "starting" | "ready" | "submitting" | "done" | "error";

export interface ProviderLogin {
  provider: string;
  phase: LoginPhase;
  status: string;
  url?: string;
  code?: string;
  prompt?: { message: string; placeholder: string };
}

export interface LlmStatus {
  installed?: boolean;
  serving?: boolean;
  [key: string]: unknown;
}

export interface InstalledModel {
  name: string;
  size: number;
}

export interface InstallProgress {
  message?: string;
  pct?: number | null;
  done?: boolean;
  error?: string | null;
}

export interface PullProgress {
  name: string;
  status?: string;
  pct?: number | null;
  done?: boolean;
  error?: string | null;
}

export interface LibraryModel {
  name: string;
  description: string;
  capabilities: string[];
  sizes: string[];
  pulls: string;
}

export interface AiState {
  /// The answer of ai_auth_status, or null until the first one.
  auth: Record<string, boolean> | null;
  login: ProviderLogin | null;
  input: string;
  copied: boolean;
  status: LlmStatus | null;
  models: InstalledModel[];
  install: InstallProgress | null;
  pulls: Record<string, PullProgress>;
  library: LibraryModel[];
  offline: boolean;
  query: string;
  loading: boolean;
  seq: number;
  autoStartTried: boolean;
  startError: string | null;
}

export function initialAiState(): AiState {
  return {
    auth: null,
    login: null,
    input: "",
    copied: false,
    status: null,
    models: [],
    install: null,
    pulls: {},
    library: [],
    offline: false,
    query: "",
    loading: false,
    seq: 0,
    autoStartTried: false,
    startError: null,
  };
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function texts(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

function asLibraryModel(v: unknown): LibraryModel | null {
  const o = asObject(v);
  if (!o || typeof o.name !== "string") return null;
  return {
    name: o.name,
    description: text(o.description),
    capabilities: texts(o.capabilities),
    sizes: texts(o.sizes),
    pulls: text(o.pulls),
  };
}

export class AiModel extends ViewModel<AiState> {
  private poll: TimerHandle | null = null;
  private search: TimerHandle | null = null;
  private loginEnd: TimerHandle | null = null;
  /// Counts the sign-ins started: a call's failure lands only on the login that made the call.
  private loginSeq = 0;
  private onFocus = () => this.readAuth();

  constructor(readonly page: PageModel) {
    super(initialAiState());
  }

  start(): void {
    this.readAuth();
    this.page.host.win.addEventListener("focus", this.onFocus);
    this.on("pilogin://frame", (p) => this.frame(p));
    this.on("llm://progress", (p) => this.installProgress(p));
    this.on("llm://pull", (p) => this.pullProgress(p));
    this.refresh();
    this.setQuery("");
  }

  dispose(): void {
    this.page.host.win.removeEventListener("focus", this.onFocus);
    super.dispose();
  }

  // Provider sign-ins.

  readAuth(): void {
    if (this.disposed) return;
    this.call("ai_auth_status")
      .then((v) => {
        const o = asObject(v);
        if (!o || this.disposed) return;
        const auth: Record<string, boolean> = {};
        for (const [k, x] of Object.entries(o)) auth[k] = x === true;
        this.set({ auth });
      })
      .catch(failed("ai_auth_status"));
  }

  signOut(provider: string): void {
    this.call("provider_sign_out", { provider })
      .catch(failed("provider_sign_out"))
      .then(() => this.readAuth());
  }

  private setLogin(login: ProviderLogin | null): void {
    if (login === null || login.phase !== "done") {
      this.timers.cancel(this.loginEnd);
      this.loginEnd = null;
    }
    this.set({ login });
  }

  startLogin(provider: string): void {
    const login: ProviderLogin = { provider, phase: "starting", status: "Starting sign-in…" };
    const id = ++this.loginSeq;
    this.set({ input: "", copied: false });
    this.setLogin(login);
    this.call("pi_login_start", { provider }).catch((err) => {
      // Only the login this call started takes its failure.
      if (id !== this.loginSeq || !this.state.login || this.state.login.phase === "done") return;
      this.setLogin({
        provider,
        phase: "error",
        status: typeof err === "string" && err ? err : "Could not start sign-in.",
      });
    });
  }

  private frame(payload: unknown): void {
    const p = asObject(payload);
    const login = this.state.login;
    if (!p || !login || p.provider !== login.provider || login.phase === "done") return;
    const f = asObject(p.frame) ?? {};
    switch (f.t) {
      case "auth_url":
        this.setLogin({
          ...login,
          url: text(f.url),
          phase: "ready",
          status: text(f.instructions) || "Approve in your browser, then paste the code below.",
        });
        break;
      case "device_code":
        this.setLogin({
          ...login,
          code: text(f.userCode),
          url: text(f.verificationUri),
          phase: "ready",
          status: "Enter this code on the page that opened in your browser.",
        });
        break;
      case "auth_prompt":
        this.setLogin({
          ...login,
          prompt: { message: text(f.message), placeholder: text(f.placeholder) },
          phase: login.phase === "submitting" ? "submitting" : "ready",
        });
        break;
      case "auth_info":
      case "auth_progress":
        this.setLogin({ ...login, status: text(f.message) });
        break;
      case "auth_ok": {
        const done: ProviderLogin = { ...login, phase: "done", status: "Signed in." };
        delete done.prompt;
        this.setLogin(done);
        this.readAuth();
        this.timers.cancel(this.loginEnd);
        this.loginEnd = this.timers.after(LOGIN_DONE_MS, () => {
          this.loginEnd = null;
          if (this.state.login?.phase === "done") this.set({ login: null });
        });
        break;
      }
      case "auth_error": {
        const status = text(f.message) || "Sign-in failed — try again.";
        const failed: ProviderLogin = { ...login, phase: "error", status };
        delete failed.prompt;
        this.setLogin(failed);
        break;
      }
    }
  }

  setInput(value: string): void {
    this.set({ input: value });
  }

  submitInput(): void {
    const login = this.state.login;
    const value = this.state.input.trim();
    if (!login || !login.prompt || !value) return;
    const submitting: ProviderLogin = { ...login, phase: "submitting", status: "Checking…" };
    delete submitting.prompt;
    const id = this.loginSeq;
    this.set({ input: "" });
    this.setLogin(submitting);
    this.call("pi_login_input", { value }).catch((err) => {
      const now = this.state.login;
      if (id !== this.loginSeq || !now || now.phase === "done") return;
      this.setLogin({ ...now, phase: "error", status: errorText(err) });
    });
  }

  copyCode(): void {
    const code = this.state.login?.code;
    if (!code) return;
    bridge()
      .writeClipboard(code)
      .then(() => {
        if (this.state.login?.code === code) this.set({ copied: true });
      })
      .catch(failed("copy the sign-in code"));
  }

  openSignInPage(): void {
    const url = this.state.login?.url;
    if (url) bridge().openUrl(url).catch(failed("open url"));
  }

  closeLogin(): void {
    this.setLogin(null);
  }

  cancelLogin(): void {
    this.call("pi_login_abort").catch(failed("pi_login_abort"));
    this.setLogin(null);
  }

  // The local model server.

  refresh(): void {
    if (this.disposed) return;
    this.call("llm_status")
      .then((v) => {
        if (this.disposed) return;
        const status = (asObject(v) ?? {}) as LlmStatus;
        this.set({ status });
        if (status.serving === true) {
          this.loadModels();
        } else if (status.installed === true && !this.state.autoStartTried) {
          this.set({ autoStartTried: true });
          this.startServer();
        }
        this.schedulePoll();
      })
      .catch(failed("llm_status"));
  }

  /// While installed but not serving and not failed to start: refresh 1.5 s after each new status.
  private schedulePoll(): void {
    this.timers.cancel(this.poll);
    this.poll = null;
    const s = this.state;
    if (this.disposed || s.status?.installed !== true || s.status.serving === true || s.startError !== null) return;
    this.poll = this.timers.after(STATUS_POLL_MS, () => {
      this.poll = null;
      this.refresh();
    });
  }

  private loadModels(): void {
    if (this.disposed) return;
    this.call("llm_models")
      .then((v) => {
        if (!Array.isArray(v) || this.disposed) return;
        const models: InstalledModel[] = [];
        for (const x of v) {
          const o = asObject(x);
          if (!o || typeof o.name !== "string") continue;
          models.push({ name: o.name, size: typeof o.size === "number" ? o.size : 0 });
        }
        this.set({ models });
      })
      .catch(failed("llm_models"));
  }

  private startServer(): Promise<boolean> {
    if (this.disposed) return Promise.resolve(false);
    return this.call("llm_start").then(
      () => !this.disposed,
      (err) => {
        if (this.disposed) return false;
        this.set({ startError: `Couldn't start Ollama: ${errorText(err)}` });
        this.timers.cancel(this.poll);
        this.poll = null;
        return false;
      },
    );
  }

  install(): void {
    this.call("llm_install").catch(failed("llm_install"));
  }

  private installProgress(payload: unknown): void {
    const p = asObject(payload);
    if (!p) return;
    const install: InstallProgress = {
      message: text(p.message),
      pct: typeof p.pct === "number" ? p.pct : null,
      done: p.done === true,
      error: typeof p.error === "string" && p.error ? p.error : null,
    };
    this.set({ install });
    if (!install.done || install.error) return;
    this.refresh();
    this.timers.after(START_AFTER_INSTALL_MS, () => {
      void this.startServer().then((ok) => {
        if (ok) this.timers.after(REFRESH_AFTER_START_MS, () => this.refresh());
      });
    });
  }

  private pullProgress(payload: unknown): void {
    const p = asObject(payload);
    if (!p || typeof p.name !== "string") return;
    const record: PullProgress = {
      name: p.name,
      status: text(p.status),
      pct: typeof p.pct === "number" ? p.pct : null,
      done: p.done === true,
      error: typeof p.error === "string" && p.error ? p.error : null,
    };
    this.set({ pulls: { ...this.state.pulls, [p.name]: record } });
    if (record.done) this.refresh();
  }

  pull(tag: string): void {
    this.call("llm_pull", { name: tag }).catch(failed("llm_pull"));
  }

  remove(name: string): void {
    if (this.disposed) return;
    this.call("llm_delete", { name }).then(
      () => this.refresh(),
      failed("llm_delete"),
    );
  }

  /// A new query: the older request is dropped, the new one goes after 350 ms (at once when empty).
  setQuery(query: string): void {
    const seq = this.state.seq + 1;
    this.set({ query, seq, loading: true });
    this.timers.cancel(this.search);
    this.search = null;
    const ask = () => {
      this.search = null;
      this.call("llm_library", { query }).then(
        (v) => {
          if (this.state.seq !== seq) return;
          const o = asObject(v) ?? {};
          const library = Array.isArray(o.models)
            ? o.models.map(asLibraryModel).filter((m): m is LibraryModel => m !== null)
            : [];
          this.set({ library, offline: o.offline === true, loading: false });
        },
        () => {
          if (this.state.seq === seq) this.set({ loading: false });
        },
      );
    };
    if (query === "") ask();
    else this.search = this.timers.after(SEARCH_DELAY_MS, ask);
  }
}

// What the view draws, worked out from the state.

export type { ButtonSpec } from "./ui";

export interface ProviderRow {
  id: string;
  name: string;
  subscription: boolean;
  sub: string;
  action: ButtonSpec | null;
}

export function providerRows(s: AiState, m: AiModel): ProviderRow[] {
  return PROVIDERS.map((p) => {
    const signedIn = s.auth?.[p.id] === true;
    let action: ButtonSpec | null = null;
    if (s.login?.provider === p.id) action = null;
    else if (signedIn) action = { label: "Sign out", quiet: true, press: () => m.signOut(p.id) };
    else action = { label: "Sign in", disabled: s.login !== null || s.auth === null, press: () => m.startLogin(p.id) };
    return {
      id: p.id,
      name: p.name,
      subscription: signedIn && s.auth?.[`${p.id}Sub`] === true,
      sub: s.auth === null ? "Checking…" : signedIn ? "Signed in" : p.description,
      action,
    };
  });
}

export interface LoginPanel {
  provider: string;
  code: string | null;
  copyLabel: string;
  status: string;
  error: boolean;
  prompt: { label: string; placeholder: string } | null;
  continueDisabled: boolean;
  buttons: ButtonSpec[];
}

export function loginPanel(s: AiState, m: AiModel): LoginPanel | null {
  const l = s.login;
  if (!l) return null;
  const buttons: ButtonSpec[] = [];
  if (l.url && l.phase !== "done") {
    buttons.push({ label: "Open sign-in page", icon: "globe", press: () => m.openSignInPage() });
  }
  if (l.phase === "error") {
    buttons.push({ label: "Try again", primary: true, press: () => m.startLogin(l.provider) });
    buttons.push({ label: "Close", quiet: true, press: () => m.closeLogin() });
  } else if (l.phase !== "done") {
    buttons.push({ label: "Cancel", quiet: true, press: () => m.cancelLogin() });
  }
  return {
    provider: l.provider,
    code: l.code ? l.code : null,
    copyLabel: s.copied ? "Copied" : "Copy",
    status: l.status,
    error: l.phase === "error",
    prompt: l.prompt ? { label: l.prompt.message, placeholder: l.prompt.placeholder || "Paste the code here" } : null,
    continueDisabled: s.input.trim() === "",
    buttons,
  };
}

export type InstalledRow =
  | { kind: "no-models"; title: string; sub: string }
  | { kind: "model"; title: string; value: string; remove: () => void };

/// The rows of the models on this computer: each model with its size, or one row saying there are none.
export function installedRows(s: AiState, m: AiModel): InstalledRow[] {
  if (s.models.length === 0) {
    return [{ kind: "no-models", title: "No models yet", sub: "Download one below to use it in chats." }];
  }
  return s.models.map((x) => ({ kind: "model", title: x.name, value: formatSize(x.size), remove: () => m.remove(x.name) }));
}

/// Bytes as the view shows them: nothing for 0 or less, else one decimal and the unit.
export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return "";
  const units = ["B", "KB", "MB", "GB"];
  let n = bytes;
  let u = 0;
  while (n >= 1024 && u < units.length - 1) {
    n /= 1024;
    u++;
  }
  return `${n.toFixed(1)} ${units[u]}`;
}

/// One tag per size (name:size), or the bare name for a model without sizes.
export function modelTags(model: LibraryModel): string[] {
  return model.sizes.length > 0 ? model.sizes.map((size) => `${model.name}:${size}`) : [model.name];
}

export function chipLabel(tag: string): string {
  const i = tag.indexOf(":");
  return i < 0 ? "latest" : tag.slice(i + 1);
}

export function tagInstalled(tag: string, installed: string[]): boolean {
  return installed.includes(tag) || (!tag.includes(":") && installed.includes(`${tag}:latest`));
}

export interface Chip {
  tag: string;
  kind: "status" | "installed" | "download";
  label: string;
  title?: string;
  press?: () => void;
}

function pulling(r: PullProgress | undefined): r is PullProgress {
  return r !== undefined && r.done !== true;
}

export function modelChips(s: AiState, model: LibraryModel, m: AiModel): Chip[] {
  const names = s.models.map((x) => x.name);
  return modelTags(model).map((tag): Chip => {
    const label = chipLabel(tag);
    const r = s.pulls[tag];
    if (pulling(r)) {
      const pct = typeof r.pct === "number" ? `${Math.round(r.pct * 100)}%` : (r.status ?? "");
      return { tag, kind: "status", label: `${label} · ${pct}` };
    }
    if (tagInstalled(tag, names)) return { tag, kind: "installed", label, title: `${tag} is downloaded` };
    return { tag, kind: "download", label, title: `Download ${tag}`, press: () => m.pull(tag) };
  });
}

/// The fraction of the first tag still downloading with a known share, or null.
export function modelProgress(s: AiState, model: LibraryModel): number | null {
  for (const tag of modelTags(model)) {
    const r = s.pulls[tag];
    if (pulling(r) && typeof r.pct === "number") return r.pct;
  }
  return null;
}

export function modelErrors(s: AiState, model: LibraryModel): string[] {
  return modelTags(model)
    .filter((tag) => s.pulls[tag]?.error)
    .map((tag) => `${tag}: ${s.pulls[tag].error}`);
}

export type LocalPanel =
  | { kind: "checking" }
  | { kind: "absent"; sub: string; danger: boolean; installing: boolean; pct: number | null; button: ButtonSpec | null }
  | { kind: "starting"; text: string; danger: boolean }
  | { kind: "serving"; foot: string; list: "loading" | "empty" | "models" };

export function localPanel(s: AiState, m: AiModel): LocalPanel {
  const st = s.status;
  if (!st) return { kind: "checking" };
  if (st.installed !== true) {
    const p = s.install;
    const installing = p !== null && p.done !== true;
    const error = p?.error ? p.error : null;
    return {
      kind: "absent",
      sub: installing ? (p.message ?? "") : (error ?? "Installs Ollama, then you pick models to download."),
      danger: error !== null,
      installing,
      pct: installing && typeof p.pct === "number" ? p.pct : null,
      button: installing
        ? null
        : { label: error ? "Try again" : "Install Ollama", primary: true, press: () => m.install() },
    };
  }
  if (st.serving !== true) {
    return s.startError !== null
      ? { kind: "starting", text: s.startError, danger: true }
      : { kind: "starting", text: "Starting Ollama…", danger: false };
  }
  return {
    kind: "serving",
    foot: s.offline
      ? "Offline: showing a short list."
      : "From the Ollama library. Bigger sizes are smarter but need more memory.",
    list: s.library.length > 0 ? "models" : s.loading ? "loading" : "empty",
  };
}
