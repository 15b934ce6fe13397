// The speech worker (helper.mjs) run by node as the agent runs it, in a
// voice folder whose engine is the test stand-in (testdata/sherpa-onnx-node):
// the ready line, tts into a WAV file, stt of raw audio, the request queue
// and the command line.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { normalize } from '../normalize.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const helper = path.join(here, '..', 'helper.mjs');
const standIn = path.join(here, '..', '..', 'testdata', 'sherpa-onnx-node');

const RATE = 24000;
const SILENCE = Math.round(0.12 * RATE);
// Phoneme symbols the small voice knows; "ʔ" is left out on purpose.
const SYMBOLS = [...'abcdefghijklmnopqrstuvwxyzAIOWYəɜɹɪʊæɑɔʃʒθðŋˈˌ.,!?;:—…'];

function voiceFolder() {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'voice-'));
  fs.writeFileSync(path.join(dir, 'package.json'), '{"name":"quenlor-voice","private":true}\n');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(standIn, path.join(dir, 'node_modules', 'sherpa-onnx-node'));
  const kokoro = path.join(dir, 'kokoro');
  fs.mkdirSync(kokoro);
  for (const f of ['model.onnx', 'voices.bin', 'LICENSE']) fs.writeFileSync(path.join(kokoro, f), 'x');
  const tokens = [' 0', ...SYMBOLS.map((s, i) => `${s} ${i + 1}`)];
  fs.writeFileSync(path.join(kokoro, 'tokens.txt'), tokens.join('\n') + '\n');
  fs.writeFileSync(path.join(kokoro, 'lexicon-us-en.txt'), 'hello h ə l ˈO\nworld w ˈɜ ɹ l d\nuh ʔ ə\n');
  const parakeet = path.join(dir, 'parakeet');
  fs.mkdirSync(parakeet);
  for (const f of ['encoder.int8.onnx', 'decoder.int8.onnx', 'joiner.int8.onnx', 'tokens.txt']) {
    fs.writeFileSync(path.join(parakeet, f), 'x');
  }
  return dir;
}

// Workers a failed test left running go at the end of the file.
const running = new Set();
after(() => {
  for (const proc of running) proc.kill('SIGKILL');
});

// A running worker: send() writes a request line, next() gives the next
// answer line decoded, calls() the stand-in engine's calls so far.
function start(env = {}) {
  const dir = voiceFolder();
  const log = path.join(dir, 'engine.log');
  const proc = spawn(process.execPath, [helper, dir], {
    cwd: dir,
    env: { ...process.env, SHERPA_STANDIN_LOG: log, ...env },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const queue = [];
  const waiting = [];
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    const j = JSON.parse(line);
    if (waiting.length) waiting.shift()(j);
    else queue.push(j);
  });
  running.add(proc);
  const exited = new Promise((resolve) =>
    proc.on('exit', (code) => {
      running.delete(proc);
      resolve(code);
    }),
  );
  return {
    dir,
    exited,
    send: (obj) => proc.stdin.write((typeof obj === 'string' ? obj : JSON.stringify(obj)) + '\n'),
    next: () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r))),
    calls: (name) =>
      fs.existsSync(log)
        ? fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((c) => c.call === name)
        : [],
    end: async () => {
      proc.stdin.end();
      const code = await exited;
      fs.rmSync(dir, { recursive: true, force: true });
      return code;
    },
  };
}

async function ready(env) {
  const w = start(env);
  assert.deepEqual(await w.next(), { ready: true });
  return w;
}

function readWav(file) {
  const b = fs.readFileSync(file);
  return {
    header: {
      riff: b.toString('ascii', 0, 4),
      riffSize: b.readUInt32LE(4),
      wave: b.toString('ascii', 8, 12),
      fmt: b.toString('ascii', 12, 16),
      fmtSize: b.readUInt32LE(16),
      format: b.readUInt16LE(20),
      channels: b.readUInt16LE(22),
      rate: b.readUInt32LE(24),
      byteRate: b.readUInt32LE(28),
      align: b.readUInt16LE(32),
      bits: b.readUInt16LE(34),
      data: b.toString('ascii', 36, 40),
      dataSize: b.readUInt32LE(40),
    },
    samples: Array.from({ length: (b.length - 44) / 2 }, (_, i) => b.readInt16LE(44 + i * 2)),
  };
}

function canonical(count) {
  return {
    riff: 'RIFF', riffSize: 36 + count * 2, wave: 'WAVE', fmt: 'fmt ', fmtSize: 16, format: 1, channels: 1,
    rate: RATE, byteRate: RATE * 2, align: 2, bits: 16, data: 'data', dataSize: count * 2,
  };
}

test('tts writes a canonical WAV of the engine samples, each sentence followed by silence', async () => {
  const w = await ready();
  const out = path.join(w.dir, 'out-1.wav');
  w.send({ id: 1, op: 'tts', text: 'Hello world. Hello!', out, voice: 'af_bella', speed: 1.25 });
  const a = await w.next();
  const gens = w.calls('generate');
  assert.equal(a.id, 1);
  assert.equal(a.ok, true, a.error);
  assert.equal(a.sentences, gens.length);
  assert.ok(gens.length >= 1);
  const { header, samples } = readWav(out);
  const sentenceLengths = gens.map((g) => [...g.phonemes].length * (RATE / 100));
  const count = sentenceLengths.reduce((n, s) => n + s + SILENCE, 0);
  assert.deepEqual(header, canonical(count));
  assert.equal(samples.length, count);
  assert.equal(a.sampleRate, RATE);
  assert.equal(a.seconds, count / RATE);
  assert.equal(typeof a.ms, 'number');
  // Bella is speaker 2: the stand-in's tone of 240 Hz, scaled and rounded.
  const tone = (i) => Math.round(0.5 * Math.sin((2 * Math.PI * 240 * i) / RATE) * 32767);
  assert.deepEqual(samples.slice(0, 5), [0, 1, 2, 3, 4].map(tone));
  assert.deepEqual(samples.slice(sentenceLengths[0], sentenceLengths[0] + SILENCE), new Array(SILENCE).fill(0));
  for (const g of gens) {
    assert.equal(g.sid, 2);
    assert.equal(g.speed, 1.25);
    assert.equal(g.text, '');
    for (const c of g.phonemes) assert.ok(c === ' ' || SYMBOLS.includes(c), `symbol ${c} is not the voice's`);
  }
  const [tts] = w.calls('OfflineTts');
  assert.equal(tts.config.maxNumSentences, 1);
  assert.equal(tts.config.model.provider, 'cpu');
  assert.equal(tts.config.model.kokoro.model, path.join(w.dir, 'kokoro', 'model.onnx'));
  assert.equal(tts.config.model.kokoro.lexicon, path.join(w.dir, 'kokoro', 'lexicon-us-en.txt'));
  assert.equal(await w.end(), 0);
});

test('a text of only a fenced code block gives a header and no samples', async () => {
  const w = await ready();
  const out = path.join(w.dir, 'out-2.wav');
  w.send({ id: 7, op: 'tts', text: '```js\nconst x = 1;\n```', out, voice: 'af_heart', speed: 1 });
  const a = await w.next();
  assert.equal(a.ok, true, a.error);
  assert.equal(a.sentences, 0);
  assert.equal(a.seconds, 0);
  assert.deepEqual(readWav(out), { header: canonical(0), samples: [] });
  assert.equal(w.calls('generate').length, 0);
  await w.end();
});

test('voices map to their speakers; an unknown one speaks as af_heart; speed 0 counts as 1', async () => {
  const w = await ready();
  const cases = [['af_heart', 3], ['am_puck', 18], ['am_michael', 16], ['xx_nobody', 3], [undefined, 3]];
  let id = 0;
  for (const [voice, sid] of cases) {
    w.send({ id: ++id, op: 'tts', text: 'hello', out: path.join(w.dir, `out-v${id}.wav`), voice, speed: 0 });
    const a = await w.next();
    assert.equal(a.ok, true, a.error);
    const g = w.calls('generate').at(-1);
    assert.equal(g.sid, sid, String(voice));
    assert.equal(g.speed, 1);
  }
  await w.end();
});

test('stt decodes 16-bit samples at the given rate, an odd last byte ignored', async () => {
  const w = await ready();
  const pcm = Buffer.alloc(7);
  [1000, -2000, 32767].forEach((v, i) => pcm.writeInt16LE(v, i * 2));
  pcm[6] = 0x7f;
  const input = path.join(w.dir, 'in-1.pcm');
  fs.writeFileSync(input, pcm);
  w.send({ id: 1, op: 'stt', in: input, sampleRate: 8000 });
  let a = await w.next();
  assert.equal(a.ok, true, a.error);
  assert.equal(a.text, 'heard 3 samples at 8000 Hz, sum 31767');
  w.send({ id: 2, op: 'stt', in: input });
  a = await w.next();
  assert.equal(a.text, 'heard 3 samples at 16000 Hz, sum 31767');
  const [rec] = w.calls('OfflineRecognizer');
  assert.deepEqual(rec.config.featConfig, { sampleRate: 16000, featureDim: 80 });
  assert.equal(rec.config.modelConfig.modelType, 'nemo_transducer');
  assert.equal(rec.config.modelConfig.transducer.joiner, path.join(w.dir, 'parakeet', 'joiner.int8.onnx'));
  assert.equal(w.calls('OfflineRecognizer').length, 1, 'loaded once');
  await w.end();
});

test('requests are answered one at a time in order; bad lines and ops', async () => {
  const w = await ready();
  w.send({ id: 1, op: 'warm', what: 'tts' });
  w.send('{not json');
  w.send({ id: 2, op: 'dance' });
  w.send({ id: 3, op: 'ping' });
  w.send({ id: 4, op: 'stt', in: path.join(w.dir, 'missing.pcm') });
  w.send({ id: 5, op: 'phonemes', text: 'Hello. World!' });
  const answers = [];
  for (let i = 0; i < 5; i++) answers.push(await w.next());
  assert.deepEqual(answers.map((a) => a.id), [1, 2, 3, 4, 5]);
  assert.equal(answers[0].ok, true);
  assert.equal(w.calls('OfflineTts').length, 1, 'warm tts loads synthesis');
  assert.equal(w.calls('OfflineRecognizer').length, 1, 'the failed stt loaded recognition first');
  assert.deepEqual(answers[1], { id: 2, ok: false, error: 'unknown op dance' });
  assert.equal(answers[2].ok, true);
  assert.equal(answers[3].ok, false);
  assert.equal(answers[4].ok, true);
  assert.equal(answers[4].sentences.length, normalize('Hello. World!').length);
  assert.ok(answers[4].sentences.length >= 1);
  // The input's end lets the queued work finish, then the worker exits.
  w.send({ id: 6, op: 'ping' });
  const code = w.end();
  assert.equal((await w.next()).id, 6);
  assert.equal(await code, 0);
});

test('the thread count comes from QUENLOR_VOICE_THREADS, 2 unless a number, kept in 1 to 4', async () => {
  for (const [value, want] of [['3', 3], ['9', 4], ['0', 1], ['x', 2], [undefined, 2]]) {
    const env = value === undefined ? {} : { QUENLOR_VOICE_THREADS: value };
    const w = await ready(env);
    w.send({ id: 1, op: 'warm' });
    assert.equal((await w.next()).ok, true);
    assert.equal(w.calls('OfflineTts')[0].config.model.numThreads, want, String(value));
    assert.equal(w.calls('OfflineRecognizer')[0].config.modelConfig.numThreads, want, String(value));
    await w.end();
  }
});

test('without a voice folder the worker prints its usage and exits with 2', async () => {
  const proc = spawn(process.execPath, [helper], { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  const code = await new Promise((resolve) => proc.on('exit', resolve));
  assert.equal(code, 2);
  assert.equal(err, 'usage: helper.mjs <voice-dir>\n');
});
