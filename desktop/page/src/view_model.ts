// What every model of the page shares: its state and the components that
// follow it, the events it hears, its timers and its commands, all ended by
// dispose(): nothing of a model outlives the part of the page that made it.
import { ArgsOf, bridge, Command, errorText, Unlisten } from "./bridge";
import { Timers } from "./clock";

/// Where a failed command ends: shown by show() where the view has a place
/// for it, else written to the page's log with what was tried.
export function failed(what: string, show?: (text: string) => void): (err: unknown) => void {
  return (err) => {
    const text = errorText(err);
    if (show) show(text);
    else bridge().log(`${what}: ${text}`);
  };
}

/// The value as a record, or null when it is none.
export function asObject(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

export class ViewModel<S extends object> {
  protected readonly timers = new Timers();
  protected disposed = false;
  private listeners = new Set<() => void>();
  private unlisten: Unlisten[] = [];

  constructor(public state: S) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  dispose(): void {
    this.disposed = true;
    this.timers.cancelAll();
    for (const end of this.unlisten) end();
    this.unlisten = [];
    this.listeners.clear();
  }

  /// A new state with patch in it, told to every follower; nothing once disposed.
  protected set(patch: Partial<S>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  /// A command; one that reads no member is sent an empty object.
  protected call<C extends Command>(command: C, ...args: ArgsOf<C>): Promise<unknown> {
    return bridge().invoke(command, ...([args[0] ?? {}] as ArgsOf<C>));
  }

  /// Hears an event from any sender for as long as the model lives.
  protected on(event: string, cb: (payload: unknown) => void): void {
    bridge()
      .listen(event, (p) => {
        if (!this.disposed) cb(p);
      })
      .then((end) => (this.disposed ? end() : this.unlisten.push(end)))
      .catch(failed(`listen ${event}`));
  }
}
