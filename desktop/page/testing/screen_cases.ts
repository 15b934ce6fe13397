// The fixed states that the screen tests draw.
// The shared answers come first: the view case files use them as they load.
import { base, tool, unpaired } from "./screen_base";
import { AI_CASES } from "./ai_cases";
import { SETTINGS_CASES } from "./settings_cases";
import { TOOLS_CASES } from "./tools_cases";

export { base, tool, unpaired };

/// An element matching selector (and holding text, when given) is shown.
export type Shown = { selector: string; text?: string };

export interface ScreenCase {
  /// Answers by command; {fail: text} rejects with text, {hold: true} never answers.
  answers: Record<string, unknown>;
  /// The window shell's facilities: what the yes/no dialog and the folder picker answer.
  bridge?: { messageAnswer?: boolean; folder?: string | null; clipboardFails?: boolean };
  /// Events sent once the page shows `when`.
  events?: { when: Shown; send: [string, unknown][] };
  /// Clicks (or, with type, text typed into a field), in order, each once its element shows.
  actions?: { at: string; type?: string }[];
  menuFails?: boolean;
  /// What the page shows last: the outline is taken once it does.
  ready: Shown;
}

export const CASES: Record<string, ScreenCase> = {
  ...AI_CASES,
  ...TOOLS_CASES,
  ...SETTINGS_CASES,
  shell: {
    answers: {
      ...base,
      account_get: { email: "ada@example.com", needsSignIn: false },
      deps_status: [tool("git", "Git", false), tool("node", "Node.js", true)],
    },
    ready: { selector: ".status-line", text: "Connected as ada@example.com" },
  },
  dark: {
    answers: { ...base, app_settings_get: { ...base.app_settings_get, theme: "dark" } },
    ready: { selector: ":root[data-theme=dark] .status-word", text: "Running" },
  },
  "dark-by-event": {
    answers: base,
    events: { when: { selector: ":root[data-theme=light] .status-word", text: "Running" }, send: [["app://theme", "dark"]] },
    ready: { selector: ":root[data-theme=dark] .status-word", text: "Running" },
  },
  stopped: {
    answers: { ...base, agent_status: { status: "error", login_code: null, paired: true } },
    ready: { selector: ".status-word", text: "Stopped with an error" },
  },
  "unknown-status": {
    answers: { ...base, agent_status: { status: "sleeping", login_code: null, paired: true } },
    menuFails: true,
    actions: [{ at: "button.more" }],
    ready: { selector: ".menu" },
  },
  attention: {
    answers: {
      ...base,
      agent_status: { status: "starting", login_code: "K7Q2-9XW", paired: true },
      hosting_pending: [
        { id: "1", slug: "bakery", chat: "Shop redesign" },
        { id: "2", slug: "", chat: "" },
      ],
      hosting_answer: { fail: "the service is unreachable" },
      update_ready: { version: "0.3.0" },
      full_disk_access: false,
      deps_status: [tool("git", "Git", false), tool("jdk", "Java", false)],
    },
    actions: [{ at: ".row[data-kind=change] .button.primary" }],
    ready: { selector: ".row-danger .row-sub", text: "the service is unreachable" },
  },
  welcome: { answers: unpaired, ready: { selector: ".welcome h1" } },
  "welcome-code": {
    answers: { ...unpaired, start_email_login: null },
    actions: [{ at: "#sign-in-email", type: " ada@example.com " }, { at: "button[type=submit]:not([disabled])" }],
    ready: { selector: "#sign-in-code" },
  },
  "welcome-error": {
    answers: unpaired,
    actions: [{ at: "#sign-in-email", type: "ada@example.com" }, { at: "button[type=submit]:not([disabled])" }],
    ready: { selector: ".form-error" },
  },
  pairing: {
    answers: { ...unpaired, social_sign_in: { email: "ada@example.com" } },
    actions: [{ at: ".social-google" }],
    ready: { selector: ".pairing .progress" },
  },
  connected: {
    answers: {
      ...unpaired,
      lid_awake_info: { platform: "linux", hasBattery: true },
      llm_status: { installed: true, serving: false },
      deps_status: [tool("android-sdk", "Android SDK", true), tool("jdk", "Java", false)],
    },
    events: {
      when: { selector: ".welcome h1" },
      send: [
        ["pairing://done", null],
        ["deps://progress", { tool: "node", phase: "download", pct: 20, message: "Downloading", done: false, error: null }],
      ],
    },
    ready: { selector: ".row-switch + .row-switch" },
  },
};
