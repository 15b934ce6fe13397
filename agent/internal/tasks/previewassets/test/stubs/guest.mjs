// Loads the guest files freshly for each test, with stub packages in place of the real ones and the page
// globals a test asks for.
import { createRequire } from 'node:module';
import Module from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const guestDir = path.resolve(here, '../../guest');
const require = createRequire(import.meta.url);

let stubs = new Map();
const originalResolve = Module._resolveFilename;
Module._resolveFilename = function (request, parent, ...rest) {
  if (stubs.has(request)) return stubs.get(request).filename;
  return originalResolve.call(this, request, parent, ...rest);
};

const PAGE_GLOBALS = ['__QUENLOR_FAKES__', '__QUENLOR_RUN_APP__', '__QUENLOR_FRAME__', 'document', 'matchMedia'];

// Returns a require for guest paths (relative to the guest folder). `modules` maps package names to their
// stub exports; `globals` are set on globalThis (and removed again by the next call).
export function loadGuest({ modules = {}, globals = {}, userAgent } = {}) {
  for (const key of Object.keys(require.cache)) {
    if (key.startsWith(guestDir + path.sep) || key.startsWith('/quenlor-stub/')) delete require.cache[key];
  }
  for (const name of PAGE_GLOBALS) delete globalThis[name];
  stubs = new Map();
  for (const [name, exports] of Object.entries(modules)) {
    const filename = '/quenlor-stub/' + name + '.js';
    const m = new Module(filename);
    m.filename = filename;
    m.loaded = true;
    m.exports = exports;
    require.cache[filename] = m;
    stubs.set(name, { filename });
  }
  for (const [name, value] of Object.entries(globals)) globalThis[name] = value;
  // A null user agent leaves the page without a navigator.
  Object.defineProperty(globalThis, 'navigator', {
    value: userAgent === null ? undefined : { userAgent: userAgent ?? 'Mozilla/5.0 (X11; Linux x86_64) Chrome/120' },
    configurable: true, writable: true,
  });
  return (rel) => require(path.join(guestDir, rel));
}

// A frame configuration as the frame shim publishes it.
export function frame(platform, extra = {}) {
  return { version: '2', platform, scheme: 'light', config: { v: 1, device: { platform }, ...extra } };
}

// A scripted sheet for the fakes: answers each prompt with the next of `answers` and records the prompts.
export function scriptedSheet(answers) {
  const shown = [];
  const queue = [...answers];
  const sheet = (title, message, buttons) => {
    shown.push({ title, message, buttons: buttons.map((b) => (typeof b === 'string' ? b : b.text)),
                 cancel: buttons.findIndex((b) => b && b.style === 'cancel') });
    if (queue.length === 0) throw new Error('unexpected prompt: ' + title);
    return Promise.resolve(queue.shift());
  };
  return { sheet, shown };
}

export function decodeJwt(token) {
  const parts = token.split('.');
  if (parts.length !== 3) throw new Error('not a JWT: ' + token);
  const part = (s) => {
    if (/[=+/]/.test(s)) throw new Error('not base64url without padding: ' + s);
    return JSON.parse(Buffer.from(s, 'base64url').toString('utf8'));
  };
  return { header: part(parts[0]), claims: part(parts[1]), signature: parts[2] };
}
