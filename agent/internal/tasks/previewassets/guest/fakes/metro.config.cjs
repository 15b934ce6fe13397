// Metro config for the phone-frame web preview, given to Expo through
// EXPO_OVERRIDE_METRO_CONFIG. It loads the project's own config and, for web
// bundles only, runs the frame shim and the Run App fakes before the app's
// code and puts fakes in place of native-only modules. Nothing in the
// project changes.
//
// The project root is QUENLOR_FRAME_PROJECT_ROOT, else the current folder.
'use strict';

const fs = require('fs');
const path = require('path');
const { pathToFileURL } = require('url');

// Node gives this file's folder with symbolic links resolved, as Metro
// gives the paths of the files it resolves.
const FAKES_DIR = __dirname;
const GUEST_DIR = path.resolve(__dirname, '..');
const PRELUDE = path.join(FAKES_DIR, 'web', 'prelude.js');
const MARK = Symbol.for('quenlor.frame.wrapped');

const CONFIG_NAMES = ['metro.config', path.join('.config', 'metro')];
const CONFIG_EXTENSIONS = ['.js', '.cjs', '.mjs', '.ts', '.cts', '.mts', '.json'];

// Imports from a faked package that lead to a wrapper instead.
const WRAPPERS = {
  'react-native': 'web/react-native.js',
  'react-native-web': 'web/react-native.js',
  'react-native-web/dist/index': 'web/react-native.js',
  'react-native-web/dist/exports/Platform': 'web/rnw-platform.js',
  'react-native-web/dist/exports/NativeModules': 'web/rnw-native-modules.js',
  'react-native-web/dist/exports/AppRegistry': 'web/rnw-app-registry.js',
  expo: 'web/expo.js',
  'expo-modules-core': 'web/expo-modules-core.js',
  'react-native-nitro-modules': 'web/react-native-nitro-modules.js',
};

// Packages whose web files give way to their native ones.
const WHOLLY_FAKED = new Set([
  'expo-apple-authentication',
  '@react-native-google-signin/google-signin',
  'expo-iap',
  'react-native-iap',
  'react-native-purchases',
  'expo-tracking-transparency',
  'expo-store-review',
  'expo-background-task',
  'expo-task-manager',
]);

// Packages of which single files are replaced by carried ones.
const FILE_TABLES = {
  'expo-notifications': {
    'build/getDevicePushTokenAsync': 'web/expo-notifications/getDevicePushTokenAsync.js',
    'build/PushTokenManager': 'web/expo-notifications/PushTokenManager.js',
    'build/ServerRegistrationModule': 'web/expo-notifications/ServerRegistrationModule.js',
  },
};

const UI_FILE = /(Button|View)(\.web)?\.[cm]?js$/;
const PLATFORM_SUFFIX = /\.(web|native|ios|android)$/;
const NATIVE_SUFFIX = /\.(native|ios|android)$/;
const EXPO_FX = /[\\/]expo[\\/]build[\\/]Expo\.fx(\.web)?\.js$/;

function projectRoot() {
  const root = process.env.QUENLOR_FRAME_PROJECT_ROOT;
  return path.resolve(root && root !== '' ? root : process.cwd());
}

function realPath(p) {
  try {
    return fs.realpathSync(p);
  } catch (e) {
    return path.resolve(p);
  }
}

function isFile(p) {
  try {
    return fs.statSync(p).isFile();
  } catch (e) {
    return false;
  }
}

function inside(file, dir) {
  const rel = path.relative(dir, file);
  return rel !== '' && !rel.startsWith('..') && !path.isAbsolute(rel);
}

// The package a file belongs to: the name after the last /node_modules/ in
// its path (two elements for a scoped name), and the file's path in it
// without extension and platform suffix.
function packageOf(file) {
  const p = String(file).split(path.sep).join('/').replace(/\\/g, '/');
  const at = p.lastIndexOf('/node_modules/');
  if (at < 0) return null;
  const parts = p.slice(at + '/node_modules/'.length).split('/');
  const count = parts[0].startsWith('@') ? 2 : 1;
  if (parts.length <= count || parts[0] === '') return null;
  const name = parts.slice(0, count).join('/');
  let inner = parts.slice(count).join('/');
  const ext = path.posix.extname(inner);
  if (ext !== '') inner = inner.slice(0, -ext.length);
  inner = inner.replace(PLATFORM_SUFFIX, '');
  return { name, inner };
}

function isFakedPackage(name) {
  return WHOLLY_FAKED.has(name) || Object.prototype.hasOwnProperty.call(FILE_TABLES, name);
}

function sourceFile(filePath) {
  return { type: 'sourceFile', filePath };
}

// What a resolved file of a faked package becomes, or null to keep it.
function replacementOf(filePath) {
  const pkg = packageOf(filePath);
  if (!pkg) return null;
  const table = FILE_TABLES[pkg.name];
  if (table && Object.prototype.hasOwnProperty.call(table, pkg.inner)) return path.join(FAKES_DIR, table[pkg.inner]);
  if (!WHOLLY_FAKED.has(pkg.name) || UI_FILE.test(filePath)) return null;
  const ext = path.extname(filePath);
  const stem = filePath.slice(0, filePath.length - ext.length);
  if (NATIVE_SUFFIX.test(stem)) return null;
  const base = stem.replace(/\.web$/, '');
  const native = base + '.native' + ext;
  if (isFile(native)) return native;
  if (base !== stem && isFile(base + ext)) return base + ext;
  return null;
}

function makeResolver(upstream, root) {
  const next = (context, moduleName, platform) =>
    typeof upstream === 'function'
      ? upstream(context, moduleName, platform)
      : context.resolveRequest(context, moduleName, platform);

  const resolveRequest = (context, moduleName, platform) => {
    if (platform !== 'web') return next(context, moduleName, platform);
    const origin = context.originModulePath || '';

    // Imports from the guest files: relative and absolute ones as usual,
    // packages from the project.
    if (inside(origin, GUEST_DIR)) {
      if (moduleName.startsWith('.') || path.isAbsolute(moduleName)) return next(context, moduleName, platform);
      const fromProject = Object.assign({}, context, { originModulePath: path.join(root, 'package.json') });
      return next(fromProject, moduleName, platform);
    }

    // Expo's side-effect import of its winter module brings the prelude
    // into every web bundle.
    if (moduleName === './winter' && EXPO_FX.test(origin)) return sourceFile(PRELUDE);

    const from = packageOf(origin);
    if (from && isFakedPackage(from.name) && Object.prototype.hasOwnProperty.call(WRAPPERS, moduleName)) {
      return sourceFile(path.join(FAKES_DIR, WRAPPERS[moduleName]));
    }

    const result = next(context, moduleName, platform);
    if (result && result.type === 'sourceFile' && typeof result.filePath === 'string') {
      const replacement = replacementOf(result.filePath);
      if (replacement) return Object.assign({}, result, { filePath: replacement });
    }
    return result;
  };
  resolveRequest[MARK] = true;
  return resolveRequest;
}

function wrapRunBefore(serializer) {
  const original = serializer.getModulesRunBeforeMainModule;
  if (typeof original === 'function' && original[MARK]) return;
  const wrapped = function (entryFilePath) {
    const before = typeof original === 'function' ? original.apply(this, arguments) : [];
    const list = Array.isArray(before) ? before.filter((m) => m !== PRELUDE) : [];
    return [PRELUDE].concat(list);
  };
  wrapped[MARK] = true;
  serializer.getModulesRunBeforeMainModule = wrapped;
}

function withFakes(config, root) {
  const out = Object.assign({}, config);

  const folders = Array.isArray(config.watchFolders) ? config.watchFolders.slice() : [];
  if (!folders.includes(GUEST_DIR)) folders.push(GUEST_DIR);
  out.watchFolders = folders;

  // The project's own serializer object gets the prelude too, so that
  // anything holding on to it sees the same list.
  if (!config.serializer || typeof config.serializer !== 'object') out.serializer = {};
  else out.serializer = config.serializer;
  wrapRunBefore(out.serializer);

  const resolver = config.resolver && typeof config.resolver === 'object' ? config.resolver : {};
  out.resolver = Object.assign({}, resolver);
  if (!(typeof resolver.resolveRequest === 'function' && resolver.resolveRequest[MARK])) {
    out.resolver.resolveRequest = makeResolver(resolver.resolveRequest, root);
  }
  return out;
}

function findProjectConfig(root) {
  const self = realPath(__filename);
  for (const name of CONFIG_NAMES) {
    for (const ext of CONFIG_EXTENSIONS) {
      const candidate = path.join(root, name + ext);
      if (isFile(candidate) && realPath(candidate) !== self) return candidate;
    }
  }
  return null;
}

function fromProject(root, request) {
  try {
    return require.resolve(request, { paths: [root] });
  } catch (e) {
    return null;
  }
}

function unwrapDefault(mod) {
  if (mod && (typeof mod === 'object' || typeof mod === 'function') && mod.__esModule && 'default' in mod) {
    return mod.default;
  }
  return mod;
}

// Expo's own config loader, when the project has one: it handles
// TypeScript and ES modules the way Expo does.
function expoLoader(root) {
  for (const request of ['@expo/require-utils', 'expo/node_modules/@expo/require-utils']) {
    const found = fromProject(root, request);
    if (!found) continue;
    try {
      const utils = require(found);
      if (typeof utils.loadModule === 'function') return (file) => utils.loadModule(file);
      if (typeof utils.loadModuleSync === 'function') return (file) => utils.loadModuleSync(file);
    } catch (e) {
      // Falls back to the plain loader.
    }
  }
  return null;
}

async function loadPlainly(file) {
  if (/\.m[jt]s$/.test(file)) return (await import(pathToFileURL(file).href)).default;
  try {
    return unwrapDefault(require(file));
  } catch (e) {
    if (e && e.code === 'ERR_REQUIRE_ESM') return (await import(pathToFileURL(file).href)).default;
    throw e;
  }
}

async function loadProjectConfig(root) {
  const file = findProjectConfig(root);
  if (file) {
    if (path.extname(file) === '.json') return JSON.parse(fs.readFileSync(file, 'utf8'));
    const load = expoLoader(root);
    if (!load) return loadPlainly(file);
    try {
      return unwrapDefault(await load(file));
    } catch (err) {
      // A loader of another shape: the plain way, and the first error when
      // that fails too.
      try {
        return await loadPlainly(file);
      } catch (e) {
        throw err;
      }
    }
  }
  for (const request of ['expo/metro-config', '@expo/metro-config']) {
    const found = fromProject(root, request);
    if (!found) continue;
    const metroConfig = require(found);
    if (typeof metroConfig.getDefaultConfig === 'function') return metroConfig.getDefaultConfig(root);
  }
  throw new Error(`[quenlor-fakes] no Metro config found for the project in ${root}, and Expo's default config isn't installed there`);
}

async function build() {
  const root = projectRoot();
  const config = await loadProjectConfig(root);
  // A config that is a function belongs to the project alone.
  if (typeof config === 'function') return config;
  if (!config || typeof config !== 'object') return config;
  return withFakes(config, root);
}

// Started only when someone waits for it.
let pending = null;
module.exports = {
  then(onFulfilled, onRejected) {
    if (!pending) pending = build();
    return pending.then(onFulfilled, onRejected);
  },
};
