// Placeholder until the normaliser lands: one sentence of the words.
export function normalize(text, maxWords = 40) {
  const words = String(text).split(/\s+/).filter(Boolean).map((w) => ({ t: 'w', v: w }));
  return words.length ? [words.slice(0, maxWords)] : [];
}
