// The screen cases of the AI view (drawn with the others by screens.chromium.ts).
import { bridge } from "../src/bridge";
import { base, ScreenCase } from "./screen_cases";
import type { StandInBridge } from "./standin";

const dark = { ...base.app_settings_get, theme: "dark" };
const library = {
  models: [
    {
      name: "qwen3",
      description: "Fast model with tools and thinking.",
      capabilities: ["tools", "thinking"],
      sizes: ["4b", "8b", "14b"],
      pulls: "1.2M",
    },
    { name: "llama3.2", description: "", capabilities: [], sizes: [], pulls: "" },
  ],
  offline: false,
};

/// pi_login_start's answer: the sign-in helper's frames follow it, as they do from the real helper.
function loginFrames(provider: string, frames: Record<string, unknown>[]) {
  return () => {
    setTimeout(() => {
      for (const frame of frames) (bridge() as StandInBridge).emit("pilogin://frame", { provider, frame });
    }, 0);
    return null;
  };
}

/// A GitHub device sign-in that also asks for a code: the panel in its "ready" phase.
function loginReady(theme: string): ScreenCase {
  return {
    answers: {
      ...base,
      app_settings_get: { ...base.app_settings_get, theme },
      pi_login_start: loginFrames("copilot", [
        { t: "device_code", userCode: "WXYZ-1234", verificationUri: "https://github.com/login/device" },
        { t: "auth_prompt", message: "Paste the code from the page", placeholder: "" },
      ]),
    },
    actions: [{ at: ".row[data-kind=provider-copilot] button:not([disabled])" }],
    ready: {
      selector:
        `:root[data-theme=${theme}] .main-view:has(.status-running):has(.row[data-kind=install])` +
        " .login-panel:has(.code-button) .login-prompt input[placeholder]",
    },
  };
}

export const AI_CASES: Record<string, ScreenCase> = {
  "ai-serving": {
    answers: {
      ...base,
      ai_auth_status: {
        ...base.ai_auth_status,
        claude: true,
        codex: true,
        claudeSub: true,
      },
      llm_status: { installed: true, serving: true },
      llm_models: [
        { name: "qwen3:4b", size: 2684354560 },
        { name: "llama3.2:latest", size: 2019393189 },
      ],
      llm_library: library,
    },
    events: {
      when: { selector: ".chip-download" },
      send: [
        ["llm://pull", { name: "qwen3:8b", status: "downloading", pct: 0.42, done: false, error: null }],
        ["llm://pull", { name: "qwen3:14b", status: "", pct: null, done: true, error: "not enough disk space" }],
      ],
    },
    ready: { selector: ":root[data-theme=light] .main-view:has(.status-running) .chip-status", text: "8b · 42%" },
  },
  "ai-installing": {
    answers: base,
    events: {
      when: { selector: ".row[data-kind=install] .button.primary" },
      send: [["llm://progress", { message: "Downloading Ollama", pct: 0.4, done: false, error: null }]],
    },
    ready: {
      selector: ":root[data-theme=light] .main-view:has(.status-running) .row[data-kind=install-progress] .progress",
    },
  },
  "ai-errors-dark": {
    answers: {
      ...base,
      app_settings_get: dark,
      llm_status: { installed: true, serving: false },
      llm_start: { fail: "port 11434 is in use" },
      pi_login_start: { fail: "The sign-in helper is missing." },
    },
    actions: [{ at: ".row[data-kind=provider-claude] button:not([disabled])" }],
    ready: {
      selector:
        ":root[data-theme=dark] .main-view:has(.status-running):has(.row-danger[data-kind=starting])" +
        " .login-status.text-error",
    },
  },
  "ai-login-ready": loginReady("light"),
  "ai-login-ready-dark": loginReady("dark"),
  // A query typed, then away to Tools and back: the AI view is built anew with an empty query.
  "ai-returned": {
    answers: {
      ...base,
      llm_status: { installed: true, serving: true },
      llm_models: [],
      llm_library: (a: Record<string, unknown>) => (a.query ? { models: [], offline: true } : library),
    },
    actions: [
      { at: ".main-view:has(.library-model) input[aria-label='Search models']", type: "zzz" },
      { at: ".segmented[aria-label=Sections] .segment:nth-child(2)" },
      { at: ".main-view:has(section[data-view=tools]) .segmented[aria-label=Sections] .segment:nth-child(1)" },
    ],
    ready: {
      selector:
        ":root[data-theme=light] .main-view:has(.status-running):has(.library-model)" +
        " input[aria-label='Search models']:placeholder-shown",
    },
  },
  "ai-no-match-dark": {
    answers: {
      ...base,
      app_settings_get: dark,
      llm_status: { installed: true, serving: true },
      llm_models: [],
      llm_library: (a: Record<string, unknown>) => (a.query ? { models: [], offline: true } : library),
    },
    actions: [{ at: "input[aria-label='Search models']", type: "zzz" }],
    ready: { selector: ":root[data-theme=dark] .main-view:has(.status-running) .row-muted[data-kind=no-match]" },
  },
};
