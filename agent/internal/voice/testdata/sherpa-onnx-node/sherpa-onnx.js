// Test stand-in of the speech engine package with the part of its API that
// the speech worker uses. Synthesis gives 10 ms of a sine per phoneme code
// point at 24000 Hz, the pitch telling the speaker (200 Hz + 20 Hz per
// speaker number); recognition says what it was given ("heard N samples at
// R Hz, sum S", S the sum of the samples as 16-bit values).
//
// With SHERPA_STANDIN_LOG set, every call is appended to that file as one
// JSON line. With SHERPA_STANDIN_CRASH set to a file that exists, the next
// generate or decode removes the file and kills the process.
'use strict';
const fs = require('node:fs');

const RATE = 24000;
const PER_CODEPOINT = RATE / 100;

function note(entry) {
  const file = process.env.SHERPA_STANDIN_LOG;
  if (file) fs.appendFileSync(file, JSON.stringify(entry) + '\n');
}

function maybeCrash() {
  const file = process.env.SHERPA_STANDIN_CRASH;
  if (file && fs.existsSync(file)) {
    fs.unlinkSync(file);
    process.kill(process.pid, 'SIGKILL');
  }
}

function requireFile(p, what) {
  if (!fs.existsSync(p)) throw new Error(`${what} ${p} does not exist`);
}

class GenerationConfig {
  constructor(opts = {}) {
    Object.assign(this, opts);
  }
}

class OfflineTts {
  constructor(config) {
    const k = config.model.kokoro;
    for (const key of ['model', 'voices', 'tokens']) requireFile(k[key], key);
    this.config = config;
    this.numSpeakers = 53;
    this.sampleRate = RATE;
    note({ call: 'OfflineTts', config });
  }

  generate(obj) {
    maybeCrash();
    const gc = obj.generationConfig;
    if (!(gc instanceof GenerationConfig)) throw new TypeError('generationConfig expected');
    const sentences = gc.phonemeCodepoints;
    if (!Array.isArray(sentences) || sentences.length !== 1) throw new Error('one sentence of code points expected');
    const codepoints = sentences[0];
    const freq = 200 + 20 * gc.sid;
    const samples = new Float32Array(codepoints.length * PER_CODEPOINT);
    for (let i = 0; i < samples.length; i++) samples[i] = 0.5 * Math.sin((2 * Math.PI * freq * i) / RATE);
    note({ call: 'generate', sid: gc.sid, speed: gc.speed, text: obj.text, phonemes: String.fromCodePoint(...codepoints) });
    return { samples, sampleRate: RATE };
  }
}

class OfflineStream {
  constructor() {
    this.samples = new Float32Array(0);
    this.sampleRate = 0;
  }

  acceptWaveform({ samples, sampleRate }) {
    if (!(samples instanceof Float32Array)) throw new TypeError('samples must be a Float32Array');
    this.samples = samples;
    this.sampleRate = sampleRate;
  }
}

class OfflineRecognizer {
  constructor(config) {
    const t = config.modelConfig.transducer;
    for (const key of ['encoder', 'decoder', 'joiner']) requireFile(t[key], key);
    requireFile(config.modelConfig.tokens, 'tokens');
    this.config = config;
    note({ call: 'OfflineRecognizer', config });
  }

  createStream() {
    return new OfflineStream();
  }

  decode(stream) {
    maybeCrash();
    let sum = 0;
    for (const x of stream.samples) sum += Math.round(x * 32768);
    stream.text = ` heard ${stream.samples.length} samples at ${stream.sampleRate} Hz, sum ${sum} `;
    note({ call: 'decode', samples: stream.samples.length, sampleRate: stream.sampleRate });
  }

  getResult(stream) {
    return { text: stream.text ?? '' };
  }
}

module.exports = { OfflineTts, GenerationConfig, OfflineRecognizer };
