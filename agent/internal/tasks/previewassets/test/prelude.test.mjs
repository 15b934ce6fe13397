// The prelude in a laid-out guest folder: the frame shim first, then the
// fakes runtime, then Expo's own winter module handed on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const GUEST = fileURLToPath(new URL('../guest/', import.meta.url));

test('runs the shim, then the runtime, and exports the real winter module', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quenlor-prelude-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const put = (rel, text) => {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), text);
  };
  for (const rel of ['quenlor-frame-shim.js', 'fakes/web/prelude.js']) {
    put(path.join('guest', rel), fs.readFileSync(path.join(GUEST, rel)));
  }
  put('guest/fakes/runtime.js', 'globalThis.__order.push(["runtime", typeof window.__QUENLOR_FRAME__]);');
  put('node_modules/expo/build/winter/index.js', 'globalThis.__order.push(["winter"]); exports.winter = true;');

  const cfg = Buffer.from(JSON.stringify({ v: 1, device: { platform: 'ios' }, id: 'p' })).toString('base64url');
  const posted = [];
  const parent = { postMessage: (m) => posted.push(m) };
  globalThis.__order = [];
  globalThis.window = {
    document: { documentElement: null, head: null },
    location: { search: '?quenlorFrame=' + cfg },
    parent,
    navigator: {},
  };
  try {
    const req = createRequire(path.join(root, 'index.js'));
    const exported = req(path.join(root, 'guest/fakes/web/prelude.js'));
    assert.deepEqual(exported, { winter: true });
    assert.deepEqual(globalThis.__order, [['runtime', 'object'], ['winter']]);
    assert.equal(posted[0].type, 'hello');
  } finally {
    delete globalThis.window;
    delete globalThis.__order;
  }
});
