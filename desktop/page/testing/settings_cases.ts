// The screen cases of the Settings view (drawn with the others by screens.chromium.ts).
import { base, ScreenCase } from "./screen_cases";

const TAB = ".segmented[role=tablist] .segment:nth-child(3)";

// screen_cases.ts imports this file before its own `base` exists: the cases are
// worked out when screen_cases.ts spreads them, by then it does.
function cases(): Record<string, ScreenCase> {
const settings = {
  ...base,
  settings_agent_get: { filesRoot: "/home/ada/code", paired: true },
  launch_at_login_get: true,
  emulator_declutter_get: true,
  hosting_approvals_get: { linked: true, autoApprove: true, error: null },
  account_get: { email: "ada@example.com", needsSignIn: false },
  lid_awake_info: { platform: "linux", hasBattery: true },
};

return {
  "settings-loading": {
    answers: { ...base, settings_agent_get: { hold: true } },
    actions: [{ at: TAB }],
    ready: { selector: ".view-settings .row-label", text: "Loading…" },
  },
  "settings-signed-in": {
    answers: settings,
    actions: [{ at: TAB }],
    ready: { selector: ".view-settings .dropdown[aria-label='Approve changes']" },
  },
  "settings-signed-out-dark": {
    answers: {
      ...settings,
      app_settings_get: { ...base.app_settings_get, theme: "dark", keepAwake: "off" },
      account_get: null,
      settings_agent_get: { filesRoot: "", paired: false },
      social_sign_in: { hold: true },
    },
    actions: [{ at: TAB }, { at: ".view-settings .social-google" }],
    ready: { selector: ":root[data-theme=dark] .view-settings .social-google", text: "Continue in your browser…" },
  },
  "settings-approvals-form": {
    answers: {
      ...settings,
      hosting_approvals_get: { linked: false, autoApprove: false, error: null },
      start_email_login: { fail: "That address looks wrong." },
    },
    bridge: { messageAnswer: true },
    actions: [
      { at: TAB },
      { at: ".view-settings .dropdown[aria-label='Approve changes']", type: "auto" },
      { at: ".settings-form input[type=email]", type: "ada@example" },
      { at: ".settings-form button[type=submit]:not([disabled])" },
    ],
    ready: { selector: ".settings-form .form-error", text: "That address looks wrong." },
  },
  "settings-approvals-code-dark": {
    answers: {
      ...settings,
      app_settings_get: { ...base.app_settings_get, theme: "dark" },
      hosting_approvals_get: { linked: false, autoApprove: false, error: null },
      start_email_login: null,
    },
    bridge: { messageAnswer: true },
    actions: [
      { at: TAB },
      { at: ".view-settings .dropdown[aria-label='Approve changes']", type: "auto" },
      { at: ".settings-form input[type=email]", type: " ada@example.com " },
      { at: ".settings-form button[type=submit]:not([disabled])" },
    ],
    ready: { selector: ".settings-form input[placeholder='123456']" },
  },
};
}

const NAMES = [
  "settings-loading",
  "settings-signed-in",
  "settings-signed-out-dark",
  "settings-approvals-form",
  "settings-approvals-code-dark",
];

export const SETTINGS_CASES: Record<string, ScreenCase> = {};
for (const name of NAMES) Object.defineProperty(SETTINGS_CASES, name, { enumerable: true, get: () => cases()[name] });
