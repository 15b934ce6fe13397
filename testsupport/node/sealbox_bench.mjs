// The anchor of bench/bench_sealbox.cpp: the same operations with the
// independent implementations, timed here.
//   node sealbox_bench.mjs <input.json>
// input: {"sk": hex private key, "ad": hex, "label": text, "boxes": {"name": hex box}}
// prints {"name": operations per second, ...}.
import { readFileSync } from 'node:fs';
import { createDecipheriv, createHash } from 'node:crypto';
import { inflateRawSync } from 'node:zlib';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { CipherSuite, HkdfSha256 } from '@hpke/core';
import { XWing } from '@hpke/hybridkem-x-wing';
import { Chacha20Poly1305 } from '@hpke/chacha20poly1305';

const un = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const buf = (u) => u.buffer.slice(u.byteOffset, u.byteOffset + u.byteLength);
const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const suite = new CipherSuite({ kem: new XWing(), kdf: new HkdfSha256(), aead: new Chacha20Poly1305() });

async function rate(fn, seconds = 1.5) {
  await fn();
  let n = 0;
  const start = performance.now();
  while (performance.now() - start < seconds * 1000) {
    await fn();
    n++;
  }
  return n / ((performance.now() - start) / 1000);
}

// The box opener as the Open steps describe it.
async function open(sk, ad, box) {
  const pk = new Uint8Array(await suite.kem.serializePublicKey((await suite.kem.generateKeyPairDerand(sk)).publicKey));
  const id = createHash('sha256').update(pk).digest().subarray(0, 8);
  const count = box[4];
  let at = 5;
  let wrap;
  for (let i = 0; i < count; i++) {
    const len = (box[at + 8] << 8) | box[at + 9];
    if (!wrap && Buffer.from(box.subarray(at, at + 8)).equals(id)) wrap = box.subarray(at + 10, at + 10 + len);
    at += 10 + len;
  }
  const info = Buffer.concat([Buffer.from(input.label, 'ascii'), Buffer.from([0]), Buffer.from(ad)]);
  const recipientKey = await suite.kem.deserializePrivateKey(buf(sk));
  const r = await suite.createRecipientContext({ recipientKey, enc: buf(wrap.subarray(0, 1120)), info });
  const key = Buffer.from(new Uint8Array(await r.open(buf(wrap.subarray(1120)))));
  const nonce = box.subarray(at, at + 12);
  const body = box.subarray(at + 12, box.length - 16);
  const d = createDecipheriv('aes-256-gcm', key, nonce);
  d.setAAD(Buffer.from(ad));
  d.setAuthTag(box.subarray(box.length - 16));
  return inflateRawSync(Buffer.concat([d.update(body), d.final()]));
}

const sk = un(input.sk), ad = un(input.ad);
const out = {};
const { publicKey: ek, secretKey: dk } = ml_kem768.keygen();
const { cipherText } = ml_kem768.encapsulate(ek);
out.mlkem_encaps = await rate(() => ml_kem768.encapsulate(ek));
out.mlkem_decaps = await rate(() => ml_kem768.decapsulate(cipherText, dk));
out.keygen = await rate(() => suite.kem.generateKeyPair());
for (const [name, hex] of Object.entries(input.boxes)) {
  const box = un(hex);
  out['open_' + name] = await rate(() => open(sk, ad, box));
}
process.stdout.write(JSON.stringify(out) + '\n');
