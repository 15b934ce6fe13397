// The fakes runtime and the package wrappers that faked packages get in place of the real ones.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadGuest, frame } from './stubs/guest.mjs';

const ANDROID_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/120 Mobile';
const IPHONE_UA = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Safari/604.1';

function runtimeFor(frameValue, userAgent, modules) {
  const globals = frameValue === undefined ? {} : { __QUENLOR_FRAME__: frameValue };
  const load = loadGuest({ globals, userAgent, modules });
  return { rt: load('fakes/runtime.js'), load };
}

test('the device OS: the frame platform, else Android by user agent, else iOS', () => {
  const cases = [
    [frame('ios'), ANDROID_UA, 'ios'],
    [frame('android'), IPHONE_UA, 'android'],
    [{ config: { v: 1, device: { platform: 'android' } } }, IPHONE_UA, 'android'],
    [frame('web'), ANDROID_UA, 'android'],
    [frame('web'), IPHONE_UA, 'ios'],
    [undefined, ANDROID_UA, 'android'],
    [undefined, IPHONE_UA, 'ios'],
    [undefined, '', 'ios'],
    [undefined, null, 'ios'],
    [null, ANDROID_UA, 'android'],
  ];
  for (const [f, ua, os] of cases) {
    const { rt } = runtimeFor(f, ua);
    assert.equal(rt.os, os, JSON.stringify([f, ua]));
    assert.equal(rt.platform({ OS: 'web' }).OS, os);
  }
});

test('the runtime is made once per page and marks the page as Run App', () => {
  const load = loadGuest({ globals: { __QUENLOR_FRAME__: frame('android') } });
  const first = load('fakes/runtime.js');
  assert.equal(globalThis.__QUENLOR_FAKES__, first);
  assert.equal(globalThis.__QUENLOR_RUN_APP__, true);
  // A second copy of the file (another bundle on the page) finds the first runtime.
  const again = loadGuest({ globals: { __QUENLOR_FAKES__: first, __QUENLOR_FRAME__: frame('ios') } })('fakes/runtime.js');
  assert.equal(again, first);
  assert.equal(again.os, 'android');
});

test('the id of the frame configuration names the persona', async () => {
  const { rt } = runtimeFor(frame('ios', { id: 'a b/c' }));
  assert.equal(rt.identity.personaId, 'preview-f100e89');
  assert.equal(runtimeFor(frame('ios')).rt.identity.personaId, 'preview-885548a');
});

test('platform: device OS, no TV/iPad/Catalyst, select order, other members live from the real one', () => {
  const real = { OS: 'web', isTV: true, Version: 1, select: () => 'real' };
  for (const os of ['ios', 'android']) {
    const { rt } = runtimeFor(frame(os));
    const p = rt.platform(real);
    assert.equal(p, rt.platform(real), 'one Platform per real one');
    assert.equal(p.OS, os);
    assert.equal(p.isTV, false);
    assert.equal(p.isPad, false);
    assert.equal(p.isMacCatalyst, false);
    const other = os === 'ios' ? 'android' : 'ios';
    const selects = [
      [{ [os]: 'os', native: 'native', default: 'default', web: 'web' }, 'os'],
      [{ [other]: 'other', native: 'native', default: 'default', web: 'web' }, 'native'],
      [{ [other]: 'other', default: 'default', web: 'web' }, 'default'],
      [{ web: 'web' }, undefined],
      [{ [os]: 0, native: 'native' }, 0],
    ];
    for (const [choices, want] of selects) assert.equal(p.select(choices), want, JSON.stringify(choices));
    real.Version = 2;
    assert.equal(p.Version, 2);
    real.Version = 1;
  }
  assert.equal(runtimeFor(frame('android')).rt.platform(undefined).OS, 'android');
});

test('nativeModules: fakes in front, purchases hidden, the rest from the real ones', () => {
  const realGoogle = { signIn: () => 'real sign-in', nativeOnly: 1 };
  const real = { RNGoogleSignin: realGoogle, RNPurchases: { real: true }, Camera: { shoot: 1 } };
  const { rt } = runtimeFor(frame('android'));
  const nm = rt.nativeModules(real);
  assert.notEqual(nm.RNGoogleSignin.signIn, realGoogle.signIn);
  assert.equal(nm.RNGoogleSignin.SIGN_IN_CANCELLED, '12501');
  assert.equal(nm.RNGoogleSignin.nativeOnly, 1, 'members the fake lacks come from the real module');
  assert.equal(nm.RNPurchases, undefined);
  assert.equal('RNPurchases' in nm, false);
  assert.equal(nm.Camera, real.Camera);
  assert.equal(nm.QuenlorSandbox.quenlorRunApp, true);
  assert.equal(nm.Nothing, undefined);
  assert.deepEqual(Object.keys(nm).sort(), ['Camera', 'QuenlorSandbox', 'RNGoogleSignin']);
  // Without real modules, the sign-in fake still has its constants.
  assert.equal(rt.nativeModules(undefined).RNGoogleSignin.SIGN_IN_REQUIRED, '4');
});

test('turboModuleRegistry: get and getEnforcing with fakes first and the missing-module text', () => {
  const real = {
    get: (name) => (name === 'Camera' ? { shoot: 1 } : null),
    getEnforcing: () => { throw new Error('the real getEnforcing must not be reached'); },
  };
  const { rt } = runtimeFor(frame('ios'));
  const reg = rt.turboModuleRegistry(real);
  assert.equal(reg.get('RNGoogleSignin').SIGN_IN_CANCELLED, '-5');
  assert.equal(reg.getEnforcing('RNGoogleSignin'), reg.get('RNGoogleSignin'));
  assert.deepEqual(reg.getEnforcing('Camera'), { shoot: 1 });
  assert.equal(reg.get('Missing'), null);
  assert.equal(reg.get('RNPurchases'), null);
  for (const name of ['Missing', 'RNPurchases']) {
    assert.throws(() => reg.getEnforcing(name), {
      message: `TurboModuleRegistry.getEnforcing(...): '${name}' could not be found. ` +
        'Verify that a module by this name is registered in the native binary.',
    });
  }
  // react-native-web has no TurboModuleRegistry at all.
  const bare = rt.turboModuleRegistry(undefined);
  assert.equal(bare.get('QuenlorSandbox').quenlorRunApp, true);
  assert.throws(() => bare.getEnforcing('Camera'), /'Camera' could not be found/);
});

test('expo modules: the fake, else the real one, else a web stand-in, else the real failure', async () => {
  const { rt } = runtimeFor(frame('android'));
  // Tracking is faked on iOS only; on Android the real module wins, else the always-granted stand-in.
  const realTracking = { getPermissionsAsync: async () => ({ status: 'denied' }) };
  assert.equal(rt.expoModule('ExpoTrackingTransparency', () => realTracking), realTracking);
  const { rt: rt2 } = runtimeFor(frame('android'));
  const stand = rt2.expoModule('ExpoTrackingTransparency', () => null);
  assert.equal((await stand.requestPermissionsAsync()).status, 'granted');
  assert.equal(stand.getAdvertisingId(), '00000000-0000-0000-0000-000000000000');
  const thrown = rt2.expoModule('ExpoTrackingTransparency', () => { throw new Error('not linked'); });
  assert.equal((await thrown.getPermissionsAsync()).granted, true);
  // The task manager wraps the stand-in when the real one is missing.
  const tm = rt2.expoModule('ExpoTaskManager', () => { throw new Error('not linked'); });
  assert.equal(tm.EVENT_NAME, 'TaskManager.executeTask');
  assert.deepEqual(await tm.getRegisteredTasksAsync(), []);
  assert.equal(await tm.isTaskRegisteredAsync('x'), false);
  // No fake and no stand-in: the real lookup's own failure.
  assert.throws(() => rt2.expoModule('ExpoCamera', () => { throw new Error('Cannot find native module'); }),
    /Cannot find native module/);
  assert.ok(rt2.expoModule('ExpoCamera', () => null) == null);
  assert.equal(rt2.nitroModule('RnIap'), rt2.nitroModule('RnIap'));
  assert.equal(rt2.nitroModule('Other'), undefined);
});

test('warnings go to the console with the fakes prefix', async (t) => {
  const warned = [];
  const original = console.warn;
  console.warn = (...args) => warned.push(args.join(' '));
  t.after(() => { console.warn = original; });
  const { rt } = runtimeFor(frame('ios'));
  const bg = rt.expoModule('ExpoBackgroundTask', () => null);
  const tm = rt.expoModule('ExpoTaskManager', () => null);
  tm.addListener('TaskManager.executeTask', () => { throw new Error('broke'); });
  await bg.registerTaskAsync('t');
  await bg.triggerTaskWorkerForTestingAsync();
  assert.equal(warned.length, 1);
  assert.match(warned[0], /^\[quenlor-fakes\] .*broke/);
});

function stubReactNative() {
  return {
    Platform: { OS: 'web', Version: 'rnw', select: (s) => s.web },
    NativeModules: { Camera: { shoot: 1 } },
    AppRegistry: { registerComponent: () => 'registered', runApplication: () => {} },
    View: 'View',
  };
}

test('react-native for faked packages: runtime Platform, fakes in NativeModules, headless tasks, live reads', () => {
  const rn = stubReactNative();
  const { load, rt } = runtimeFor(frame('android'), undefined, { 'react-native': rn });
  const wrapped = load('fakes/web/react-native.js');
  assert.equal(wrapped.Platform.OS, 'android');
  assert.equal(wrapped.Platform.select({ android: 'a', web: 'w' }), 'a');
  assert.equal(wrapped.Platform, wrapped.Platform);
  assert.equal(wrapped.NativeModules.RNGoogleSignin.SIGN_IN_CANCELLED, '12501');
  assert.deepEqual(wrapped.NativeModules.Camera, { shoot: 1 });
  assert.equal(wrapped.TurboModuleRegistry.get('QuenlorSandbox').quenlorRunApp, true);
  assert.throws(() => wrapped.TurboModuleRegistry.getEnforcing('Camera2'), /'Camera2' could not be found/);
  assert.equal(wrapped.AppRegistry.registerComponent(), 'registered');
  for (const name of ['registerHeadlessTask', 'registerCancellableHeadlessTask', 'startHeadlessTask', 'cancelHeadlessTask']) {
    assert.equal(typeof wrapped.AppRegistry[name], 'function');
    assert.equal(wrapped.AppRegistry[name]('task', () => {}), undefined);
  }
  assert.equal(wrapped.View, 'View');
  rn.View = 'NewView';
  assert.equal(wrapped.View, 'NewView', 'members are read from the real module when used');
  assert.equal(rt, globalThis.__QUENLOR_FAKES__);
});

test('reexport: live members, overrides (getters stay getters), esModule marker kept', () => {
  const reexport = loadGuest()('fakes/web/reexport.js');
  const real = { a: 1, b: 2, __esModule: true };
  let reads = 0;
  const out = reexport(real, { b: 'override', get c() { reads += 1; return 'lazy'; } });
  assert.equal(reads, 0, 'override getters are not read up front');
  assert.equal(out.a, 1);
  real.a = 10;
  assert.equal(out.a, 10);
  assert.equal(out.b, 'override');
  real.b = 20;
  assert.equal(out.b, 'override');
  assert.equal(out.c, 'lazy');
  assert.equal(reads, 1);
  assert.equal(out.__esModule, true);
  assert.deepEqual(Object.keys(out).sort(), ['a', 'b', 'c']);
  // Members the real module gets later (a module still loading) show through too.
  real.late = 'late';
  assert.equal(out.late, 'late');
  assert.ok('late' in out);
  assert.deepEqual(Object.keys(out).sort(), ['a', 'b', 'c', 'late']);
  assert.deepEqual({ ...out }, { a: 10, b: 'override', c: 'lazy', late: 'late' });
  // A real module whose members are getters is not read up front either.
  let touched = false;
  const lazy = {};
  Object.defineProperty(lazy, 'Heavy', { enumerable: true, get() { touched = true; return 'heavy'; } });
  const l = reexport(lazy, {});
  assert.equal(touched, false);
  assert.equal(l.Heavy, 'heavy');
  assert.deepEqual({ ...reexport(null, { x: 1 }) }, { x: 1 });
});

test('headless: no-ops added only where missing, frozen registries handled', () => {
  const addHeadless = loadGuest()('fakes/web/headless.js');
  const own = () => 'own';
  const reg = addHeadless({ registerHeadlessTask: own });
  assert.equal(reg.registerHeadlessTask, own);
  assert.equal(reg.startHeadlessTask(), undefined);
  const frozen = Object.freeze({ runApplication: () => 'ran' });
  const f = addHeadless(frozen);
  assert.equal(f.runApplication(), 'ran');
  assert.equal(typeof f.cancelHeadlessTask, 'function');
  assert.equal(typeof addHeadless(undefined).registerCancellableHeadlessTask, 'function');
  class AppRegistry { static runApplication() { return 'cls'; } }
  assert.equal(addHeadless(AppRegistry), AppRegistry);
  assert.equal(typeof AppRegistry.registerHeadlessTask, 'function');
});

test("react-native-web's Platform, NativeModules and AppRegistry exports for faked packages", () => {
  const platform = { OS: 'web', select: () => 'web' };
  const { load } = runtimeFor(frame('ios'), undefined, {
    'react-native-web/dist/exports/Platform': { __esModule: true, default: platform },
    'react-native-web/dist/exports/NativeModules': { __esModule: true, default: { Camera: 1 } },
    'react-native-web/dist/exports/AppRegistry': { __esModule: true, default: { runApplication: () => 'ran' } },
  });
  const p = load('fakes/web/rnw-platform.js');
  assert.equal(p.__esModule, true);
  assert.equal(p.default.OS, 'ios');
  assert.equal(p.default.select({ ios: 1, web: 2 }), 1);
  const nm = load('fakes/web/rnw-native-modules.js').default;
  assert.equal(nm.Camera, 1);
  assert.equal(nm.QuenlorSandbox.quenlorRunApp, true);
  assert.equal(nm.RNPurchases, undefined);
  const reg = load('fakes/web/rnw-app-registry.js').default;
  assert.equal(reg.runApplication(), 'ran');
  assert.equal(typeof reg.registerHeadlessTask, 'function');
});

function stubExpoCore(log) {
  return {
    Platform: { OS: 'web' },
    EventEmitter: 'EventEmitter',
    requireOptionalNativeModule: (name) => (name === 'ExpoCamera' ? { camera: true } : null),
    requireNativeModule: (name) => {
      if (name === 'ExpoCamera') return { camera: true };
      throw new Error(`Cannot find native module '${name}'`);
    },
    requireNativeView: (name) => { log.push(['view', name]); return 'real-view:' + name; },
    requireNativeViewManager: (name) => { log.push(['manager', name]); return 'real-manager:' + name; },
  };
}

test('expo and expo-modules-core for faked packages: Platform, module lookups, the Apple button view', () => {
  for (const pkg of ['expo', 'expo-modules-core']) {
    for (const os of ['ios', 'android']) {
      const log = [];
      const { load } = runtimeFor(frame(os), undefined, { [pkg]: stubExpoCore(log) });
      const m = load(`fakes/web/${pkg}.js`);
      const label = `${pkg} ${os}`;
      assert.equal(m.Platform.OS, os, label);
      assert.equal(m.EventEmitter, 'EventEmitter', label);
      assert.equal(typeof m.requireOptionalNativeModule('ExpoStoreReview').requestReview, 'function', label);
      assert.deepEqual(m.requireOptionalNativeModule('ExpoCamera'), { camera: true }, label);
      assert.equal(m.requireOptionalNativeModule('ExpoNothing'), null, label);
      assert.equal(typeof m.requireNativeModule('ExpoIap').requestPurchase, 'function', label);
      assert.deepEqual(m.requireNativeModule('ExpoCamera'), { camera: true }, label);
      assert.throws(() => m.requireNativeModule('ExpoNothing'), /Cannot find native module 'ExpoNothing'/, label);
      const apple = load('fakes/web/apple-button.js');
      if (os === 'ios') {
        assert.equal(m.requireNativeView('ExpoAppleAuthentication'), apple, label);
        assert.equal(m.requireNativeViewManager('ExpoAppleAuthentication'), apple, label);
        assert.deepEqual(log, [], label);
        assert.equal(typeof m.requireNativeModule('ExpoAppleAuthentication').requestAsync, 'function', label);
      } else {
        assert.equal(m.requireNativeView('ExpoAppleAuthentication'), 'real-view:ExpoAppleAuthentication', label);
        assert.equal(m.requireNativeViewManager('ExpoAppleAuthentication'), 'real-manager:ExpoAppleAuthentication', label);
      }
      assert.equal(m.requireNativeView('ExpoCameraView'), 'real-view:ExpoCameraView', label);
    }
  }
});

test('nitro modules: the store fake, else the web-preview error', () => {
  const { load, rt } = runtimeFor(frame('ios'));
  const { NitroModules } = load('fakes/web/react-native-nitro-modules.js');
  assert.equal(NitroModules.version, 'quenlor-web-preview');
  assert.equal(NitroModules.createHybridObject('RnIap'), rt.nitroModule('RnIap'));
  assert.equal(typeof NitroModules.createHybridObject('RnIap').requestPurchase, 'function');
  assert.throws(() => NitroModules.createHybridObject('MMKV'), (e) => {
    assert.equal(e.code, 'ERR_QUENLOR_WEB_PREVIEW');
    assert.equal(e.message,
      'Nitro HybridObject "MMKV" is not available in the web preview. Open the app in the simulator to use it.');
    return true;
  });
  assert.equal(NitroModules.hasHybridObject('MMKV'), false);
});

test('the Apple button: labels, styles, corner radius and the press', () => {
  const created = [];
  const react = { createElement: (type, props, ...children) => { const e = { type, props, children }; created.push(e); return e; } };
  const rn = { Pressable: 'Pressable', Text: 'Text' };
  const { load } = runtimeFor(frame('ios'), undefined, { react, 'react-native': rn });
  const Button = load('fakes/web/apple-button.js');
  const flat = (style) => Object.assign({}, ...[style].flat(Infinity).filter(Boolean));
  const cases = [
    [{}, 'Sign in with Apple', '#000000', '#ffffff', 6, false],
    [{ buttonType: 1, buttonStyle: 0, cornerRadius: 12 }, 'Continue with Apple', '#ffffff', '#000000', 12, false],
    [{ buttonType: 2, buttonStyle: 1, cornerRadius: 0 }, 'Sign up with Apple', '#ffffff', '#000000', 0, true],
    [{ buttonType: 0, buttonStyle: 2 }, 'Sign in with Apple', '#000000', '#ffffff', 6, false],
  ];
  for (const [props, label, bg, fg, radius, outline] of cases) {
    let pressed = 0;
    const el = Button({ ...props, onButtonPress: () => { pressed += 1; } });
    assert.equal(el.type, 'Pressable');
    const frameStyle = flat(el.props.style);
    assert.equal(frameStyle.backgroundColor, bg, label);
    assert.equal(frameStyle.borderRadius, radius, label);
    assert.equal(Boolean(frameStyle.borderWidth), outline, label);
    const [text] = el.children;
    assert.equal(text.type, 'Text');
    assert.deepEqual(text.children, [label]);
    assert.equal(flat(text.props.style).color, fg, label);
    el.props.onPress({});
    assert.equal(pressed, 1);
  }
  // A press without a handler does nothing.
  Button({}).props.onPress({});
});

test('every guest file is plain CommonJS that needs nothing but guest files and the packages it stands for', async () => {
  const { readFileSync } = await import('node:fs');
  const vm = await import('node:vm');
  const path = await import('node:path');
  const { guestDir } = await import('./stubs/guest.mjs');
  const allowed = {
    'fakes/runtime.js': [], 'fakes/previews.js': [], 'fakes/sheet.js': [],
    'fakes/web/reexport.js': [], 'fakes/web/headless.js': [], 'fakes/web/expo-overrides.js': [],
    'fakes/web/react-native.js': ['react-native'],
    'fakes/web/rnw-platform.js': ['react-native-web/dist/exports/Platform'],
    'fakes/web/rnw-native-modules.js': ['react-native-web/dist/exports/NativeModules'],
    'fakes/web/rnw-app-registry.js': ['react-native-web/dist/exports/AppRegistry'],
    'fakes/web/expo.js': ['expo'],
    'fakes/web/expo-modules-core.js': ['expo-modules-core'],
    'fakes/web/apple-button.js': ['react', 'react-native'],
    'fakes/web/react-native-nitro-modules.js': [],
    'fakes/web/expo-notifications/getDevicePushTokenAsync.js': [],
    'fakes/web/expo-notifications/PushTokenManager.js': [],
    'fakes/web/expo-notifications/ServerRegistrationModule.js': [],
  };
  for (const [rel, packages] of Object.entries(allowed)) {
    const file = path.join(guestDir, rel);
    const src = readFileSync(file, 'utf8');
    vm.compileFunction(src, ['exports', 'require', 'module', '__filename', '__dirname'], { filename: file });
    const wanted = [...src.matchAll(/\brequire\(\s*(['"])([^'"]+)\1\s*\)/g)].map((m) => m[2]);
    for (const name of wanted) {
      if (name.startsWith('.')) {
        const target = path.relative(guestDir, path.resolve(path.dirname(file), name)).split(path.sep).join('/');
        assert.ok(target in allowed, `${rel} needs ${name}, which is no guest file`);
      } else {
        assert.ok(packages.includes(name), `${rel} needs the package ${name}`);
      }
    }
  }
});
