// The screen cases of the Tools view (drawn with the others by screens.chromium.ts).
import type { ScreenCase } from "./screen_cases";

export const TOOLS_CASES: Record<string, ScreenCase> = {};
