// Times the speech worker's pronouncer for bench_voice_g2p: reads the
// lexicon and the word list (one word a line), pronounces the words in
// sentences of ten once to warm the JIT, then times one more pass with a
// fresh pronouncer (so an empty cache) and prints
// {"words": N, "ns": elapsed, "chars": phoneme characters made}.
//
// node voice_g2p_driver.mjs <helper folder> <lexicon file> <word list>
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const [helperDir, lexiconPath, wordsPath] = process.argv.slice(2);
const { G2P } = await import(pathToFileURL(`${helperDir}/g2p.mjs`).href);

// The lexicon is read once, as the worker does when it loads the voice; each
// pass gets a new pronouncer over the same word map.
const lexicon = new G2P(readFileSync(lexiconPath, 'utf8')).lexicon;
const words = readFileSync(wordsPath, 'utf8').split('\n').filter(Boolean);
const sentences = [];
for (let i = 0; i < words.length; i += 10) {
  sentences.push(words.slice(i, i + 10).map((v) => ({ t: 'w', v })));
}

function pass() {
  const g = new G2P(lexicon);
  let chars = 0;
  for (const s of sentences) chars += g.sentence(s).length;
  return chars;
}

pass();
const start = process.hrtime.bigint();
const chars = pass();
const ns = Number(process.hrtime.bigint() - start);
console.log(JSON.stringify({ words: words.length, ns, chars }));
