// The in-frame "(preview)" alert, driven through the DOM it draws.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadGuest, frame } from './stubs/guest.mjs';
import { Document } from './stubs/dom.mjs';

const CANCEL = { text: 'Cancel', style: 'cancel' };

function setup(os, { scheme = 'light', body = true } = {}) {
  const document = new Document({ body });
  const f = frame(os);
  f.scheme = scheme;
  const load = loadGuest({ globals: { __QUENLOR_FRAME__: f, document } });
  const { createSheet } = load('fakes/sheet.js');
  return { document, sheet: createSheet({ os }), load };
}

function hostOf(document) {
  return document.body.childNodes.find((n) => n.tagName === 'QUENLOR-PREVIEW-SHEET') || null;
}

async function waitForHost(document) {
  const deadline = Date.now() + 30000;
  while (!hostOf(document)) {
    if (Date.now() > deadline) throw new Error('no sheet drawn');
    await new Promise((r) => setImmediate(r));
  }
  return hostOf(document);
}

// The buttons as drawn, in screen order: [text, index, bold].
function drawn(document) {
  const host = hostOf(document);
  assert.ok(host, 'a sheet is shown');
  assert.ok(host.shadowRoot, 'drawn in a shadow root');
  assert.equal(host.shadowRoot.mode, 'open');
  const buttons = [...host.shadowRoot.walk()].filter((n) => n.tagName === 'BUTTON');
  return buttons.map((b) => [b.textContent, Number(b.getAttribute('data-index')), b.classList.includes('cancel')]);
}

function press(document, text) {
  const host = hostOf(document);
  const b = [...host.shadowRoot.walk()].find((n) => n.tagName === 'BUTTON' && n.textContent === text);
  assert.ok(b, 'button ' + text);
  b.click();
}

function assertClosed(document) {
  assert.equal(hostOf(document), null, 'the sheet is removed');
  assert.equal(document.listenerCount('keydown'), 0, 'the key listener is removed');
}

test('the sheet sits on top of the page with the title and message', async () => {
  const { document, sheet } = setup('ios', { scheme: 'dark' });
  const answer = sheet('Buy Coins (preview)', 'line one\n\nline two', [CANCEL, 'Buy']);
  const host = await waitForHost(document);
  assert.match(host.getAttribute('style'), /position:\s*fixed/);
  assert.match(host.getAttribute('style'), /z-index:\s*2147483647/);
  const text = host.shadowRoot.textContent;
  assert.ok(text.includes('Buy Coins (preview)'));
  assert.ok(text.includes('line one\n\nline two'));
  const dialog = [...host.shadowRoot.walk()].find((n) => n.getAttribute('role') === 'alertdialog');
  assert.equal(dialog.getAttribute('data-scheme'), 'dark');
  assert.equal(dialog.getAttribute('data-platform'), 'ios');
  press(document, 'Buy');
  assert.equal(await answer, 1);
  assertClosed(document);
});

test('iOS layout: two side by side with cancel left, three or more stacked with cancel last, cancel bold', async () => {
  const cases = [
    [[{ text: 'Continue' }, CANCEL], [['Cancel', 1, true], ['Continue', 0, false]], 'side'],
    [[CANCEL, { text: 'Continue' }], [['Cancel', 0, true], ['Continue', 1, false]], 'side'],
    [[CANCEL, { text: 'Fail' }, { text: 'Buy' }], [['Fail', 1, false], ['Buy', 2, false], ['Cancel', 0, true]], 'stack'],
    [['A', 'B', 'C', 'D'], [['A', 0, false], ['B', 1, false], ['C', 2, false], ['D', 3, false]], 'stack'],
    [['OK'], [['OK', 0, false]], 'stack'],
  ];
  for (const [buttons, want, rows] of cases) {
    const { document, sheet } = setup('ios');
    const answer = sheet('t', 'm', buttons);
    await waitForHost(document);
    assert.deepEqual(drawn(document), want);
    const row = [...hostOf(document).shadowRoot.walk()].find((n) => n.classList.includes('buttons'));
    assert.ok(row.classList.includes(rows), JSON.stringify(buttons));
    // Every drawn button answers its own index.
    const [text, index] = want[want.length - 1];
    press(document, text);
    assert.equal(await answer, index);
    assertClosed(document);
  }
});

test('Android layout: only the last three buttons, the first of three alone at the far left', async () => {
  const cases = [
    [['A', 'B', 'C', 'D'], [['B', 1], ['C', 2], ['D', 3]], 'B'],
    [[CANCEL, 'Fail', 'Buy'], [['Cancel', 0], ['Fail', 1], ['Buy', 2]], 'Cancel'],
    [[CANCEL, 'Rate'], [['Cancel', 0], ['Rate', 1]], null],
  ];
  for (const [buttons, want, alone] of cases) {
    const { document, sheet } = setup('android');
    const answer = sheet('t', 'm', buttons);
    await waitForHost(document);
    assert.deepEqual(drawn(document).map(([t, i]) => [t, i]), want);
    const row = [...hostOf(document).shadowRoot.walk()].find((n) => n.classList.includes('buttons'));
    const spacerAt = row.childNodes.findIndex((n) => n.classList.includes('spacer'));
    if (alone) {
      assert.equal(spacerAt, 1, 'a spacer right after the first button pushes the others right');
      assert.equal(row.childNodes[0].textContent, alone);
    } else {
      assert.equal(spacerAt, -1);
    }
    press(document, want[0][0]);
    assert.equal(await answer, want[0][1]);
    assertClosed(document);
  }
});

test('keys: Return picks the last button, Escape by platform', async () => {
  const cases = [
    ['ios', 'Enter', [CANCEL, 'Fail', 'Buy'], 2],
    ['android', 'Enter', [CANCEL, 'Fail', 'Buy'], 2],
    ['ios', 'Escape', ['Fail', CANCEL, 'Buy'], 1],
    ['ios', 'Escape', ['Later', 'Now'], 1],
    ['android', 'Escape', [CANCEL, 'Buy'], -1],
  ];
  for (const [os, key, buttons, want] of cases) {
    const { document, sheet } = setup(os);
    const answer = sheet('t', 'm', buttons);
    await waitForHost(document);
    document.key('a');
    assert.ok(hostOf(document), 'other keys leave the sheet open');
    document.key(key);
    assert.equal(await answer, want, `${os} ${key}`);
    assertClosed(document);
  }
});

test('a tap outside dismisses on Android only; a tap inside the dialog does not', async () => {
  for (const os of ['android', 'ios']) {
    const { document, sheet } = setup(os);
    const answer = sheet('t', 'm', [CANCEL, 'OK']);
    const host = await waitForHost(document);
    const nodes = [...host.shadowRoot.walk()];
    nodes.find((n) => n.getAttribute('role') === 'alertdialog').click();
    nodes.find((n) => n.classList.includes('title')).click();
    assert.ok(hostOf(document), `${os}: tapping the dialog keeps it`);
    nodes.find((n) => n.classList.includes('backdrop')).click();
    if (os === 'android') {
      assert.equal(await answer, -1);
    } else {
      assert.ok(hostOf(document), 'iOS alerts ignore taps outside');
      press(document, 'OK');
      assert.equal(await answer, 1);
    }
    assertClosed(document);
  }
});

test('two prompts at once: keys answer the newest, buttons their own', async () => {
  const { document, sheet } = setup('ios');
  const first = sheet('first', '', [CANCEL, 'One']);
  const second = sheet('second', '', [CANCEL, 'Two']);
  const hosts = document.body.childNodes.filter((n) => n.tagName === 'QUENLOR-PREVIEW-SHEET');
  assert.equal(hosts.length, 2);
  // Keys go to the newest prompt only.
  document.key('Enter');
  assert.equal(await second, 1);
  assert.equal(hostOf(document), hosts[0], 'the older prompt stays open');
  press(document, 'Cancel');
  assert.equal(await first, 0);
  assertClosed(document);
});

test('without a document body the last index answers at once', async () => {
  const { document, sheet } = setup('android', { body: false });
  assert.equal(await sheet('t', 'm', [CANCEL, 'Fail', 'Buy']), 2);
  assert.equal([...document.walk()].length, 1, 'nothing drawn');
  const { createSheet } = loadGuest()('fakes/sheet.js');
  assert.equal(await createSheet({ os: 'ios' })('t', 'm', [CANCEL, 'Go']), 1, 'no document at all');
});

test('the fakes prompt through the sheet: Apple sign-in continued and Google sign-in cancelled in the DOM', async () => {
  const document = new Document();
  const load = loadGuest({ globals: { __QUENLOR_FRAME__: frame('ios'), document } });
  const rt = load('fakes/runtime.js');
  const apple = rt.expoModule('ExpoAppleAuthentication', () => null);
  const signIn = apple.requestAsync({ requestedOperation: 1, requestedScopes: [1] });
  await waitForHost(document);
  assert.ok(hostOf(document).shadowRoot.textContent.includes('Sign in with Apple (preview)'));
  assert.deepEqual(drawn(document), [['Cancel', 0, true], ['Continue', 1, false]]);
  press(document, 'Continue');
  const cred = await signIn;
  assert.equal(cred.email, rt.identity.email);
  assertClosed(document);

  const google = rt.nativeModule('RNGoogleSignin', () => null);
  const g = google.signIn({});
  await waitForHost(document);
  document.key('Escape');
  await assert.rejects(g, (e) => e.code === '-5');
  assertClosed(document);
});

test('the Android purchase prompt: Cancel at the far left, Buy makes the purchase', async () => {
  const document = new Document();
  const load = loadGuest({ globals: { __QUENLOR_FRAME__: frame('android'), document } });
  const rt = load('fakes/runtime.js');
  const iap = rt.expoModule('ExpoIap', () => null);
  const bought = iap.requestPurchase({ request: { skus: ['gold'] } });
  await waitForHost(document);
  assert.deepEqual(drawn(document).map(([t]) => t), ['Cancel', 'Fail', 'Buy']);
  document.key('Enter');
  const [p] = await bought;
  assert.equal(p.productId, 'gold');
  assertClosed(document);
});
