// Placeholder until the pronunciation table lands.
export const TECH_WORDS = {};
