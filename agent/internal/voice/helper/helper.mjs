// The speech worker: reads one JSON request a line from its standard input,
// runs the requests one at a time in arrival order and answers each with one
// JSON line on its standard output. The models load on first need and stay
// loaded. Audio goes through files in the voice folder, never through the
// lines.
//
//   node helper.mjs <voice-dir>
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';

import { normalize } from './normalize.mjs';
import { G2P } from './g2p.mjs';

const dir = process.argv[2];
if (!dir) {
  process.stderr.write('usage: helper.mjs <voice-dir>\n');
  process.exit(2);
}

// The engine is the voice folder's own package, whatever else node finds.
const sherpa = createRequire(path.join(dir, 'package.json'))('sherpa-onnx-node');

function threadCount(value) {
  if (typeof value !== 'string' || !/^[+-]?\d+$/.test(value)) return 2;
  return Math.min(4, Math.max(1, Number.parseInt(value, 10)));
}
const threads = threadCount(process.env.QUENLOR_VOICE_THREADS);

// Speaker numbers of the United States English voices in the Kokoro voices
// file (the lexicon is United States English).
const SPEAKERS = { af_heart: 3, af_bella: 2, af_nicole: 6, am_michael: 16, am_fenrir: 14, am_puck: 18 };
const SILENCE_SECONDS = 0.12;
// A sentence of nothing but these says nothing.
const MARKS_ONLY = /^[\s.,!?;:\u2014\u2026]*$/u;

let kokoro = null;
let parakeet = null;

function loadSynthesis() {
  if (kokoro) return kokoro;
  const folder = path.join(dir, 'kokoro');
  const file = (name) => path.join(folder, name);
  const model = fs.existsSync(file('model.onnx')) ? file('model.onnx') : file('model.int8.onnx');
  const lexicon = file('lexicon-us-en.txt');
  const tokens = file('tokens.txt');
  const tts = new sherpa.OfflineTts({
    model: {
      kokoro: { model, voices: file('voices.bin'), tokens, lexicon },
      numThreads: threads,
      provider: 'cpu',
    },
    maxNumSentences: 1,
  });
  const allowed = new Set([' ']);
  for (const line of fs.readFileSync(tokens, 'utf8').split('\n')) {
    if (line.trim() === '') continue;
    const symbol = line.replace(/\r$/, '').split(' ')[0];
    if (symbol !== '') allowed.add(symbol);
  }
  kokoro = { tts, g2p: new G2P(fs.readFileSync(lexicon, 'utf8')), allowed };
  return kokoro;
}

function loadRecognition() {
  if (parakeet) return parakeet;
  const file = (name) => path.join(dir, 'parakeet', name);
  parakeet = new sherpa.OfflineRecognizer({
    featConfig: { sampleRate: 16000, featureDim: 80 },
    modelConfig: {
      transducer: {
        encoder: file('encoder.int8.onnx'),
        decoder: file('decoder.int8.onnx'),
        joiner: file('joiner.int8.onnx'),
      },
      tokens: file('tokens.txt'),
      numThreads: threads,
      provider: 'cpu',
      modelType: 'nemo_transducer',
    },
  });
  return parakeet;
}

// A canonical 44-byte header, 16-bit mono PCM, then the samples.
function wavBytes(chunks, sampleRate) {
  const count = chunks.reduce((n, c) => n + c.length, 0);
  const buf = Buffer.alloc(44 + count * 2);
  buf.write('RIFF', 0, 'ascii');
  buf.writeUInt32LE(36 + count * 2, 4);
  buf.write('WAVE', 8, 'ascii');
  buf.write('fmt ', 12, 'ascii');
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(sampleRate, 24);
  buf.writeUInt32LE(sampleRate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36, 'ascii');
  buf.writeUInt32LE(count * 2, 40);
  let at = 44;
  for (const chunk of chunks) {
    for (const x of chunk) {
      const v = Math.max(-1, Math.min(1, x)) * 32767;
      buf.writeInt16LE(Math.sign(v) * Math.round(Math.abs(v)), at);
      at += 2;
    }
  }
  return buf;
}

function phonemesOf(k, sentence) {
  return [...k.g2p.sentence(sentence)].filter((c) => k.allowed.has(c)).join('');
}

function tts(req) {
  if (typeof req.out !== 'string' || req.out === '') throw new Error('no output file');
  const k = loadSynthesis();
  const sid = SPEAKERS[req.voice] ?? SPEAKERS.af_heart;
  const speed = Number(req.speed) || 1;
  let rate = k.tts.sampleRate;
  const chunks = [];
  let sentences = 0;
  for (const sentence of normalize(String(req.text ?? ''))) {
    const ph = phonemesOf(k, sentence);
    if (MARKS_ONLY.test(ph)) continue;
    const codepoints = [...ph].map((c) => c.codePointAt(0));
    const audio = k.tts.generate({
      text: '',
      sid,
      speed,
      generationConfig: new sherpa.GenerationConfig({ sid, speed, phonemeCodepoints: [codepoints] }),
    });
    rate = audio.sampleRate;
    chunks.push(audio.samples, new Float32Array(Math.round(SILENCE_SECONDS * rate)));
    sentences++;
  }
  const count = chunks.reduce((n, c) => n + c.length, 0);
  fs.writeFileSync(String(req.out), wavBytes(chunks, rate));
  return { seconds: count / rate, sampleRate: rate, sentences };
}

function stt(req) {
  if (typeof req.in !== 'string' || req.in === '') throw new Error('no input file');
  const rec = loadRecognition();
  const bytes = fs.readFileSync(String(req.in));
  const samples = new Float32Array(Math.floor(bytes.length / 2));
  for (let i = 0; i < samples.length; i++) samples[i] = bytes.readInt16LE(i * 2) / 32768;
  const sampleRate = Number(req.sampleRate) || 16000;
  const stream = rec.createStream();
  stream.acceptWaveform({ samples, sampleRate });
  rec.decode(stream);
  return { text: String(rec.getResult(stream).text ?? '').trim() };
}

const handlers = {
  tts,
  stt,
  warm(req) {
    if (req.what !== 'stt') loadSynthesis();
    if (req.what !== 'tts') loadRecognition();
    return {};
  },
  ping() {
    return {};
  },
  phonemes(req) {
    const k = loadSynthesis();
    return { sentences: normalize(String(req.text ?? '')).map((s) => k.g2p.sentence(s)) };
  },
};

function answer(req) {
  const started = performance.now();
  try {
    const handler = Object.hasOwn(handlers, req.op) ? handlers[req.op] : null;
    if (!handler) throw new Error(`unknown op ${req.op}`);
    const result = handler(req);
    return { id: req.id, ok: true, ms: Math.round(performance.now() - started), ...result };
  } catch (e) {
    return { id: req.id, ok: false, error: String(e?.message ?? e) };
  }
}

// Requests are queued as they arrive and run strictly one at a time; the
// handlers are synchronous, so the order of the lines is the order of the
// answers.
const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (line) => {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    return;
  }
  if (req === null || typeof req !== 'object' || Array.isArray(req)) return;
  process.stdout.write(JSON.stringify(answer(req)) + '\n');
});
input.on('close', () => {
  // What is written is flushed before node ends on its own.
  process.exitCode = 0;
});

process.stdout.write(JSON.stringify({ ready: true }) + '\n');
