// The outlines that the Tools view's screen cases expect (see screen_outlines.ts).
export const TOOLS_OUTLINES: Record<string, string> = {};
