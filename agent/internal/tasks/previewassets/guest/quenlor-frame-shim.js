/*
 * Quenlor phone-frame shim.
 *
 * Loaded into a web build of a phone app that the desktop shows inside a
 * phone frame. It makes the page look like the framed device: platform,
 * colour scheme, safe areas, pixel ratio, locale. It reports to the page
 * that hosts the frame (hello, variant state, missing native modules and
 * errors) and takes new settings from it.
 *
 * The settings come from the URL query parameter "quenlorFrame": base64url
 * of UTF-8 JSON {v: 1, device: {platform, width, height, dpr}, scheme,
 * fontScale, locale, insets: {top, right, bottom, left}, statusBarHeight, id}.
 *
 * The shim does nothing outside a browser window, on a second load, or
 * without settings. An app may also include this file directly.
 */
(function () {
  'use strict';

  var w = typeof window !== 'undefined' ? window : undefined;
  if (!w || typeof w.document === 'undefined' || !w.document) return;
  if (w.__QUENLOR_FRAME_SHIM_LOADED__) return;
  try {
    Object.defineProperty(w, '__QUENLOR_FRAME_SHIM_LOADED__', { value: true, configurable: true });
  } catch (e) {
    w.__QUENLOR_FRAME_SHIM_LOADED__ = true;
  }

  var doc = w.document;
  var STORAGE_KEY = 'quenlor.frame.config';
  var SHIM_VERSION = '2';
  var MAX_TEXT = 2000;
  var MAX_ERRORS = 20;
  var SIDES = ['top', 'right', 'bottom', 'left'];

  var parentWindow = null;
  try {
    if (w.parent && w.parent !== w) parentWindow = w.parent;
  } catch (e) {
    parentWindow = null;
  }

  // ---------------------------------------------------------------------
  // Settings

  function decodeBase64Url(text) {
    var b64 = String(text).replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '');
    if (!/^[A-Za-z0-9+/]*$/.test(b64) || b64.length % 4 === 1) return null;
    while (b64.length % 4 !== 0) b64 += '=';
    var binary;
    if (typeof w.atob === 'function') {
      binary = w.atob(b64);
    } else if (typeof atob === 'function') {
      binary = atob(b64);
    } else {
      return null;
    }
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    if (typeof TextDecoder === 'function') return new TextDecoder('utf-8').decode(bytes);
    var escaped = '';
    for (var j = 0; j < bytes.length; j++) escaped += '%' + ('0' + bytes[j].toString(16)).slice(-2);
    return decodeURIComponent(escaped);
  }

  function validConfig(cfg) {
    return !!cfg && typeof cfg === 'object' && cfg.v === 1 && !!cfg.device && typeof cfg.device === 'object';
  }

  function parseParam(text) {
    if (typeof text !== 'string' || text === '') return null;
    try {
      var cfg = JSON.parse(decodeBase64Url(text));
      return validConfig(cfg) ? cfg : null;
    } catch (e) {
      return null;
    }
  }

  function sessionStore() {
    try {
      return w.sessionStorage || null;
    } catch (e) {
      return null;
    }
  }

  function queryParam() {
    var search = '';
    try {
      search = (w.location && w.location.search) || '';
    } catch (e) {
      return null;
    }
    if (typeof URLSearchParams === 'function') return new URLSearchParams(search).get('quenlorFrame');
    var m = /[?&]quenlorFrame=([^&#]*)/.exec(search);
    return m ? decodeURIComponent(m[1].replace(/\+/g, ' ')) : null;
  }

  function findConfig() {
    var param = queryParam();
    if (param !== null) {
      var cfg = parseParam(param);
      if (cfg) {
        var store = sessionStore();
        try {
          if (store) store.setItem(STORAGE_KEY, param);
        } catch (e) {
          // A page without storage still gets its settings.
        }
        return cfg;
      }
    }
    if (!parentWindow) return null;
    var saved = null;
    try {
      var s = sessionStore();
      saved = s ? s.getItem(STORAGE_KEY) : null;
    } catch (e) {
      saved = null;
    }
    return parseParam(saved);
  }

  var config = findConfig();
  if (!config) return;

  function num(v, fallback) {
    var n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
    return isFinite(n) ? n : fallback;
  }

  function settingsOf(cfg) {
    var device = cfg.device || {};
    var insets = cfg.insets && typeof cfg.insets === 'object' ? cfg.insets : {};
    var locale = typeof cfg.locale === 'string' && cfg.locale !== '' ? cfg.locale : null;
    return {
      platform: typeof device.platform === 'string' ? device.platform : 'ios',
      width: num(device.width, 0),
      height: num(device.height, 0),
      dpr: num(device.dpr, 1) > 0 ? num(device.dpr, 1) : 1,
      scheme: cfg.scheme === 'dark' ? 'dark' : 'light',
      fontScale: num(cfg.fontScale, 1),
      locale: locale,
      insets: {
        top: num(insets.top, 0),
        right: num(insets.right, 0),
        bottom: num(insets.bottom, 0),
        left: num(insets.left, 0),
      },
      statusBarHeight: num(cfg.statusBarHeight, 0),
      id: cfg.id,
    };
  }

  var settings = settingsOf(config);
  var subscribers = [];

  // ---------------------------------------------------------------------
  // Messages to the host

  function post(type, fields) {
    if (!parentWindow) return;
    var msg = { source: 'quenlor-frame', id: settings.id, type: type };
    if (fields) for (var k in fields) if (Object.prototype.hasOwnProperty.call(fields, k)) msg[k] = fields[k];
    try {
      parentWindow.postMessage(msg, '*');
    } catch (e) {
      // A message that cannot be cloned is dropped rather than thrown into the app.
    }
  }

  // ---------------------------------------------------------------------
  // Global object

  var frame = {
    version: SHIM_VERSION,
    subscribe: function (fn) {
      if (typeof fn !== 'function') return function () {};
      subscribers.push(fn);
      return function () {
        var i = subscribers.indexOf(fn);
        if (i >= 0) subscribers.splice(i, 1);
      };
    },
    applyPlatform: function (Platform) {
      if (!Platform || (typeof Platform !== 'object' && typeof Platform !== 'function')) return Platform;
      if (Platform.__quenlorFramePatched) return Platform;
      try {
        Object.defineProperty(Platform, 'OS', {
          configurable: true,
          enumerable: true,
          get: function () {
            return settings.platform;
          },
        });
      } catch (e) {
        try {
          Platform.OS = settings.platform;
        } catch (e2) {
          // A frozen Platform stays as it is.
        }
      }
      var select = function (spec) {
        if (spec == null || typeof spec !== 'object') return undefined;
        var order = ['web', settings.platform, 'native', 'default'];
        for (var i = 0; i < order.length; i++) {
          if (Object.prototype.hasOwnProperty.call(spec, order[i])) return spec[order[i]];
        }
        return undefined;
      };
      try {
        Platform.select = select;
        Object.defineProperty(Platform, '__quenlorFramePatched', { value: true, configurable: true });
      } catch (e) {
        // As above.
      }
      return Platform;
    },
  };

  function refreshGlobal() {
    frame.config = config;
    frame.platform = settings.platform;
    frame.scheme = settings.scheme;
    frame.fontScale = settings.fontScale;
    frame.locale = settings.locale;
    frame.insets = {
      top: settings.insets.top,
      right: settings.insets.right,
      bottom: settings.insets.bottom,
      left: settings.insets.left,
    };
    frame.initialWindowMetrics = {
      insets: frame.insets,
      frame: {
        x: 0,
        y: 0,
        width: num(w.innerWidth, 0) > 0 ? w.innerWidth : settings.width,
        height: num(w.innerHeight, 0) > 0 ? w.innerHeight : settings.height,
      },
    };
  }
  refreshGlobal();
  w.__QUENLOR_FRAME__ = frame;

  // ---------------------------------------------------------------------
  // Colour scheme

  var SCHEME_QUERY = /prefers-color-scheme\s*:\s*(dark|light)/i;
  var realMatchMedia = typeof w.matchMedia === 'function' ? w.matchMedia.bind(w) : null;
  var schemeLists = [];

  function schemeList(query, wanted) {
    var listeners = [];
    var list = {
      media: String(query),
      onchange: null,
      addListener: function (fn) {
        if (typeof fn === 'function' && listeners.indexOf(fn) < 0) listeners.push(fn);
      },
      removeListener: function (fn) {
        var i = listeners.indexOf(fn);
        if (i >= 0) listeners.splice(i, 1);
      },
      addEventListener: function (type, fn) {
        if (type === 'change') list.addListener(fn);
      },
      removeEventListener: function (type, fn) {
        if (type === 'change') list.removeListener(fn);
      },
      dispatchEvent: function () {
        return true;
      },
    };
    Object.defineProperty(list, 'matches', {
      enumerable: true,
      get: function () {
        return settings.scheme === wanted;
      },
    });
    list._notify = function () {
      var event = { type: 'change', matches: list.matches, media: list.media };
      var all = listeners.slice();
      if (typeof list.onchange === 'function') all.push(list.onchange);
      for (var i = 0; i < all.length; i++) {
        try {
          all[i].call(list, event);
        } catch (e) {
          // One listener's fault does not stop the others.
        }
      }
    };
    schemeLists.push(list);
    return list;
  }

  w.matchMedia = function (query) {
    var m = SCHEME_QUERY.exec(String(query));
    if (m) return schemeList(query, m[1].toLowerCase());
    if (realMatchMedia) return realMatchMedia(query);
    return schemeList(query, '\u0000');
  };

  // ---------------------------------------------------------------------
  // Safe areas in computed styles

  var SAFE_VALUE = /^\s*(?:env|constant)\(\s*safe-area-inset-(top|right|bottom|left)\s*(?:,[^)]*)?\)\s*$/i;
  var realComputedStyle = typeof w.getComputedStyle === 'function' ? w.getComputedStyle.bind(w) : null;

  function camel(name) {
    return name.replace(/-([a-z])/g, function (_, c) {
      return c.toUpperCase();
    });
  }

  function inlineValue(style, name) {
    var v = '';
    try {
      if (typeof style.getPropertyValue === 'function') v = style.getPropertyValue(name) || '';
    } catch (e) {
      v = '';
    }
    if (!v && typeof style[camel(name)] === 'string') v = style[camel(name)];
    return v;
  }

  if (realComputedStyle) {
    w.getComputedStyle = function (el, pseudo) {
      var computed = realComputedStyle(el, pseudo);
      var inline = el && el.style;
      if (!inline || !computed) return computed;
      var overrides = null;
      ['padding', 'margin'].forEach(function (prop) {
        SIDES.forEach(function (side) {
          var name = prop + '-' + side;
          var m = SAFE_VALUE.exec(inlineValue(inline, name));
          if (!m) return;
          overrides = overrides || {};
          overrides[name] = settings.insets[m[1].toLowerCase()] + 'px';
          overrides[camel(name)] = overrides[name];
        });
      });
      if (!overrides || typeof Proxy !== 'function') return computed;
      var answers = overrides;
      return new Proxy(computed, {
        get: function (target, key) {
          if (key === 'getPropertyValue') {
            return function (name) {
              return Object.prototype.hasOwnProperty.call(answers, name) ? answers[name] : target.getPropertyValue(name);
            };
          }
          if (typeof key === 'string' && Object.prototype.hasOwnProperty.call(answers, key)) return answers[key];
          var v = target[key];
          return typeof v === 'function' ? v.bind(target) : v;
        },
      });
    };
  }

  // ---------------------------------------------------------------------
  // Applying the settings

  function defineGetter(obj, name, get) {
    try {
      Object.defineProperty(obj, name, { configurable: true, enumerable: true, get: get });
    } catch (e) {
      // Left as the browser has it.
    }
  }

  defineGetter(w, 'devicePixelRatio', function () {
    return settings.dpr;
  });
  var nav = w.navigator;
  var realLanguage = nav ? nav.language : undefined;
  var realLanguages = nav ? nav.languages : undefined;
  if (nav) {
    defineGetter(nav, 'language', function () {
      return settings.locale || realLanguage;
    });
    defineGetter(nav, 'languages', function () {
      return settings.locale ? [settings.locale] : realLanguages;
    });
  }

  function applySettings() {
    var root = doc.documentElement;
    if (root) {
      if (root.style && typeof root.style.setProperty === 'function') {
        root.style.setProperty('color-scheme', settings.scheme);
        SIDES.forEach(function (side) {
          root.style.setProperty('--quenlor-safe-' + side, settings.insets[side] + 'px');
        });
        root.style.setProperty('--quenlor-status-bar', settings.statusBarHeight + 'px');
        root.style.setProperty('--quenlor-font-scale', String(settings.fontScale));
      }
      if (typeof root.setAttribute === 'function') {
        root.setAttribute('data-quenlor-scheme', settings.scheme);
        if (settings.locale) root.setAttribute('lang', settings.locale);
      }
    }
    var head = doc.head;
    if (head && typeof doc.createElement === 'function') {
      var meta = typeof doc.querySelector === 'function' ? doc.querySelector('meta[name="color-scheme"]') : null;
      if (!meta) {
        meta = doc.createElement('meta');
        meta.setAttribute('name', 'color-scheme');
        head.appendChild(meta);
      }
      meta.setAttribute('content', settings.scheme);
    }
  }
  applySettings();

  // ---------------------------------------------------------------------
  // Errors and missing native modules

  var MISSING_MODULE = [
    /TurboModuleRegistry\.getEnforcing\(\.\.\.\): '([^']+)' could not be found/,
    /Cannot find native module '([^']+)'/,
    /The package '([^']+)' doesn't seem to be linked/,
    /requireNativeComponent: "?'?([A-Za-z0-9_]+)'?"? was not found/,
    /NativeModule:? ([A-Za-z0-9_]+) is null/,
    /The method or property ([A-Za-z0-9@/_-]+)\.[A-Za-z0-9_]+ is not available on web/,
    /Native module cannot be null/,
  ];
  var reportedModules = {};
  var reportedErrors = 0;

  function textOf(value) {
    if (typeof value === 'string') return value;
    if (value && typeof value === 'object' && typeof value.message === 'string') {
      return value.name && value.name !== 'Error' ? value.name + ': ' + value.message : value.message;
    }
    try {
      var json = JSON.stringify(value);
      if (typeof json === 'string') return json;
    } catch (e) {
      // Falls through to the plain text.
    }
    try {
      return String(value);
    } catch (e) {
      return '';
    }
  }

  function report(text) {
    var message = String(text).slice(0, MAX_TEXT);
    for (var i = 0; i < MISSING_MODULE.length; i++) {
      var m = MISSING_MODULE[i].exec(message);
      if (!m) continue;
      var name = m[1] || 'a native module';
      if (Object.prototype.hasOwnProperty.call(reportedModules, name)) return;
      reportedModules[name] = true;
      post('native-module-missing', { module: name, message: message });
      return;
    }
    if (reportedErrors >= MAX_ERRORS) return;
    reportedErrors++;
    post('error', { message: message });
  }

  var cons = w.console;
  if (cons && typeof cons.error === 'function') {
    var realError = cons.error;
    cons.error = function () {
      try {
        var parts = [];
        for (var i = 0; i < arguments.length; i++) parts.push(textOf(arguments[i]));
        report(parts.join(' '));
      } catch (e) {
        // Reporting never breaks the app's own logging.
      }
      return realError.apply(this, arguments);
    };
  }

  if (typeof w.addEventListener === 'function') {
    w.addEventListener('error', function (event) {
      if (!event) return;
      report(event.error != null ? textOf(event.error) : textOf(event.message || 'Script error'));
    });
    w.addEventListener('unhandledrejection', function (event) {
      report(textOf(event ? event.reason : undefined));
    });
  }

  // ---------------------------------------------------------------------
  // Variants

  var lastVariants;

  function variantsText() {
    try {
      var v = w.__quenlorVariants;
      return v === undefined ? undefined : JSON.stringify(v);
    } catch (e) {
      return undefined;
    }
  }

  function reportVariants(force) {
    var text = variantsText();
    if (!force && text === lastVariants) return;
    lastVariants = text;
    if (text === undefined) return;
    var v = w.__quenlorVariants || {};
    post('variants', { registry: v.registry, selection: v.selection });
  }

  var setTimer = typeof w.setInterval === 'function' ? w.setInterval : typeof setInterval === 'function' ? setInterval : null;
  if (setTimer) {
    var timer = setTimer.call(w, function () {
      reportVariants(false);
    }, 500);
    if (timer && typeof timer.unref === 'function') timer.unref();
  }

  // ---------------------------------------------------------------------
  // Messages from the host

  function fireResize() {
    if (typeof w.dispatchEvent !== 'function') return;
    var event;
    try {
      event = typeof w.Event === 'function' ? new w.Event('resize') : null;
    } catch (e) {
      event = null;
    }
    if (!event && doc && typeof doc.createEvent === 'function') {
      event = doc.createEvent('Event');
      event.initEvent('resize', false, false);
    }
    if (event) w.dispatchEvent(event);
  }

  function replaceConfig(cfg) {
    var oldScheme = settings.scheme;
    config = cfg;
    settings = settingsOf(cfg);
    refreshGlobal();
    applySettings();
    if (settings.scheme !== oldScheme) {
      for (var i = 0; i < schemeLists.length; i++) schemeLists[i]._notify();
    }
    var subs = subscribers.slice();
    for (var j = 0; j < subs.length; j++) {
      try {
        subs[j](cfg);
      } catch (e) {
        // One subscriber's fault does not stop the others.
      }
    }
    fireResize();
  }

  if (typeof w.addEventListener === 'function') {
    w.addEventListener('message', function (event) {
      if (!event || !parentWindow || event.source !== parentWindow) return;
      var data = event.data;
      if (!data || typeof data !== 'object' || data.source !== 'quenlor-host') return;
      if (data.type === 'config') {
        var next = data.config;
        if (next && typeof next === 'object' && next.v === 1) replaceConfig(next);
      } else if (data.type === 'set-variant') {
        if (typeof data.slot !== 'string' || typeof data.name !== 'string') return;
        if (typeof w.__quenlorSetVariant === 'function') {
          try {
            w.__quenlorSetVariant(data.slot, data.name);
          } catch (e) {
            report(textOf(e));
          }
        }
        reportVariants(true);
      }
    });
  }

  post('hello', { v: 1, shim: SHIM_VERSION });
})();
