// The screen cases of the AI view (drawn with the others by screens.chromium.ts).
import { base, ScreenCase } from "./screen_cases";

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
