// The page's one way to the desktop application: its commands, its events and
// the window shell's facilities. Everything else in the page goes through
// bridge(), so that a test can put a stand-in in its place with setBridge().
import type { Command, CommandArgs } from "./commands";

export type { Command, CommandArgs };

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Unlisten = () => void;

/// An item of a native pop-up menu; action runs when the user picks it.
/// A command's arguments after its name: none needed where it reads no member.
export type ArgsOf<C extends Command> = {} extends CommandArgs[C] ? [args?: CommandArgs[C]] : [args: CommandArgs[C]];

/// A command that may be called with no arguments.
export type BareCommand = { [C in Command]: {} extends CommandArgs[C] ? C : never }[Command];

/// An item of a native pop-up menu; action runs when the user picks it.
export interface MenuItem {
  id: string;
  text: string;
  enabled: boolean;
  action: () => void;
}

export interface MessageOptions {
  title: string;
  kind: "warning" | "info" | "error";
  okLabel: string;
  cancelLabel: string;
}

export interface Bridge {
  /// Runs a command with named arguments; rejects with the failure value.
  invoke<C extends Command>(command: C, ...args: ArgsOf<C>): Promise<unknown>;
  /// Hears an event from any sender; the callback gets the payload.
  listen(event: string, cb: (payload: unknown) => void): Promise<Unlisten>;
  /// The current window's theme: "light", "dark", or null to follow the system.
  setTheme(theme: "light" | "dark" | null): Promise<void>;
  /// Builds a native pop-up menu and shows it over the window at the pointer.
  popupMenu(items: MenuItem[]): Promise<void>;
  /// A folder picked by the user, or null.
  pickFolder(title: string): Promise<string | null>;
  /// A question with OK and Cancel; true when OK was pressed.
  message(text: string, options: MessageOptions): Promise<boolean>;
  openUrl(url: string): Promise<void>;
  appVersion(): Promise<string>;
  /// Puts text on the system clipboard.
  writeClipboard(text: string): Promise<void>;
  /// Writes a line to the page's log: failures no view has a place for.
  log(text: string): void;
}

/// The failure's text form, as the page shows it.
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") {
    return (err as { message: string }).message;
  }
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}

interface ShellApi {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, cb: (message: { event: string; payload: unknown }) => void): Promise<() => Promise<unknown>>;
}

/// The bridge over the window shell's window.__QUENLOR__.
export function shellBridge(api: ShellApi): Bridge {
  const invoke = (command: string, args: Record<string, unknown> = {}) => api.invoke(command, args);
  const listen = async (event: string, cb: (payload: unknown) => void): Promise<Unlisten> => {
    const end = await api.listen(event, (message) => cb(message && typeof message === "object" ? message.payload : message));
    return () => {
      end().catch(() => {});
    };
  };
  return {
    invoke: (command, ...args) => invoke(command, args[0] ?? {}),
    listen,
    async setTheme(theme) {
      await invoke("plugin:window|set_theme", { value: theme });
    },
    async popupMenu(items) {
      const rid = await invoke("plugin:menu|new", {
        items: items.map(({ id, text, enabled }) => ({ id, text, enabled })),
      });
      // The choice comes back as an event naming the menu; the listener ends
      // with the next menu, since a dismissed menu sends nothing.
      menuListener?.();
      menuListener = null;
      const end = await listen("menu://action", (p) => {
        const m = p as { menu?: unknown; id?: unknown } | null;
        if (!m || m.menu !== rid) return;
        items.find((item) => item.id === m.id)?.action();
      });
      menuListener = end;
      try {
        await invoke("plugin:menu|popup", { rid });
      } catch (err) {
        end();
        if (menuListener === end) menuListener = null;
        throw err;
      }
    },
    async pickFolder(title) {
      const path = await invoke("plugin:dialog|open", { directory: true, multiple: false, title });
      return typeof path === "string" ? path : null;
    },
    async message(text, o) {
      const answer = await invoke("plugin:dialog|message", {
        message: text,
        title: o.title,
        kind: o.kind,
        okLabel: o.okLabel,
        cancelLabel: o.cancelLabel,
      });
      return answer === true;
    },
    async openUrl(url) {
      await invoke("plugin:opener|open_url", { url });
    },
    async appVersion() {
      return String(await invoke("plugin:app|version", {}));
    },
    async writeClipboard(text) {
      // The web view's own clipboard: the press that asks for it is the user's gesture.
      await navigator.clipboard.writeText(text);
    },
    log: consoleLog,
  };
}

let menuListener: Unlisten | null = null;

function consoleLog(text: string): void {
  console.warn(`quenlor page: ${text}`);
}

/// A bridge whose every call fails: the page outside the desktop application.
function missingBridge(): Bridge {
  const fail = () => Promise.reject("the desktop bridge is missing");
  return {
    invoke: fail,
    listen: fail,
    setTheme: fail,
    popupMenu: fail,
    pickFolder: fail,
    message: fail,
    openUrl: fail,
    appVersion: fail,
    writeClipboard: fail,
    log: consoleLog,
  };
}

let current: Bridge | null = null;

export function bridge(): Bridge {
  if (!current) {
    const api = (globalThis as { __QUENLOR__?: ShellApi }).__QUENLOR__;
    current = api ? shellBridge(api) : missingBridge();
  }
  return current;
}

export function setBridge(b: Bridge): void {
  current = b;
}
