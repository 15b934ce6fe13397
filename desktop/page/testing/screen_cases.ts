// The fixed states that the screen tests draw.
export interface ScreenCase {
  answers: Record<string, unknown>;
  events?: [string, unknown][];
  /// Clicks (or, with type, text typed into a field), in order.
  actions?: { at: string; type?: string }[];
  menuFails?: boolean;
}

const base = {
  agent_status: { status: "running", login_code: null, paired: true },
  deps_status: [],
  emu_configured: [],
  llm_status: { installed: false, serving: false },
  account_get: null,
  update_ready: null,
  hosting_pending: [],
  app_settings_get: { theme: "light", setupComplete: false, keepAwake: "working", awakeLidClosed: false },
  full_disk_access: true,
  lid_awake_info: { platform: "linux", hasBattery: false },
};
const unpaired = { ...base, agent_status: { status: "stopped", login_code: null, paired: false } };
const tool = (id: string, label: string, installed: boolean) => ({ id, label, installed, required: true, detail: "" });

export const CASES: Record<string, ScreenCase> = {
  shell: {
    answers: {
      ...base,
      account_get: { email: "ada@example.com", needsSignIn: false },
      deps_status: [tool("git", "Git", false), tool("node", "Node.js", true)],
    },
  },
  stopped: { answers: { ...base, agent_status: { status: "error", login_code: null, paired: true } } },
  "unknown-status": {
    answers: { ...base, agent_status: { status: "sleeping", login_code: null, paired: true } },
    menuFails: true,
    actions: [{ at: "button.more" }],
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
  },
  welcome: { answers: unpaired },
  "welcome-code": {
    answers: { ...unpaired, start_email_login: null },
    actions: [{ at: "#sign-in-email", type: " ada@example.com " }, { at: "button[type=submit]" }],
  },
  "welcome-error": {
    answers: unpaired,
    actions: [{ at: "#sign-in-email", type: "ada@example.com" }, { at: "button[type=submit]" }],
  },
  pairing: { answers: { ...unpaired, social_sign_in: { email: "ada@example.com" } }, actions: [{ at: ".social-google" }] },
  connected: {
    answers: {
      ...unpaired,
      lid_awake_info: { platform: "linux", hasBattery: true },
      llm_status: { installed: true, serving: false },
      deps_status: [tool("android-sdk", "Android SDK", true), tool("jdk", "Java", false)],
    },
    events: [
      ["pairing://done", null],
      ["deps://progress", { tool: "node", phase: "download", pct: 20, message: "Downloading", done: false, error: null }],
    ],
  },
};
