// A stand-in for the desktop application behind the page's bridge: answers
// per command, recorded calls, events sent on the test's word; and a
// scheduler whose timers run only when the test moves its clock.
import type { Bridge, MenuItem, MessageOptions, Unlisten } from "../src/bridge";
import type { Scheduler } from "../src/clock";

/// An answer: a value, a function of the arguments, or Fail(text) to reject.
export type Answer = unknown | ((args: Record<string, unknown>) => unknown);
export class Fail {
  constructor(readonly text: string) {}
}

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export class StandInBridge implements Bridge {
  calls: Call[] = [];
  themes: (string | null)[] = [];
  menus: MenuItem[][] = [];
  menuFails = false;
  themeFails = false;
  /// The yes/no dialogs asked, and what the next ones answer.
  messages: { text: string; options: MessageOptions }[] = [];
  messageAnswer = false;
  /// The folder the picker answers (null: the user cancelled).
  folder: string | null = null;
  /// The addresses opened, the texts put on the clipboard.
  opened: string[] = [];
  clipboard: string[] = [];
  clipboardFails = false;
  /// The lines written to the page's log.
  logged: string[] = [];
  version: string | Fail = "0.2.48";
  listeners = new Map<string, Set<(p: unknown) => void>>();
  /// Answers that have not come yet: command -> resolvers, for answers held by hold().
  private held = new Map<string, ((v: unknown) => void)[]>();

  constructor(public answers: Record<string, Answer> = {}) {}

  invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args: args as Record<string, unknown> });
    if (!(command in this.answers)) return Promise.reject(`Command ${command} not found`);
    let a = this.answers[command];
    if (a === HOLD) {
      return new Promise((resolve, reject) => {
        const answer = (v: unknown) => (v instanceof Fail ? reject(v.text) : resolve(v));
        this.held.set(command, [...(this.held.get(command) ?? []), answer]);
      });
    }
    if (typeof a === "function") {
      try {
        a = (a as (args: Record<string, unknown>) => unknown)(args ?? {});
      } catch (e) {
        return Promise.reject(e);
      }
    }
    return a instanceof Fail ? Promise.reject(a.text) : Promise.resolve(structuredClone(a));
  }

  /// Answers the oldest held call of command (a Fail rejects it with its text).
  release(command: string, value: unknown): void {
    const queue = this.held.get(command) ?? [];
    const next = queue.shift();
    if (!next) throw new Error(`no held call of ${command}`);
    next(value);
  }

  /// Answers the held call of command at index (0: the oldest still held), out of order.
  releaseAt(command: string, index: number, value: unknown): void {
    const queue = this.held.get(command) ?? [];
    const [next] = queue.splice(index, 1);
    if (!next) throw new Error(`no held call ${index} of ${command}`);
    next(value);
  }

  listen(event: string, cb: (payload: unknown) => void): Promise<Unlisten> {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(cb);
    return Promise.resolve(() => this.listeners.get(event)!.delete(cb));
  }

  emit(event: string, payload: unknown): void {
    for (const cb of this.listeners.get(event) ?? []) cb(structuredClone(payload));
  }

  listened(): string[] {
    return [...this.listeners.entries()].filter(([, s]) => s.size > 0).map(([e]) => e).sort();
  }

  setTheme(theme: "light" | "dark" | null): Promise<void> {
    this.themes.push(theme);
    return this.themeFails ? Promise.reject("no window") : Promise.resolve();
  }

  popupMenu(items: MenuItem[]): Promise<void> {
    if (this.menuFails) return Promise.reject("the window main is not shown");
    this.menus.push(items);
    return Promise.resolve();
  }

  pickFolder(): Promise<string | null> {
    return Promise.resolve(this.folder);
  }

  message(text: string, options: MessageOptions): Promise<boolean> {
    this.messages.push({ text, options });
    return Promise.resolve(this.messageAnswer);
  }

  openUrl(url: string): Promise<void> {
    this.opened.push(url);
    return Promise.resolve();
  }

  appVersion(): Promise<string> {
    const v = this.version;
    return v instanceof Fail ? Promise.reject(v.text) : Promise.resolve(v);
  }

  writeClipboard(text: string): Promise<void> {
    if (this.clipboardFails) return Promise.reject("the clipboard is not available");
    this.clipboard.push(text);
    return Promise.resolve();
  }

  log(text: string): void {
    this.logged.push(text);
  }

  /// The commands called, in order; with `since`, only those after that many calls.
  names(since = 0): string[] {
    return this.calls.slice(since).map((c) => c.command);
  }
}

/// An answer that comes only when the test calls release().
export const HOLD = Symbol("hold");

export class ManualScheduler implements Scheduler {
  now = 0;
  private next = 1;
  timers = new Map<number, { at: number; ms: number; fn: () => void }>();

  after(ms: number, fn: () => void): number {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, ms, fn });
    return id;
  }

  cancel(handle: unknown): void {
    this.timers.delete(handle as number);
  }

  /// The delays of the pending timers, sorted.
  pending(): number[] {
    return [...this.timers.values()].map((t) => t.ms).sort((a, b) => a - b);
  }

  /// Moves the clock by ms, running each timer that falls due, in time order.
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    for (;;) {
      let due: [number, { at: number; fn: () => void }] | null = null;
      for (const e of this.timers) if (e[1].at <= end && (!due || e[1].at < due[1].at)) due = e;
      if (!due) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
      await settle();
    }
    this.now = end;
  }
}

/// Lets every answer and reaction that is ready run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
}

/// A document root and window the model can use.
export class FakeHost {
  attrs = new Map<string, string>();
  handlers = new Map<string, Set<(e: unknown) => void>>();
  root = {
    setAttribute: (n: string, v: string) => void this.attrs.set(n, v),
    removeAttribute: (n: string) => void this.attrs.delete(n),
    style: { colorScheme: "" },
  };
  win = {
    addEventListener: (t: string, fn: (e: unknown) => void) => {
      if (!this.handlers.has(t)) this.handlers.set(t, new Set());
      this.handlers.get(t)!.add(fn);
    },
    removeEventListener: (t: string, fn: (e: unknown) => void) => void this.handlers.get(t)?.delete(fn),
  };
  fire(type: string, e: unknown = {}): void {
    for (const fn of this.handlers.get(type) ?? []) fn(e);
  }
  handlerCount(): number {
    return [...this.handlers.values()].reduce((n, s) => n + s.size, 0);
  }
}
