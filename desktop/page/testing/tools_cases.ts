// The screen cases of the Tools view (drawn with the others by screens.chromium.ts).
import type { ScreenCase } from "./screen_cases";
import { base, tool } from "./screen_cases";

const AI_TAB = ".segmented[aria-label=Sections] .segment:nth-child(1)";
const TOOLS_TAB = ".segmented[aria-label=Sections] .segment:nth-child(2)";
const running = { selector: ".status-word", text: "Running" };

// Getters: screen_cases.ts (where base and tool() live) imports this file, so
// the cases are made only when it spreads them, once base is defined.
export const TOOLS_CASES: Record<string, ScreenCase> = {
  // Linux: one tool downloading, one failed, one missing, two installed; the Android versions opened.
  get tools(): ScreenCase {
    return {
      answers: {
        ...base,
        deps_status: [
          tool("git", "Git", false),
          tool("jdk", "Java", true),
          { ...tool("gradle", "Gradle", false), required: false },
          { ...tool("node", "Node.js", true), detail: "22.11.0" },
          { ...tool("android-sdk", "Android SDK", true), detail: "35" },
        ],
        emu_os_versions: [
          { id: "android-34", label: "Android 14", installed: true },
          { id: "android-35", label: "Android 15", installed: false },
        ],
      },
      events: {
        when: running,
        send: [
          ["deps://progress", { tool: "git", phase: "download", pct: 0.42, message: "Downloading", done: false, error: null }],
          ["deps://progress", { tool: "jdk", phase: "failed", pct: null, message: "", done: true, error: "Couldn’t reach the download host" }],
        ],
      },
      actions: [{ at: TOOLS_TAB }, { at: ".collapsible[data-kind=os-versions] .collapsible-head" }],
      ready: { selector: ".row[data-kind=os-version] .row-label", text: "Android 15" },
    };
  },
  // A Mac: the checks answered, the simulator ready, the Android emulator starting, the installed tools opened.
  get "tools-mac"(): ScreenCase {
    return {
      answers: {
        ...base,
        app_settings_get: { ...base.app_settings_get, theme: "dark" },
        deps_status: [
          { ...tool("xcode", "Xcode", true), detail: "16.1" },
          { ...tool("git", "Git", true), detail: "2.39.5" },
          { ...tool("node", "Node.js", true), detail: "22.11.0" },
          { ...tool("cocoapods", "CocoaPods", true), detail: "1.16.2" },
        ],
        emu_configured: ["ios"],
        ios_setup_checks: [
          { id: "xcode", label: "Xcode", state: "ready", detail: "16.1" },
          {
            id: "license",
            label: "Xcode licence",
            state: "needed",
            detail: "Accept the licence once in Xcode.",
            action: { kind: "open_xcode" },
            actionLabel: "Open Xcode",
          },
          { id: "team", label: "Signing team", state: "unknown", detail: "Checked at the first build." },
          { id: "device", label: "iPhone for testing", state: "optional", detail: "Builds also run in the simulator." },
        ],
        emu_setup: { hold: true },
      },
      actions: [
        { at: TOOLS_TAB },
        { at: ".collapsible[data-kind=installed] .collapsible-head" },
        { at: ".row[data-kind=emulator-android] .button" },
      ],
      ready: { selector: ".row[data-kind=emulator-android] .row-sub", text: "Starting" },
    };
  },
  // Tools, AI, then Tools again: the view starts afresh, so the checks are asked again (the second answer has two
  // rows) and the reopened OS version list is read again (its label counts the requests).
  get "tools-again"(): ScreenCase {
    let checksAsked = 0;
    let listsAsked = 0;
    const check = (id: string) => ({ id, label: id, state: "unknown", detail: `asked ${checksAsked}` });
    return {
      answers: {
        ...base,
        deps_status: [{ ...tool("xcode", "Xcode", true), detail: "16.1" }],
        ios_setup_checks: () => (++checksAsked === 1 ? [check("first")] : [check("first"), check("second")]),
        emu_os_versions: () => [{ id: "ios-18", label: `iOS 18, list read ${++listsAsked}`, installed: true }],
      },
      actions: [
        { at: TOOLS_TAB },
        { at: ".collapsible[data-kind=os-versions] .collapsible-head" },
        { at: ".row[data-kind=os-version]" },
        { at: AI_TAB },
        { at: "[data-view=ai]" },
        { at: TOOLS_TAB },
        { at: ".row[data-kind=check] + .row[data-kind=check]" },
        { at: ".collapsible[data-kind=os-versions] .collapsible-head" },
      ],
      ready: { selector: ".row[data-kind=os-version] .row-label", text: "iOS 18, list read 2" },
    };
  },
  // A Mac before the checks answer, with the iOS versions being looked for.
  get "tools-checking"(): ScreenCase {
    return {
      answers: {
        ...base,
        deps_status: [tool("xcode", "Xcode", true), tool("git", "Git", false), tool("node", "Node.js", false)],
        ios_setup_checks: { hold: true },
        emu_os_versions: { hold: true },
      },
      actions: [{ at: TOOLS_TAB }, { at: ".collapsible[data-kind=os-versions] .collapsible-head" }],
      ready: { selector: ".row-muted", text: "Looking…" },
    };
  },
};
