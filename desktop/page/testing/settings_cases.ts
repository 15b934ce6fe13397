// The screen cases of the Settings view (drawn with the others by screens.chromium.ts).
import type { ScreenCase } from "./screen_cases";

export const SETTINGS_CASES: Record<string, ScreenCase> = {};
