// The screen cases of the Ai view (drawn with the others by screens.chromium.ts).
import type { ScreenCase } from "./screen_cases";

export const AI_CASES: Record<string, ScreenCase> = {};
