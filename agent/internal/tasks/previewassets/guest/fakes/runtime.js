'use strict';
// The Run App fakes of the web preview, created once per page as `__QUENLOR_FAKES__`. The web wrappers ask
// it for modules by name: a fake when there is one (nothing for a module faked as absent), else the real
// module, else a stand-in that lets the library load on the web.

var previewsLib = require('./previews.js');
var sheetLib = require('./sheet.js');
var reexport = require('./web/reexport.js');

var g = typeof globalThis !== 'undefined' ? globalThis : (typeof window !== 'undefined' ? window : {});
var PREFIX = '[quenlor-fakes] ';

function warn() {
  var c = g.console;
  if (!c || typeof c.warn !== 'function') return;
  var args = Array.prototype.slice.call(arguments);
  if (typeof args[0] === 'string') args[0] = PREFIX + args[0];
  else args.unshift(PREFIX.trim());
  c.warn.apply(c, args);
}

function frameOf() {
  var f = g.__QUENLOR_FRAME__;
  return f && typeof f === 'object' ? f : null;
}

function deviceOs() {
  var f = frameOf();
  var p = f && (f.platform || (f.config && f.config.device && f.config.device.platform));
  if (p === 'ios' || p === 'android') return p;
  var ua = g.navigator && typeof g.navigator.userAgent === 'string' ? g.navigator.userAgent : '';
  return /android/i.test(ua) ? 'android' : 'ios';
}

function frameId() {
  var f = frameOf();
  var id = f && f.config && f.config.id;
  return id == null ? undefined : String(id);
}

function noopSubscription() { return { remove: function () {} }; }

function substitute(kind, name, os) {
  if (kind === 'native' && name === 'RNGoogleSignin') {
    var c = previewsLib.googleConstants(os);
    var out = { getConstants: function () { return previewsLib.googleConstants(os); } };
    Object.keys(c).forEach(function (k) { out[k] = c[k]; });
    return out;
  }
  if (kind === 'expo' && name === 'ExpoPushTokenManager') {
    return { addListener: noopSubscription, removeListeners: function () {}, removeListener: function () {} };
  }
  if (kind === 'expo' && name === 'ExpoTrackingTransparency') {
    var granted = { status: 'granted', granted: true, canAskAgain: false, expires: 'never' };
    return {
      getPermissionsAsync: function () { return Promise.resolve(granted); },
      requestPermissionsAsync: function () { return Promise.resolve(granted); },
      getTrackingPermissionsAsync: function () { return Promise.resolve(granted); },
      requestTrackingPermissionsAsync: function () { return Promise.resolve(granted); },
      getAdvertisingId: function () { return '00000000-0000-0000-0000-000000000000'; },
      isAvailable: function () { return true; },
    };
  }
  if (kind === 'expo' && name === 'ExpoTaskManager') {
    return {
      EVENT_NAME: previewsLib.TASK_EVENT,
      addListener: noopSubscription,
      removeListeners: function () {},
      removeListener: function () {},
      isAvailableAsync: function () { return Promise.resolve(true); },
      isTaskRegisteredAsync: function () { return Promise.resolve(false); },
      getTaskOptionsAsync: function () { return Promise.resolve(null); },
      getRegisteredTasksAsync: function () { return Promise.resolve([]); },
      unregisterTaskAsync: function () { return Promise.resolve(); },
      unregisterAllTasksAsync: function () { return Promise.resolve(); },
      notifyTaskFinishedAsync: function () { return Promise.resolve(null); },
    };
  }
  return undefined;
}

function createRuntime() {
  var os = deviceOs();
  var sheet = sheetLib.createSheet({ os: os });
  var previews = previewsLib.createPreviews({ os: os, id: frameId(), host: 'This preview', sheet: sheet, warn: warn, global: g });
  var subs = Object.create(null);

  function sub(kind, name) {
    var key = kind + ':' + name;
    if (!(key in subs)) subs[key] = substitute(kind, name, os);
    return subs[key];
  }

  // The real module, else the stand-in; a failing lookup is rethrown only when there is no stand-in.
  function realOrSubstitute(kind, name, getReal) {
    var real;
    try {
      real = typeof getReal === 'function' ? getReal() : undefined;
    } catch (e) {
      var s = sub(kind, name);
      if (s !== undefined) return s;
      throw e;
    }
    return real != null ? real : sub(kind, name);
  }

  function lookup(kind, name, getReal) {
    var n = String(name);
    if (previews.hidden(kind, n)) return undefined;
    var fake = previews.get(kind, n, function () { return realOrSubstitute(kind, n, getReal); });
    if (fake !== undefined) return fake;
    return realOrSubstitute(kind, n, getReal);
  }

  var platforms = typeof WeakMap === 'function' ? new WeakMap() : null;
  var plainPlatform = null;

  function select(choices) {
    if (choices == null || typeof choices !== 'object') return undefined;
    if (os in choices) return choices[os];
    if ('native' in choices) return choices.native;
    return choices.default;
  }

  function platform(real) {
    var cacheable = platforms && real != null && typeof real === 'object';
    if (cacheable && platforms.has(real)) return platforms.get(real);
    if (!cacheable && real == null && plainPlatform) return plainPlatform;
    var p = reexport(real, {
      OS: os, isTV: false, isPad: false, isMacCatalyst: false, select: select,
    });
    if (cacheable) platforms.set(real, p);
    else if (real == null) plainPlatform = p;
    return p;
  }

  function nativeModules(real) {
    var base = real != null && typeof real === 'object' ? real : {};
    if (typeof Proxy !== 'function') {
      var copy = reexport(base, {});
      previews.names('native').forEach(function (n) {
        Object.defineProperty(copy, n, { enumerable: true, configurable: true, get: function () {
          return lookup('native', n, function () { return base[n]; });
        } });
      });
      return copy;
    }
    function keys() {
      var out = Object.keys(base).filter(function (k) { return !previews.hidden('native', k); });
      previews.names('native').forEach(function (n) { if (out.indexOf(n) < 0) out.push(n); });
      return out;
    }
    return new Proxy({}, {
      get: function (_, key) {
        if (typeof key !== 'string') return base[key];
        return lookup('native', key, function () { return base[key]; });
      },
      has: function (_, key) {
        return typeof key === 'string' ? lookup('native', key, function () { return base[key]; }) != null : key in base;
      },
      ownKeys: function () { return keys(); },
      getOwnPropertyDescriptor: function (_, key) {
        if (typeof key !== 'string' || keys().indexOf(key) < 0) return undefined;
        return { value: lookup('native', key, function () { return base[key]; }), writable: true, enumerable: true, configurable: true };
      },
      set: function (_, key, value) { base[key] = value; return true; },
    });
  }

  function turboModuleRegistry(real) {
    function find(name) {
      var m = lookup('native', name, function () {
        if (real && typeof real.get === 'function') return real.get(name);
        return undefined;
      });
      return m == null ? null : m;
    }
    return reexport(real, {
      get: find,
      getEnforcing: function (name) {
        var m = find(name);
        if (m == null) {
          throw new Error("TurboModuleRegistry.getEnforcing(...): '" + name +
            "' could not be found. Verify that a module by this name is registered in the native binary.");
        }
        return m;
      },
    });
  }

  return {
    os: os,
    identity: previews.identity,
    sheet: sheet,
    warn: warn,
    expoModule: function (name, getReal) { return lookup('expo', name, getReal); },
    nativeModule: function (name, getReal) { return lookup('native', name, getReal); },
    nitroModule: function (name) { return lookup('nitro', name, undefined); },
    platform: platform,
    nativeModules: nativeModules,
    turboModuleRegistry: turboModuleRegistry,
  };
}

if (!g.__QUENLOR_FAKES__) g.__QUENLOR_FAKES__ = createRuntime();
g.__QUENLOR_RUN_APP__ = true;

module.exports = g.__QUENLOR_FAKES__;
