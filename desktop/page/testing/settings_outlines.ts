// The outlines that the Settings view's screen cases expect (see screen_outlines.ts).
export const SETTINGS_OUTLINES: Record<string, string> = {};
