// The independent side of the sealed-box interoperability tests.
//   node sealbox_interop.mjs <command> <input.json>
// reads its inputs (byte strings in hex) from the JSON file and prints one
// JSON object with its results (hex) on stdout. Libraries: @noble/post-quantum
// for ML-KEM-768, @hpke/core with @hpke/hybridkem-x-wing and
// @hpke/chacha20poly1305 for X-Wing HPKE, hpke-js for DHKEM(X25519), and
// node's own crypto and zlib for the box's AES-256-GCM and raw DEFLATE.
import { readFileSync } from 'node:fs';
import { createCipheriv, createHash, randomBytes } from 'node:crypto';
import { deflateRawSync } from 'node:zlib';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { CipherSuite as CoreSuite, HkdfSha256 } from '@hpke/core';
import { XWing } from '@hpke/hybridkem-x-wing';
import { Chacha20Poly1305 } from '@hpke/chacha20poly1305';
import { CipherSuite, KemId, KdfId, AeadId } from 'hpke-js';

const hex = (b) => Buffer.from(b instanceof ArrayBuffer ? new Uint8Array(b) : b).toString('hex');
const un = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const buf = (u) => u.buffer.slice(u.byteOffset, u.byteOffset + u.byteLength);

const xwingSuite = () => new CoreSuite({ kem: new XWing(), kdf: new HkdfSha256(), aead: new Chacha20Poly1305() });

async function xwingSeal(suite, pk, info, pt, ekm) {
  const recipientPublicKey = await suite.kem.deserializePublicKey(buf(pk));
  const params = { recipientPublicKey, info: buf(info) };
  if (ekm) params.ekm = buf(ekm);
  const sender = await suite.createSenderContext(params);
  const ct = new Uint8Array(await sender.seal(buf(pt)));
  return Buffer.concat([Buffer.from(new Uint8Array(sender.enc)), Buffer.from(ct)]);
}

const commands = {
  // ML-KEM-768 with @noble/post-quantum.
  'mlkem-keygen': () => {
    const { publicKey, secretKey } = ml_kem768.keygen();
    return { ek: hex(publicKey), dk: hex(secretKey) };
  },
  'mlkem-encaps': ({ ek }) => {
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(un(ek));
    return { ct: hex(cipherText), key: hex(sharedSecret) };
  },
  'mlkem-decaps': ({ dk, ct }) => ({ key: hex(ml_kem768.decapsulate(un(ct), un(dk))) }),

  // X-Wing keys and HPKE wraps with @hpke.
  'xwing-keygen': async () => {
    const suite = xwingSuite();
    const kp = await suite.kem.generateKeyPair();
    return {
      sk: hex(await suite.kem.serializePrivateKey(kp.privateKey)),
      pk: hex(await suite.kem.serializePublicKey(kp.publicKey)),
    };
  },
  'xwing-public': async ({ sk }) => {
    const suite = xwingSuite();
    const kp = await suite.kem.generateKeyPairDerand(un(sk));
    return { pk: hex(await suite.kem.serializePublicKey(kp.publicKey)) };
  },
  'hpke-seal': async ({ pk, info, pt, ekm }) => ({
    wrap: hex(await xwingSeal(xwingSuite(), un(pk), un(info), un(pt), ekm ? un(ekm) : undefined)),
  }),
  'hpke-open': async ({ sk, info, wrap }) => {
    const suite = xwingSuite();
    const w = un(wrap);
    const recipientKey = await suite.kem.deserializePrivateKey(buf(un(sk)));
    const enc = w.subarray(0, suite.kem.encSize);
    const recipient = await suite.createRecipientContext({ recipientKey, enc: buf(enc), info: buf(un(info)) });
    return { pt: hex(await recipient.open(buf(w.subarray(suite.kem.encSize)))) };
  },

  // A whole "QNS1" box, sealed the way the maker's service seals it.
  'box-seal': async ({ pks, label, ad, content }) => {
    const suite = xwingSuite();
    const info = Buffer.concat([Buffer.from(label, 'ascii'), Buffer.from([0]), Buffer.from(un(ad))]);
    const contentKey = randomBytes(32);
    const parts = [Buffer.from('QNS1', 'ascii'), Buffer.from([pks.length])];
    for (const pk of pks) {
      const wrap = await xwingSeal(suite, un(pk), info, contentKey);
      const len = Buffer.alloc(2);
      len.writeUInt16BE(wrap.length);
      parts.push(createHash('sha256').update(un(pk)).digest().subarray(0, 8), len, wrap);
    }
    const nonce = randomBytes(12);
    const cipher = createCipheriv('aes-256-gcm', contentKey, nonce);
    cipher.setAAD(Buffer.from(un(ad)));
    const body = Buffer.concat([cipher.update(deflateRawSync(Buffer.from(un(content)))), cipher.final()]);
    parts.push(nonce, body, cipher.getAuthTag());
    return { box: hex(Buffer.concat(parts)) };
  },

  // RFC 9180 A.2.1 (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305,
  // base mode): recomputes the carried values with hpke-js.
  'rfc9180-a21': async (v) => {
    const suite = new CipherSuite({
      kem: KemId.DhkemX25519HkdfSha256,
      kdf: KdfId.HkdfSha256,
      aead: AeadId.Chacha20Poly1305,
    });
    const kpE = await suite.kem.deriveKeyPair(buf(un(v.ikmE)));
    const pkR = await suite.kem.deserializePublicKey(buf(un(v.pkRm)));
    const sender = await suite.createSenderContext({ recipientPublicKey: pkR, info: buf(un(v.info)), ekm: kpE });
    const ct = await sender.seal(buf(un(v.pt)), buf(un(v.aad)));
    const skR = await suite.kem.deserializePrivateKey(buf(un(v.skRm)));
    const recipient = await suite.createRecipientContext({ recipientKey: skR, enc: sender.enc, info: buf(un(v.info)) });
    const pt = await recipient.open(ct, buf(un(v.aad)));
    const exports = [];
    for (const e of v.exports ?? []) exports.push(hex(await recipient.export(buf(un(e.context)), e.length)));
    return {
      exports,
      pkEm: hex(await suite.kem.serializePublicKey(kpE.publicKey)),
      skEm: hex(await suite.kem.serializePrivateKey(kpE.privateKey)),
      enc: hex(sender.enc),
      ct: hex(ct),
      pt: hex(pt),
    };
  },
};

const [command, inputPath] = process.argv.slice(2);
const run = commands[command];
if (!run) {
  process.stderr.write(`unknown command ${command}\n`);
  process.exit(2);
}
const input = inputPath ? JSON.parse(readFileSync(inputPath, 'utf8')) : {};
process.stdout.write(JSON.stringify(await run(input)) + '\n');
