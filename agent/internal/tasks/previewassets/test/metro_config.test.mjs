// The preview's Metro config, loaded for fake projects; its resolver is
// called with stand-in Metro contexts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const CONFIG = fileURLToPath(new URL('../guest/fakes/metro.config.cjs', import.meta.url));
const GUEST = path.dirname(path.dirname(CONFIG));
const FAKES = path.join(GUEST, 'fakes');
const PRELUDE = path.join(FAKES, 'web', 'prelude.js');

const made = [];
after(() => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

function project(files) {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quenlor-metro-test-')));
  made.push(root);
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  return root;
}

// A fresh copy of the preview config for the project.
async function load(root) {
  delete require.cache[CONFIG];
  const before = process.env.QUENLOR_FRAME_PROJECT_ROOT;
  process.env.QUENLOR_FRAME_PROJECT_ROOT = root;
  try {
    const exported = require(CONFIG);
    return { exported, config: await exported };
  } finally {
    if (before === undefined) delete process.env.QUENLOR_FRAME_PROJECT_ROOT;
    else process.env.QUENLOR_FRAME_PROJECT_ROOT = before;
  }
}

// A small stand-in for Metro's own resolver: relative paths and packages
// from node_modules, platform files first, then plain ones, then index.
function metroResolve(calls) {
  const files = (p, platform) => [`${p}.${platform}.js`, `${p}.js`, p, `${p}/index.${platform}.js`, `${p}/index.js`];
  const pick = (p, platform) => files(p, platform).find((f) => fs.existsSync(f) && fs.statSync(f).isFile());
  const resolve = (context, name, platform) => {
    calls.push({ origin: context.originModulePath, name, platform });
    let found;
    if (name.startsWith('.') || path.isAbsolute(name)) {
      found = pick(path.resolve(path.dirname(context.originModulePath), name), platform);
    } else {
      for (let dir = path.dirname(context.originModulePath); !found; dir = path.dirname(dir)) {
        found = pick(path.join(dir, 'node_modules', name), platform);
        if (dir === path.dirname(dir)) break;
      }
    }
    if (!found) throw new Error(`can't resolve ${name} from ${context.originModulePath}`);
    return { type: 'sourceFile', filePath: found };
  };
  return resolve;
}

function resolver(config, calls = []) {
  const resolveRequest = metroResolve(calls);
  return (origin, name, platform = 'web') =>
    config.resolver.resolveRequest(Object.freeze({ originModulePath: origin, resolveRequest }), name, platform);
}

const nm = (root, rel) => path.join(root, 'node_modules', rel);

const packages = {
  'node_modules/expo/build/Expo.fx.js': 'require("./winter");',
  'node_modules/expo/build/Expo.fx.web.js': 'require("./winter");',
  'node_modules/expo/build/winter/index.js': 'module.exports = "winter";',
  'node_modules/expo/build/other.js': '',
  'node_modules/expo/build/winter.other/index.js': '',
  'node_modules/react-native/index.js': '',
  'node_modules/expo-apple-authentication/build/index.js': '',
  'node_modules/expo-apple-authentication/build/ExpoAppleAuthentication.web.js': '',
  'node_modules/expo-apple-authentication/build/ExpoAppleAuthentication.js': '',
  'node_modules/expo-apple-authentication/build/ExpoAppleAuthentication.native.js': '',
  'node_modules/expo-apple-authentication/build/AppleAuthenticationButton.web.js': '',
  'node_modules/expo-apple-authentication/build/AppleAuthenticationButton.native.js': '',
  'node_modules/expo-apple-authentication/build/AppleAuthenticationView.js': '',
  'node_modules/expo-apple-authentication/build/AppleAuthenticationView.native.js': '',
  'node_modules/expo-apple-authentication/build/Types.web.js': '',
  'node_modules/expo-apple-authentication/build/Types.js': '',
  'node_modules/expo-apple-authentication/build/Plain.js': '',
  'node_modules/expo-apple-authentication/build/OnlyWeb.web.js': '',
  'node_modules/@react-native-google-signin/google-signin/lib/index.js': '',
  'node_modules/@react-native-google-signin/google-signin/lib/Signin.web.js': '',
  'node_modules/@react-native-google-signin/google-signin/lib/Signin.native.js': '',
  'node_modules/expo-notifications/build/index.js': '',
  'node_modules/expo-notifications/build/getDevicePushTokenAsync.web.js': '',
  'node_modules/expo-notifications/build/PushTokenManager.js': '',
  'node_modules/expo-notifications/build/ServerRegistrationModule.web.js': '',
  'node_modules/expo-notifications/build/Other.web.js': '',
  'node_modules/expo-notifications/build/Other.native.js': '',
  'node_modules/some-lib/index.js': '',
  'node_modules/some-lib/node_modules/expo-store-review/build/Review.web.js': '',
  'node_modules/some-lib/node_modules/expo-store-review/build/Review.native.js': '',
};

const projectConfig = `
globalThis.__quenlorLoaded = (globalThis.__quenlorLoaded || 0) + 1;
const calls = [];
module.exports = {
  watchFolders: ['/somewhere/else'],
  serializer: { getModulesRunBeforeMainModule: () => ['/x/InitializeCore.js'] },
  resolver: {
    sourceExts: ['js', 'tsx'],
    resolveRequest(context, name, platform) {
      calls.push(name);
      return context.resolveRequest(context, name, platform);
    },
  },
  calls,
};
`;

test('the project config is loaded only when the export is awaited, then gets the fakes', async () => {
  const root = project({ ...packages, 'metro.config.js': projectConfig, '.config/metro.js': 'throw new Error("not this one")' });
  globalThis.__quenlorLoaded = 0;
  delete require.cache[CONFIG];
  process.env.QUENLOR_FRAME_PROJECT_ROOT = root;
  const exported = require(CONFIG);
  delete process.env.QUENLOR_FRAME_PROJECT_ROOT;
  assert.equal(globalThis.__quenlorLoaded, 0);
  process.env.QUENLOR_FRAME_PROJECT_ROOT = root;
  const config = await exported;
  delete process.env.QUENLOR_FRAME_PROJECT_ROOT;
  assert.equal(globalThis.__quenlorLoaded, 1);
  assert.equal(await exported, config, 'one load for every wait');

  assert.deepEqual(config.watchFolders, ['/somewhere/else', GUEST]);
  assert.deepEqual(config.resolver.sourceExts, ['js', 'tsx']);
  assert.deepEqual(config.serializer.getModulesRunBeforeMainModule('/entry.js'), [PRELUDE, '/x/InitializeCore.js']);

  const own = require(path.join(root, 'metro.config.js'));
  assert.deepEqual(own.serializer.getModulesRunBeforeMainModule('/entry.js'), [PRELUDE, '/x/InitializeCore.js']);

  // Loading again (another Metro worker) wraps nothing twice.
  const again = (await load(root)).config;
  assert.deepEqual(again.serializer.getModulesRunBeforeMainModule('/entry.js'), [PRELUDE, '/x/InitializeCore.js']);

  // The project's resolver stays in the chain.
  const resolve = resolver(config);
  resolve(path.join(root, 'App.js'), 'some-lib');
  assert.deepEqual(own.calls, ['some-lib']);
});

test('web imports: the prelude, wrappers, file tables and native files of faked packages', async () => {
  const root = project({ ...packages, 'metro.config.js': projectConfig });
  const { config } = await load(root);
  const calls = [];
  const resolve = resolver(config, calls);
  const fake = (rel) => path.join(FAKES, rel);
  const signin = nm(root, '@react-native-google-signin/google-signin/lib/index.js');
  const apple = nm(root, 'expo-apple-authentication/build/index.js');
  const notifications = nm(root, 'expo-notifications/build/index.js');

  const cases = [
    // Expo's winter import, from either form of Expo.fx, leads to the prelude.
    [nm(root, 'expo/build/Expo.fx.js'), './winter', PRELUDE],
    [nm(root, 'expo/build/Expo.fx.web.js'), './winter', PRELUDE],
    [nm(root, 'expo/build/other.js'), './winter', nm(root, 'expo/build/winter/index.js')],
    [nm(root, 'expo/build/Expo.fx.js'), './other', nm(root, 'expo/build/other.js')],
    // Imports from the guest files: packages come from the project.
    [PRELUDE, 'expo/build/winter', nm(root, 'expo/build/winter/index.js')],
    // The wrapper table, for files of faked packages only.
    [signin, 'react-native', fake('web/react-native.js')],
    [signin, 'react-native-web', fake('web/react-native.js')],
    [signin, 'react-native-web/dist/index', fake('web/react-native.js')],
    [apple, 'react-native-web/dist/exports/Platform', fake('web/rnw-platform.js')],
    [apple, 'react-native-web/dist/exports/NativeModules', fake('web/rnw-native-modules.js')],
    [apple, 'react-native-web/dist/exports/AppRegistry', fake('web/rnw-app-registry.js')],
    [apple, 'expo', fake('web/expo.js')],
    [apple, 'expo-modules-core', fake('web/expo-modules-core.js')],
    [notifications, 'expo-modules-core', fake('web/expo-modules-core.js')],
    [apple, 'react-native-nitro-modules', fake('web/react-native-nitro-modules.js')],
    [nm(root, 'some-lib/index.js'), 'react-native', nm(root, 'react-native/index.js')],
    [path.join(root, 'App.js'), 'react-native', nm(root, 'react-native/index.js')],
    // expo-notifications: three files by name, whatever their platform form.
    [notifications, './getDevicePushTokenAsync', fake('web/expo-notifications/getDevicePushTokenAsync.js')],
    [notifications, './PushTokenManager', fake('web/expo-notifications/PushTokenManager.js')],
    [notifications, './ServerRegistrationModule', fake('web/expo-notifications/ServerRegistrationModule.js')],
    [notifications, './Other', nm(root, 'expo-notifications/build/Other.web.js')],
    // Wholly faked packages: native files in place of web ones.
    [apple, './ExpoAppleAuthentication', nm(root, 'expo-apple-authentication/build/ExpoAppleAuthentication.native.js')],
    [apple, './Types', nm(root, 'expo-apple-authentication/build/Types.js')],
    [apple, './Plain', nm(root, 'expo-apple-authentication/build/Plain.js')],
    [apple, './OnlyWeb', nm(root, 'expo-apple-authentication/build/OnlyWeb.web.js')],
    [apple, './AppleAuthenticationButton', nm(root, 'expo-apple-authentication/build/AppleAuthenticationButton.web.js')],
    [apple, './AppleAuthenticationView', nm(root, 'expo-apple-authentication/build/AppleAuthenticationView.js')],
    [signin, './Signin', nm(root, '@react-native-google-signin/google-signin/lib/Signin.native.js')],
    [path.join(root, 'App.js'), 'expo-apple-authentication/build/ExpoAppleAuthentication.ios.js', null],
    // The package is the one after the last node_modules.
    [nm(root, 'some-lib/index.js'), 'expo-store-review/build/Review', nm(root, 'some-lib/node_modules/expo-store-review/build/Review.native.js')],
  ];
  for (const [origin, name, want] of cases) {
    if (want === null) {
      assert.throws(() => resolve(origin, name), /can't resolve/);
      continue;
    }
    const got = resolve(origin, name);
    assert.equal(got.type, 'sourceFile');
    assert.equal(got.filePath, want, `${name} from ${path.relative(root, origin)}`);
  }
  const fromGuest = calls.find((c) => c.name === 'expo/build/winter');
  assert.equal(path.dirname(fromGuest.origin), root);
});

test('other platforms get the normal result', async () => {
  const root = project({ ...packages, 'metro.config.js': projectConfig });
  const { config } = await load(root);
  const resolve = resolver(config);
  const signin = nm(root, '@react-native-google-signin/google-signin/lib/index.js');
  for (const platform of ['ios', 'android']) {
    assert.equal(resolve(nm(root, 'expo/build/Expo.fx.js'), './winter', platform).filePath, nm(root, 'expo/build/winter/index.js'));
    assert.equal(resolve(signin, 'react-native', platform).filePath, nm(root, 'react-native/index.js'));
    assert.equal(
      resolve(nm(root, 'expo-notifications/build/index.js'), './PushTokenManager', platform).filePath,
      nm(root, 'expo-notifications/build/PushTokenManager.js'),
    );
  }
});

test('a config that is a function is handed back untouched', async () => {
  const root = project({
    ...packages,
    'metro.config.js': 'module.exports = async (defaults) => ({ ...defaults, fromFunction: true });',
  });
  const { config } = await load(root);
  assert.equal(config, require(path.join(root, 'metro.config.js')));
});

test('project config discovery and formats', async () => {
  const expoDefault = `module.exports = { getDefaultConfig: (root) => ({ projectRoot: root, resolver: {}, watchFolders: [] }) };`;
  const cases = [
    {
      what: 'no config: Expo default config for the project',
      files: { 'node_modules/expo/metro-config.js': expoDefault },
      check: (c, root) => assert.equal(c.projectRoot, root),
    },
    {
      what: 'the .config folder, as JSON',
      files: { '.config/metro.json': '{"fromJson": true, "resolver": {"sourceExts": ["js"]}}' },
      check: (c) => {
        assert.equal(c.fromJson, true);
        assert.deepEqual(c.resolver.sourceExts, ['js']);
      },
    },
    {
      what: 'an ES module',
      files: { 'metro.config.mjs': 'export default { fromEsm: true };' },
      check: (c) => assert.equal(c.fromEsm, true),
    },
    {
      what: 'a CommonJS module with an ES default',
      files: { 'metro.config.cjs': 'exports.__esModule = true; exports.default = Promise.resolve({ fromDefault: true });' },
      check: (c) => assert.equal(c.fromDefault, true),
    },
    {
      what: 'TypeScript through Expo\'s loader from the project',
      files: {
        'metro.config.ts': 'const config: object = { viaTs: true };\nexport default config;\n',
        'node_modules/@expo/require-utils/package.json': '{"name": "@expo/require-utils", "main": "index.js"}',
        'node_modules/@expo/require-utils/index.js':
          'exports.loadModule = async (file) => ({ __esModule: true, default: { loadedBy: "expo", file } });',
      },
      check: (c, root) => {
        assert.equal(c.loadedBy, 'expo');
        assert.equal(c.file, path.join(root, 'metro.config.ts'));
      },
    },
    {
      what: 'the project folder before its .config folder',
      files: { 'metro.config.json': '{"first": true}', '.config/metro.js': 'module.exports = { first: false };' },
      check: (c) => assert.equal(c.first, true),
    },
  ];
  for (const c of cases) {
    const root = project(c.files);
    const { config } = await load(root);
    c.check(config, root);
    assert.ok(config.watchFolders.includes(GUEST), c.what);
    assert.equal(typeof config.resolver.resolveRequest, 'function', c.what);
    assert.deepEqual(config.serializer.getModulesRunBeforeMainModule('/e.js'), [PRELUDE], c.what);
  }

  const empty = project({ 'package.json': '{}' });
  await assert.rejects(load(empty), /no Metro config found/);
});
