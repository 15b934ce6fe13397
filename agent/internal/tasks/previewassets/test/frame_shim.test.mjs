// The phone-frame shim, run in a small stand-in for a browser window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const code = fs.readFileSync(new URL('../guest/quenlor-frame-shim.js', import.meta.url), 'utf8');

const base = {
  v: 1,
  device: { platform: 'ios', width: 402, height: 874, dpr: 3 },
  scheme: 'dark',
  fontScale: 1.25,
  locale: 'de-CH',
  insets: { top: 62, right: 0, bottom: 34, left: 0 },
  statusBarHeight: 54,
  id: 'frame-7',
};

const param = (cfg) => Buffer.from(JSON.stringify(cfg)).toString('base64url');

function style() {
  const props = {};
  return {
    props,
    setProperty(k, v) {
      props[k] = String(v);
    },
    getPropertyValue(k) {
      return props[k] || '';
    },
  };
}

function element() {
  const attrs = {};
  return {
    attrs,
    style: style(),
    setAttribute(k, v) {
      attrs[k] = String(v);
    },
    getAttribute(k) {
      return attrs[k];
    },
  };
}

// A window stand-in: what the shim posts to its parent, the listeners it
// adds, its timers, the document it changes.
function browser({ search = '', inFrame = true, saved = null, run = true } = {}) {
  const posted = [];
  const parent = {
    postMessage(msg, origin) {
      posted.push({ msg: structuredClone(msg), origin });
    },
  };
  const listeners = {};
  const timers = [];
  const logged = [];
  const storage = new Map(saved === null ? [] : [['quenlor.frame.config', saved]]);
  const head = { children: [], appendChild(el) { this.children.push(el); } };
  const root = element();
  const document = {
    documentElement: root,
    head,
    createElement(tag) {
      return Object.assign(element(), { tag });
    },
    querySelector(sel) {
      assert.equal(sel, 'meta[name="color-scheme"]');
      return head.children.find((c) => c.tag === 'meta' && c.attrs.name === 'color-scheme') || null;
    },
  };
  const win = {
    document,
    location: { search },
    navigator: { language: 'en-US', languages: ['en-US', 'en'] },
    sessionStorage: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
    },
    console: { error: (...args) => logged.push(args), log() {} },
    addEventListener(type, fn) {
      (listeners[type] ||= []).push(fn);
    },
    dispatchEvent(e) {
      for (const fn of listeners[e.type] || []) fn(e);
      return true;
    },
    setInterval(fn, ms) {
      timers.push({ fn, ms });
      return timers.length;
    },
    matchMedia: (q) => ({ media: q, matches: 'real' }),
    getComputedStyle: (el) => el.computed,
    innerWidth: 0,
    innerHeight: 0,
    devicePixelRatio: 1,
    Event: class {
      constructor(type) {
        this.type = type;
      }
    },
    URLSearchParams,
    TextDecoder,
    atob,
  };
  win.window = win;
  win.parent = inFrame ? parent : win;
  const ctx = vm.createContext(win);
  const load = () => vm.runInContext(code, ctx);
  if (run) load();
  const fromHost = (data, source = parent) => {
    for (const fn of listeners.message || []) fn({ data, source });
  };
  const messages = (type) => posted.filter((p) => p.msg.type === type).map((p) => p.msg);
  return { win, ctx, load, posted, messages, listeners, timers, logged, storage, root, head, parent, fromHost };
}

test('does nothing outside a browser window', () => {
  const ctx = vm.createContext({});
  vm.runInContext(code, ctx);
  assert.equal(ctx.__QUENLOR_FRAME__, undefined);
});

test('does nothing without a usable configuration', () => {
  const cases = [
    { what: 'no parameter, not in a frame', search: '', inFrame: true },
    { what: 'wrong version', search: '?quenlorFrame=' + param({ ...base, v: 2 }) },
    { what: 'no device', search: '?quenlorFrame=' + param({ v: 1 }) },
    { what: 'not base64', search: '?quenlorFrame=%25%25%25' },
    { what: 'not JSON', search: '?quenlorFrame=' + Buffer.from('{oops').toString('base64url') },
    { what: 'saved value outside a frame', search: '', inFrame: false, saved: param(base) },
  ];
  for (const c of cases) {
    const b = browser(c);
    assert.equal(b.win.__QUENLOR_FRAME__, undefined, c.what);
    assert.equal(b.posted.length, 0, c.what);
    assert.equal(b.win.matchMedia('(prefers-color-scheme: dark)').matches, 'real', c.what);
    assert.equal(b.storage.size, c.saved ? 1 : 0, c.what);
  }
});

test('reads the query parameter in base64url, with or without padding, and saves it', () => {
  // Texts whose base64 holds "+" and "/" (written "-" and "_") and needs padding.
  const cfg = { ...base, id: 'ü>>>?~~~ß' };
  const text = param(cfg);
  assert.match(text, /[-_]/);
  for (const value of [text, text + '='.repeat((4 - (text.length % 4)) % 4)]) {
    const b = browser({ search: '?x=1&quenlorFrame=' + value });
    const f = b.win.__QUENLOR_FRAME__;
    assert.ok(f);
    assert.equal(f.version, '2');
    assert.deepEqual(JSON.parse(JSON.stringify(f.config)), cfg);
    assert.equal(f.platform, 'ios');
    assert.equal(f.scheme, 'dark');
    assert.equal(f.fontScale, 1.25);
    assert.equal(f.locale, 'de-CH');
    assert.deepEqual({ ...f.insets }, { top: 62, right: 0, bottom: 34, left: 0 });
    assert.deepEqual(JSON.parse(JSON.stringify(f.initialWindowMetrics.frame)), { x: 0, y: 0, width: 402, height: 874 });
    assert.equal(b.storage.get('quenlor.frame.config'), value);
    assert.deepEqual(b.messages('hello'), [{ source: 'quenlor-frame', id: 'ü>>>?~~~ß', type: 'hello', v: 1, shim: '2' }]);
    assert.equal(b.posted[0].origin, '*');
  }
});

test('inside a frame without the parameter the saved configuration is used; a second load does nothing', () => {
  const b = browser({ search: '?other=1', saved: param({ ...base, scheme: 'light' }) });
  assert.equal(b.win.__QUENLOR_FRAME__.scheme, 'light');
  const first = b.win.__QUENLOR_FRAME__;
  b.load();
  assert.equal(b.win.__QUENLOR_FRAME__, first);
  assert.equal(b.messages('hello').length, 1);
});

test('answers colour-scheme queries and tells their listeners of a change', () => {
  const b = browser({ search: '?quenlorFrame=' + param(base) });
  const dark = b.win.matchMedia('(prefers-color-scheme: dark)');
  const light = b.win.matchMedia('screen and (prefers-color-scheme:light)');
  assert.equal(dark.matches, true);
  assert.equal(light.matches, false);
  assert.equal(b.win.matchMedia('(max-width: 600px)').matches, 'real');

  const seen = [];
  dark.addEventListener('change', (e) => seen.push(['dark', e.matches]));
  light.addListener((e) => seen.push(['light', e.matches]));
  light.onchange = (e) => seen.push(['light-onchange', e.matches]);

  assert.equal(b.root.style.props['color-scheme'], 'dark');
  assert.equal(b.root.attrs['data-quenlor-scheme'], 'dark');
  assert.equal(b.head.children.length, 1);
  assert.equal(b.head.children[0].attrs.content, 'dark');

  b.fromHost({ source: 'quenlor-host', type: 'config', config: { ...base, scheme: 'light' } });
  assert.deepEqual(seen, [
    ['dark', false],
    ['light', true],
    ['light-onchange', true],
  ]);
  assert.equal(dark.matches, false);
  assert.equal(b.root.attrs['data-quenlor-scheme'], 'light');
  assert.equal(b.head.children.length, 1, 'the meta element is reused');
  assert.equal(b.head.children[0].attrs.content, 'light');

  // The same scheme again notifies nobody.
  b.fromHost({ source: 'quenlor-host', type: 'config', config: { ...base, scheme: 'light' } });
  assert.equal(seen.length, 3);
});

test('safe areas: CSS variables and computed env() paddings and margins', () => {
  const b = browser({ search: '?quenlorFrame=' + param(base) });
  assert.deepEqual(
    Object.fromEntries(Object.entries(b.root.style.props).filter(([k]) => k.startsWith('--'))),
    {
      '--quenlor-safe-top': '62px',
      '--quenlor-safe-right': '0px',
      '--quenlor-safe-bottom': '34px',
      '--quenlor-safe-left': '0px',
      '--quenlor-status-bar': '54px',
      '--quenlor-font-scale': '1.25',
    },
  );

  const el = element();
  el.style.setProperty('padding-top', 'env(safe-area-inset-top)');
  el.style.paddingBottom = 'constant( safe-area-inset-bottom )';
  el.style.setProperty('margin-left', 'env(safe-area-inset-top, 10px)');
  el.style.setProperty('margin-right', 'calc(env(safe-area-inset-right) + 4px)');
  el.computed = {
    paddingTop: '0px',
    color: 'red',
    getPropertyValue: function (n) {
      return n === 'color' ? this.color : '0px';
    },
  };
  const cs = b.win.getComputedStyle(el);
  assert.equal(cs.paddingTop, '62px');
  assert.equal(cs.getPropertyValue('padding-top'), '62px');
  assert.equal(cs.getPropertyValue('padding-bottom'), '34px');
  assert.equal(cs.paddingBottom, '34px');
  assert.equal(cs.getPropertyValue('margin-left'), '62px');
  assert.equal(cs.getPropertyValue('margin-right'), '0px', 'only a plain env() value is answered');
  assert.equal(cs.color, 'red');
  assert.equal(cs.getPropertyValue('color'), 'red');

  const plain = element();
  plain.computed = { paddingTop: '5px' };
  assert.equal(b.win.getComputedStyle(plain), plain.computed);
});

test('pixel ratio and locale', () => {
  const b = browser({ search: '?quenlorFrame=' + param(base) });
  assert.equal(b.win.devicePixelRatio, 3);
  assert.equal(b.win.navigator.language, 'de-CH');
  assert.deepEqual([...b.win.navigator.languages], ['de-CH']);
  assert.equal(b.root.attrs.lang, 'de-CH');

  const plain = browser({ search: '?quenlorFrame=' + param({ v: 1, device: { platform: 'android' } }) });
  assert.equal(plain.win.devicePixelRatio, 1);
  assert.equal(plain.win.navigator.language, 'en-US');
  assert.equal(plain.root.attrs.lang, undefined);
  assert.equal(plain.win.__QUENLOR_FRAME__.scheme, 'light');
});

test('reports missing native modules once each and the first 20 other errors', () => {
  const b = browser({ search: '?quenlorFrame=' + param(base) });
  const cases = [
    ["TurboModuleRegistry.getEnforcing(...): 'RNGoogleSignin' could not be found. Verify", 'RNGoogleSignin'],
    ["Invariant Violation: Cannot find native module 'ExpoCamera'", 'ExpoCamera'],
    ["The package 'react-native-maps' doesn't seem to be linked. Make sure", 'react-native-maps'],
    ['requireNativeComponent: "RNSScreen" was not found in the UIManager', 'RNSScreen'],
    ["requireNativeComponent: 'LottieView' was not found", 'LottieView'],
    ['NativeModule: AsyncStorage is null.', 'AsyncStorage'],
    ['NativeModule RNFSManager is null', 'RNFSManager'],
    ['The method or property @expo/haptics.impactAsync is not available on web', '@expo/haptics'],
    ['Error: Native module cannot be null.', 'a native module'],
  ];
  for (const [text] of cases) b.win.console.error(text);
  b.win.console.error(cases[1][0]);
  assert.deepEqual(
    b.messages('native-module-missing').map((m) => [m.message, m.module]),
    cases,
  );
  assert.equal(b.logged.length, cases.length + 1, 'the real console.error still runs');

  b.win.console.error('a', 42, { k: 1 }, new TypeError('bad'));
  assert.equal(b.messages('error')[0].message, 'a 42 {"k":1} TypeError: bad');
  assert.equal(b.messages('error')[0].id, 'frame-7');

  for (const fn of b.listeners.error) fn({ error: new Error('x'.repeat(5000)) });
  assert.equal(b.messages('error')[1].message.length, 2000);
  for (const fn of b.listeners.unhandledrejection) fn({ reason: new Error('rejected') });
  assert.equal(b.messages('error')[2].message, 'rejected');
  for (const fn of b.listeners.unhandledrejection) fn({ reason: new Error("Cannot find native module 'ExpoClipboard'") });
  assert.equal(b.messages('native-module-missing').at(-1).module, 'ExpoClipboard');

  for (let i = 0; i < 30; i++) b.win.console.error('boom ' + i);
  assert.equal(b.messages('error').length, 20);
  assert.equal(b.messages('error').at(-1).message, 'boom 16');
});

test('host messages: a new configuration and a variant choice', () => {
  const b = browser({ search: '?quenlorFrame=' + param(base) });
  const f = b.win.__QUENLOR_FRAME__;
  const got = [];
  const unsubscribe = f.subscribe((cfg) => got.push(cfg.id));
  let resized = 0;
  b.win.addEventListener('resize', () => resized++);

  const next = { ...base, id: 'frame-8', device: { platform: 'android', width: 412, height: 915, dpr: 2.625 }, insets: { top: 24 } };
  b.fromHost({ source: 'quenlor-host', type: 'config', config: next }, {});
  b.fromHost({ source: 'someone-else', type: 'config', config: next });
  b.fromHost({ source: 'quenlor-host', type: 'config', config: { ...next, v: 2 } });
  assert.deepEqual(got, []);
  assert.equal(resized, 0);

  b.fromHost({ source: 'quenlor-host', type: 'config', config: next });
  assert.deepEqual(got, ['frame-8']);
  assert.equal(resized, 1);
  assert.equal(f.platform, 'android');
  assert.equal(b.win.devicePixelRatio, 2.625);
  assert.equal(f.insets.top, 24);
  assert.equal(b.root.style.props['--quenlor-safe-top'], '24px');
  assert.equal(b.root.style.props['--quenlor-safe-bottom'], '0px');

  unsubscribe();
  b.fromHost({ source: 'quenlor-host', type: 'config', config: base });
  assert.deepEqual(got, ['frame-8']);

  const calls = [];
  b.win.__quenlorVariants = { registry: { hero: ['a', 'b'] }, selection: { hero: 'a' } };
  b.win.__quenlorSetVariant = (slot, name) => {
    calls.push([slot, name]);
    b.win.__quenlorVariants = { registry: { hero: ['a', 'b'] }, selection: { [slot]: name } };
  };
  b.fromHost({ source: 'quenlor-host', type: 'set-variant', slot: 'hero', name: 7 });
  b.fromHost({ source: 'quenlor-host', type: 'set-variant', slot: 'hero', name: "b'$(x)" });
  assert.deepEqual(calls, [['hero', "b'$(x)"]]);
  assert.deepEqual(b.messages('variants').at(-1), {
    source: 'quenlor-frame',
    id: 'frame-7',
    type: 'variants',
    registry: { hero: ['a', 'b'] },
    selection: { hero: "b'$(x)" },
  });
});

test('variant state is looked at every 500 ms and reported when it changes', () => {
  const b = browser({ search: '?quenlorFrame=' + param(base) });
  assert.equal(b.timers.length, 1);
  assert.equal(b.timers[0].ms, 500);
  const tick = b.timers[0].fn;
  tick();
  assert.equal(b.messages('variants').length, 0);
  b.win.__quenlorVariants = { registry: { a: ['x'] }, selection: {} };
  tick();
  tick();
  assert.equal(b.messages('variants').length, 1);
  b.win.__quenlorVariants.selection.a = 'x';
  tick();
  assert.deepEqual(b.messages('variants').map((m) => m.selection), [{}, { a: 'x' }]);
});

test('applyPlatform makes Platform the device’s, once', () => {
  const b = browser({ search: '?quenlorFrame=' + param({ ...base, device: { platform: 'android' } }) });
  const Platform = { OS: 'web', select: (s) => s.web };
  const f = b.win.__QUENLOR_FRAME__;
  assert.equal(f.applyPlatform(Platform), Platform);
  assert.equal(Platform.OS, 'android');
  assert.equal(Platform.select({ web: 1, android: 2, native: 3, default: 4 }), 1);
  assert.equal(Platform.select({ android: 2, native: 3, default: 4 }), 2);
  assert.equal(Platform.select({ ios: 0, native: 3, default: 4 }), 3);
  assert.equal(Platform.select({ ios: 0, default: 4 }), 4);
  assert.equal(Platform.select({ ios: 0 }), undefined);
  const select = Platform.select;
  f.applyPlatform(Platform);
  assert.equal(Platform.select, select);
  b.fromHost({ source: 'quenlor-host', type: 'config', config: base });
  assert.equal(Platform.OS, 'ios');
  assert.equal(f.applyPlatform(null), null);
});
