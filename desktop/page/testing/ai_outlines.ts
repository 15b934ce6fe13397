// The outlines that the Ai view's screen cases expect (see screen_outlines.ts).
export const AI_OUTLINES: Record<string, string> = {};
