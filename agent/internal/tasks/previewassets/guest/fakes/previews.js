'use strict';
// The fake native modules of the web preview: sign-in, purchases, push tokens, tracking, store review and
// background tasks. Each fake answers the way the phone's Run App does, with the same prompts, and forwards
// every member it does not define to the real module.

var OWN_BUILD = "your app's own build (the Install or Emulators screen in Quenlor)";
var ASK = '\n\nAsk your Quenlor chat to help set up the real one.';
var DEFAULT_HOST = 'This preview';
var AUDIENCE = 'quenlor.run-app.preview';
var PACKAGE = 'quenlor.run-app.preview';
var EMAIL = 'preview.user@example.com';
var APPLE_ISSUER = 'https://appleid.apple.com';
var GOOGLE_ISSUER = 'https://accounts.google.com';
var PREFIX = 'quenlor-preview-';
var TASK_EVENT = 'TaskManager.executeTask';
var DAY_MS = 24 * 60 * 60 * 1000;

// ---- identity -------------------------------------------------------------------------------------------

function djb2(text) {
  var h = 5381;
  var s = String(text);
  for (var i = 0; i < s.length; i++) h = (h * 33 + s.charCodeAt(i)) % 4294967296;
  return h;
}

function hex8(n) {
  return ('00000000' + n.toString(16)).slice(-8);
}

function identity(rawId) {
  var id = rawId == null || rawId === '' ? 'default' : String(rawId);
  id = id.replace(/[^A-Za-z0-9._-]/g, '_');
  return {
    id: id,
    personaId: 'preview-' + djb2(id).toString(16),
    givenName: 'Preview',
    familyName: 'User',
    name: 'Preview User',
    email: EMAIL,
  };
}

function fakeUuid(ident) {
  var hex = [ident.personaId, ident.id + 'x', ident.id + 'y', ident.id + 'z']
    .map(function (s) { return djb2(s).toString(16); }).join('');
  hex = (hex + '00000000000000000000000000000000').slice(0, 32).toUpperCase();
  return hex.slice(0, 8) + '-' + hex.slice(8, 12) + '-' + hex.slice(12, 16) + '-' + hex.slice(16, 20) + '-' +
    hex.slice(20);
}

var B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

function utf8(text) {
  var out = [];
  var s = String(text);
  for (var i = 0; i < s.length; i++) {
    var c = s.codePointAt(i);
    if (c > 0xffff) i++;
    if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
    if (c < 0x80) out.push(c);
    else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
    else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
  }
  return out;
}

function base64url(text) {
  var b = utf8(text);
  var out = '';
  for (var i = 0; i < b.length; i += 3) {
    var n = (b[i] << 16) | ((b[i + 1] || 0) << 8) | (b[i + 2] || 0);
    out += B64[(n >> 18) & 63] + B64[(n >> 12) & 63];
    if (i + 1 < b.length) out += B64[(n >> 6) & 63];
    if (i + 2 < b.length) out += B64[n & 63];
  }
  return out;
}

function fakeJwt(claims, nowMs) {
  var now = Math.floor((nowMs == null ? Date.now() : nowMs) / 1000);
  var body = {};
  Object.keys(claims || {}).forEach(function (k) { if (claims[k] !== undefined) body[k] = claims[k]; });
  body.iat = now;
  body.exp = now + 3600;
  body.quenlor_preview = true;
  return base64url(JSON.stringify({ alg: 'none', typ: 'JWT' })) + '.' + base64url(JSON.stringify(body)) + '.';
}

function randomId() {
  return Date.now().toString(36) + Math.floor(Math.random() * 1e9).toString(36);
}

function failure(code, message) {
  var e = new Error(message);
  e.code = code;
  return e;
}

function notes(host) {
  return {
    signIn: function (name) {
      return host + ' fakes this sign-in. The real one only works in ' + OWN_BUILD + '.' + ASK +
        '\n\nContinue as ' + name + '?';
    },
    purchase: host + " fakes purchases, so you won't be charged. Real purchases only work in " + OWN_BUILD +
      '.' + ASK,
    tracking: host + ' fakes the App Tracking Transparency prompt; the real one appears in ' + OWN_BUILD + '.' +
      ASK,
    review: function (store) {
      return host + ' fakes the ' + store +
        " review prompt. The real one rates your published app, from your app's own build." + ASK;
    },
  };
}

function googleConstants(os) {
  var android = os === 'android';
  return {
    SIGN_IN_CANCELLED: android ? '12501' : '-5',
    SIGN_IN_REQUIRED: android ? '4' : '-4',
    IN_PROGRESS: 'ASYNC_OP_IN_PROGRESS',
    PLAY_SERVICES_NOT_AVAILABLE: android ? 'PLAY_SERVICES_NOT_AVAILABLE' : '-1',
    BUTTON_SIZE_ICON: 2,
    BUTTON_SIZE_STANDARD: 0,
    BUTTON_SIZE_WIDE: 1,
  };
}

// ---- small helpers --------------------------------------------------------------------------------------

function emitter(warn) {
  var byName = Object.create(null);
  return {
    addListener: function (name, fn) {
      (byName[name] = byName[name] || []).push(fn);
      var self = this;
      return { remove: function () { self.removeListener(name, fn); } };
    },
    removeListener: function (name, fn) {
      var list = byName[name];
      if (!list) return;
      var i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    },
    removeAllListeners: function (name) {
      if (name == null) byName = Object.create(null);
      else delete byName[name];
    },
    listenerCount: function (name) { return (byName[name] || []).length; },
    emit: function (name) {
      var args = Array.prototype.slice.call(arguments, 1);
      (byName[name] || []).slice().forEach(function (fn) {
        try { fn.apply(null, args); } catch (e) { warn('a "' + name + '" listener failed: ' + e); }
      });
    },
  };
}

function listSkus(value) {
  if (value == null) return [];
  if (Array.isArray(value)) return value.map(String);
  return [String(value)];
}

// ---- the fake store -------------------------------------------------------------------------------------

function createStore(ctx) {
  var os = ctx.os;
  var ios = os !== 'android';
  var kinds = Object.create(null); // sku -> "subs" | "inapp", as asked for
  var held = []; // {purchase, type}
  var seq = 0;

  function title(sku) {
    return String(sku).split(/[._-]/).filter(function (w) { return w !== ''; }).map(function (w) {
      return w.charAt(0).toUpperCase() + w.slice(1);
    }).join(' ');
  }

  function product(sku, type) {
    var subs = type === 'subs';
    kinds[sku] = subs ? 'subs' : 'inapp';
    var price = subs ? 4.99 : 0.99;
    var shown = '$' + price;
    var name = title(sku);
    var p = {
      id: sku, productId: sku, title: name, displayName: name, description: name + ' (preview)',
      price: price, displayPrice: shown, localizedPrice: shown, currency: 'USD',
      type: subs ? 'subs' : 'inapp', platform: ios ? 'ios' : 'android',
    };
    if (ios) {
      p.typeIOS = subs ? 'auto-renewable-subscription' : 'non-consumable';
      p.displayNameIOS = name;
      p.isFamilyShareableIOS = false;
      if (subs) {
        p.subscriptionPeriodUnitIOS = 'month';
        p.subscriptionPeriodNumberIOS = 1;
        p.subscriptionGroupIdIOS = 'quenlor-preview';
        p.subscriptionInfoIOS = { subscriptionGroupId: 'quenlor-preview', subscriptionPeriod: { unit: 'month', value: 1 } };
      }
    } else {
      var micros = String(Math.round(price * 1e6));
      p.nameAndroid = name;
      if (subs) {
        p.subscriptionOfferDetailsAndroid = [{
          basePlanId: 'preview', offerId: null, offerToken: 'quenlor-preview-offer:' + sku, offerTags: [],
          pricingPhases: { pricingPhaseList: [{
            formattedPrice: shown, priceAmountMicros: micros, priceCurrencyCode: 'USD', billingPeriod: 'P1M',
            billingCycleCount: 0, recurrenceMode: 1,
          }] },
        }];
      } else {
        p.oneTimePurchaseOfferDetailsAndroid = { formattedPrice: shown, priceAmountMicros: micros, priceCurrencyCode: 'USD' };
      }
    }
    return p;
  }

  function products(skus, type) {
    return listSkus(skus).map(function (sku) { return product(sku, type); });
  }

  function makePurchase(sku, type) {
    var now = Date.now();
    seq += 1;
    var token = PREFIX + now.toString(36) + '-' + seq;
    var subs = type === 'subs';
    var p = {
      id: token, productId: sku, ids: [sku], transactionId: token, purchaseToken: token, transactionDate: now,
      purchaseState: 'purchased', store: ios ? 'apple' : 'google', platform: ios ? 'ios' : 'android',
      quantity: 1, isAutoRenewing: subs,
    };
    if (ios) {
      p.environmentIOS = 'Xcode';
      p.originalTransactionIdentifierIOS = token;
      if (subs) p.expirationDateIOS = now + 30 * DAY_MS;
    } else {
      p.purchaseStateAndroid = 1;
      p.isAcknowledgedAndroid = false;
      p.packageNameAndroid = PACKAGE;
      p.autoRenewingAndroid = subs;
    }
    return p;
  }

  // Shows the purchase prompt; answers {purchase} or {error}.
  function purchase(sku, typeHint) {
    if (sku == null || sku === '') {
      return Promise.resolve({ error: { code: 'developer-error', responseCode: 5, message: 'No product to purchase.' } });
    }
    sku = String(sku);
    var type = typeHint === 'subs' || (typeHint == null && kinds[sku] === 'subs') ? 'subs' : 'inapp';
    return ctx.sheet('Buy ' + title(sku) + ' (preview)', ctx.notes.purchase,
      [{ text: 'Cancel', style: 'cancel' }, { text: 'Fail' }, { text: 'Buy' }]).then(function (i) {
      if (i === 2) {
        var p = makePurchase(sku, type);
        held = held.filter(function (r) { return r.purchase.productId !== sku; });
        held.push({ purchase: p, type: type });
        return { purchase: p };
      }
      if (i === 1) {
        return { error: { code: 'service-error', responseCode: 6, message: 'Simulated purchase failure (Run App preview).', productId: sku } };
      }
      return { error: { code: 'user-cancelled', responseCode: 1, message: 'Purchase cancelled.', productId: sku } };
    });
  }

  function find(ref) {
    if (ref == null) return -1;
    var keys = typeof ref === 'object'
      ? [ref.purchaseToken, ref.transactionId, ref.id].filter(function (v) { return v != null; })
      : [ref];
    for (var i = 0; i < held.length; i++) {
      var p = held[i].purchase;
      for (var j = 0; j < keys.length; j++) {
        if (keys[j] === p.purchaseToken || keys[j] === p.transactionId || keys[j] === p.id) return i;
      }
    }
    return -1;
  }

  function finish(ref, consumable) {
    var i = find(ref);
    if (i < 0) return false;
    if (consumable) held.splice(i, 1);
    else if (!ios) held[i].purchase.isAcknowledgedAndroid = true;
    return true;
  }

  function consume(ref) { return finish(ref, true); }

  function acknowledge(ref) {
    var i = find(ref);
    if (i < 0) return false;
    if (!ios) held[i].purchase.isAcknowledgedAndroid = true;
    return true;
  }

  function available(type) {
    return held.filter(function (r) { return type == null || r.type === type; })
      .map(function (r) { return r.purchase; });
  }

  function activeSubscriptions(ids) {
    var wanted = ids == null ? null : listSkus(ids);
    return held.filter(function (r) {
      return r.type === 'subs' && (wanted == null || wanted.length === 0 || wanted.indexOf(r.purchase.productId) >= 0);
    }).map(function (r) {
      var p = r.purchase;
      var s = {
        productId: p.productId, isActive: true, transactionId: p.transactionId, purchaseToken: p.purchaseToken,
        transactionDate: p.transactionDate, platform: p.platform,
      };
      if (ios) { s.expirationDateIOS = p.expirationDateIOS; s.environmentIOS = p.environmentIOS; }
      else s.autoRenewingAndroid = true;
      return s;
    });
  }

  function ownership() {
    return { status: 'licensed', storeId: ios ? 'apple' : 'play' };
  }

  return {
    title: title, products: products, purchase: purchase, finish: finish, consume: consume,
    acknowledge: acknowledge, available: available, activeSubscriptions: activeSubscriptions, ownership: ownership,
  };
}

// The SKU a purchase request names: the Apple part on iOS; on Android the first SKU of the Google part, or
// of the request itself when it has none.
function requestedSku(os, req) {
  var r = req && req.request ? req.request : (req || {});
  if (typeof r === 'string') return r;
  if (os !== 'android') {
    var apple = r.ios || r.apple || r;
    return apple.sku != null ? apple.sku : (Array.isArray(apple.skus) ? apple.skus[0] : undefined);
  }
  var part = r.android || r.google || r;
  var skus = part.skus || part.skuArr || (part.sku != null ? [part.sku] : []);
  return listSkus(skus)[0];
}

function requestType(req, type) {
  if (type != null) return type;
  if (req && req.type != null) return req.type;
  return undefined;
}

function typeOf(options) {
  if (typeof options === 'string') return options === 'all' ? undefined : options;
  if (options && typeof options === 'object' && (options.type === 'subs' || options.type === 'inapp')) return options.type;
  return undefined;
}

function finishArgs(a, b) {
  // (purchase, isConsumable) | ({purchase, isConsumable}) | ({ios: {transactionId}, android: {purchaseToken, isConsumable}})
  if (a && typeof a === 'object' && a.purchase) return { ref: a.purchase, consumable: !!a.isConsumable };
  if (a && typeof a === 'object' && (a.android || a.ios)) {
    var part = a.android || a.ios;
    return { ref: part.purchaseToken || part.transactionId || part, consumable: !!part.isConsumable };
  }
  return { ref: a, consumable: !!b };
}

// ---- the fakes ------------------------------------------------------------------------------------------

function buildAppleAuthentication(ctx) {
  var ident = ctx.identity;
  var user = '000000.' + ident.personaId + '.0000';
  var signedIn = null;

  function credential(options) {
    var scopes = Array.isArray(options.requestedScopes) ? options.requestedScopes : [];
    return {
      user: user,
      state: options.state == null ? null : options.state,
      fullName: scopes.indexOf(0) >= 0 ? {
        namePrefix: null, givenName: ident.givenName, middleName: null, familyName: ident.familyName,
        nameSuffix: null, nickname: null,
      } : null,
      email: scopes.indexOf(1) >= 0 ? ident.email : null,
      realUserStatus: 2,
      identityToken: fakeJwt({
        iss: APPLE_ISSUER, aud: AUDIENCE, sub: user, nonce: options.nonce == null ? undefined : options.nonce,
        email: ident.email, email_verified: true,
      }),
      authorizationCode: PREFIX + randomId(),
    };
  }

  return {
    isAvailableAsync: function () { return Promise.resolve(true); },
    requestAsync: function (optionsIn) {
      var options = optionsIn || {};
      var op = options.requestedOperation;
      if (op === 3) {
        signedIn = null;
        return Promise.resolve({
          user: null, state: null, fullName: null, email: null, realUserStatus: null, identityToken: null,
          authorizationCode: null,
        });
      }
      if (op === 2 && signedIn) return Promise.resolve(credential(options));
      return ctx.sheet('Sign in with Apple (preview)', ctx.notes.signIn(ident.name),
        [{ text: 'Cancel', style: 'cancel' }, { text: 'Continue' }]).then(function (i) {
        if (i !== 1) throw failure('ERR_REQUEST_CANCELED', 'The user canceled the authorization attempt.');
        signedIn = user;
        return credential(options);
      });
    },
    getCredentialStateAsync: function (who) {
      return Promise.resolve(signedIn != null && who === signedIn ? 1 : 2);
    },
  };
}

function buildGoogleSignin(ctx) {
  var ident = ctx.identity;
  var consts = googleConstants(ctx.os);
  var config = {};
  var current = null;

  function required() {
    return Promise.reject(failure(consts.SIGN_IN_REQUIRED, 'No user is signed in (Run App preview).'));
  }

  function makeUser() {
    var scopes = ['openid', 'email', 'profile'];
    listSkus(config.scopes).forEach(function (s) { if (scopes.indexOf(s) < 0) scopes.push(s); });
    return {
      user: {
        id: ident.personaId, name: ident.name, email: ident.email, photo: null, familyName: ident.familyName,
        givenName: ident.givenName,
      },
      scopes: scopes,
      idToken: fakeJwt({
        iss: GOOGLE_ISSUER, aud: config.webClientId || config.iosClientId || AUDIENCE, sub: ident.personaId,
        email: ident.email, email_verified: true, name: ident.name, given_name: ident.givenName,
        family_name: ident.familyName,
      }),
      serverAuthCode: config.offlineAccess ? PREFIX + randomId() : null,
    };
  }

  var fake = {
    getConstants: function () { return googleConstants(ctx.os); },
    configure: function (options) { config = options && typeof options === 'object' ? options : {}; },
    playServicesAvailable: function () { return Promise.resolve(true); },
    hasPlayServices: function () { return Promise.resolve(true); },
    signIn: function () {
      return ctx.sheet('Sign in with Google (preview)', ctx.notes.signIn(ident.name),
        [{ text: 'Cancel', style: 'cancel' }, { text: 'Continue' }]).then(function (i) {
        if (i !== 1) throw failure(consts.SIGN_IN_CANCELLED, 'The user canceled the sign in request.');
        current = makeUser();
        return current;
      });
    },
    signInSilently: function () { return current ? Promise.resolve(current) : required(); },
    getTokens: function () {
      if (!current) return required();
      return Promise.resolve({ idToken: current.idToken, accessToken: PREFIX + 'access-' + randomId() });
    },
    getCurrentUser: function () { return current; },
    hasPreviousSignIn: function () { return current != null; },
    isSignedIn: function () { return Promise.resolve(current != null); },
    addScopes: function (options) {
      if (!current) return required();
      listSkus(options && options.scopes).forEach(function (s) {
        if (current.scopes.indexOf(s) < 0) current.scopes.push(s);
      });
      return Promise.resolve(ctx.os === 'android' ? true : current);
    },
    signOut: function () { current = null; return Promise.resolve(null); },
    revokeAccess: function () { current = null; return Promise.resolve(null); },
    clearCachedAccessToken: function () { return Promise.resolve(null); },
  };
  Object.keys(consts).forEach(function (k) { fake[k] = consts[k]; });
  return fake;
}

function buildExpoIap(ctx) {
  var store = ctx.store;
  var android = ctx.os === 'android';
  var events = emitter(ctx.warn);
  var fake = {
    __expo_module_name__: 'ExpoIap',
    addListener: events.addListener.bind(events),
    removeListener: events.removeListener.bind(events),
    removeAllListeners: events.removeAllListeners.bind(events),
    removeListeners: function () {},
    listenerCount: events.listenerCount.bind(events),
    emit: events.emit.bind(events),
    initConnection: function () { return Promise.resolve(true); },
    endConnection: function () { return Promise.resolve(true); },
    fetchProducts: function (req, type) {
      if (req && !Array.isArray(req) && typeof req === 'object') return Promise.resolve(store.products(req.skus, req.type));
      return Promise.resolve(store.products(req, type));
    },
    getItemsAsync: function (skus) { return Promise.resolve(store.products(skus, undefined)); },
    getItemsByType: function (type, skus) { return Promise.resolve(store.products(skus, type)); },
    requestPurchase: function (req, type) {
      var sku = requestedSku(ctx.os, req);
      return store.purchase(sku, requestType(req, type)).then(function (answer) {
        if (answer.purchase) {
          events.emit('purchase-updated', answer.purchase);
          return android ? [answer.purchase] : answer.purchase;
        }
        events.emit('purchase-error', answer.error);
        return android ? [] : null;
      });
    },
    finishTransaction: function (a, b) {
      var f = finishArgs(a, b);
      return Promise.resolve(store.finish(f.ref, f.consumable));
    },
    consumePurchaseAndroid: function (token) { return Promise.resolve(store.consume(token)); },
    acknowledgePurchaseAndroid: function (token) { return Promise.resolve(store.acknowledge(token)); },
    getAvailablePurchases: function (options) { return Promise.resolve(store.available(typeOf(options))); },
    getAvailableItemsByType: function (type) { return Promise.resolve(store.available(typeOf(type))); },
    getActiveSubscriptions: function (ids) { return Promise.resolve(store.activeSubscriptions(ids)); },
    getStorefront: function () { return Promise.resolve('USA'); },
    getStorefrontIOS: function () { return Promise.resolve('USA'); },
    restorePurchases: function () { return Promise.resolve(); },
    presentCodeRedemptionSheet: function () { return Promise.resolve(true); },
    presentCodeRedemptionSheetIOS: function () { return Promise.resolve(true); },
    getAppOwnership: function () { return Promise.resolve(store.ownership()); },
  };
  return fake;
}

function buildRnIap(ctx) {
  var store = ctx.store;
  var android = ctx.os === 'android';
  var updated = [];
  var errors = [];

  function call(list, value) {
    list.slice().forEach(function (fn) {
      try { fn(value); } catch (e) { ctx.warn('a purchase listener failed: ' + e); }
    });
  }
  function drop(list, fn) {
    var i = list.indexOf(fn);
    if (i >= 0) list.splice(i, 1);
  }

  return {
    initConnection: function () { return Promise.resolve(true); },
    endConnection: function () { return Promise.resolve(true); },
    fetchProducts: function (skus, type) {
      if (skus && !Array.isArray(skus) && typeof skus === 'object') return Promise.resolve(store.products(skus.skus, skus.type));
      return Promise.resolve(store.products(skus, type));
    },
    requestPurchase: function (req, type) {
      var sku = requestedSku(ctx.os, req);
      return store.purchase(sku, requestType(req, type)).then(function (answer) {
        if (answer.purchase) {
          call(updated, answer.purchase);
          return android ? [answer.purchase] : answer.purchase;
        }
        call(errors, answer.error);
        return null;
      });
    },
    addPurchaseUpdatedListener: function (fn) { if (typeof fn === 'function') updated.push(fn); },
    addPurchaseErrorListener: function (fn) { if (typeof fn === 'function') errors.push(fn); },
    removePurchaseUpdatedListener: function (fn) { drop(updated, fn); },
    removePurchaseErrorListener: function (fn) { drop(errors, fn); },
    finishTransaction: function (a, b) {
      var f = finishArgs(a, b);
      return Promise.resolve(store.finish(f.ref, f.consumable));
    },
    consumePurchaseAndroid: function (token) { return Promise.resolve(store.consume(token)); },
    acknowledgePurchaseAndroid: function (token) { return Promise.resolve(store.acknowledge(token)); },
    getAvailablePurchases: function (options) { return Promise.resolve(store.available(typeOf(options))); },
    getActiveSubscriptions: function (ids) { return Promise.resolve(store.activeSubscriptions(ids)); },
    getStorefront: function () { return Promise.resolve('USA'); },
    getStorefrontIOS: function () { return Promise.resolve('USA'); },
    restorePurchases: function () { return Promise.resolve(); },
    presentCodeRedemptionSheetIOS: function () { return Promise.resolve(true); },
    getAppOwnership: function () { return Promise.resolve(JSON.stringify(store.ownership())); },
  };
}

function pushUrlMatches(url) {
  if (typeof url !== 'string') return false;
  var path = url.split(/[?#]/)[0];
  var at = path.search(/\/push(?=\/|$)/);
  return at >= 0 && path.indexOf('getExpoPushToken', at + 5) >= 0;
}

function jsonAnswer(g, body) {
  var text = JSON.stringify(body);
  if (typeof g.Response === 'function') {
    return new g.Response(text, { status: 200, headers: { 'content-type': 'application/json' } });
  }
  return {
    ok: true, status: 200, statusText: 'OK', url: '',
    headers: { get: function (n) { return String(n).toLowerCase() === 'content-type' ? 'application/json' : null; } },
    json: function () { return Promise.resolve(JSON.parse(text)); },
    text: function () { return Promise.resolve(text); },
    clone: function () { return jsonAnswer(g, body); },
  };
}

function buildPushTokenManager(ctx) {
  var g = ctx.global;
  var ident = ctx.identity;
  var token = ctx.os === 'android' ? 'quenlor-preview:' + ident.personaId
    : new Array(9).join(hex8(djb2(ident.personaId)));
  var fetchWrapped = false;

  function wrapFetch() {
    if (fetchWrapped) return;
    fetchWrapped = true;
    var original = g.fetch;
    if (typeof original !== 'function') return;
    var body = { data: { expoPushToken: 'ExponentPushToken[quenlor-preview-' + ident.personaId + ']' } };
    g.fetch = function (input) {
      var url = typeof input === 'string' ? input
        : (input && typeof input.url === 'string' ? input.url : (input && input.href) || String(input));
      if (pushUrlMatches(url)) return Promise.resolve(jsonAnswer(g, body));
      return original.apply(g, arguments);
    };
  }

  return {
    getDevicePushTokenAsync: function () { wrapFetch(); return Promise.resolve(token); },
    unregisterForNotificationsAsync: function () { return Promise.resolve(); },
    addListener: function () { return { remove: function () {} }; },
    removeListeners: function () {},
  };
}

function buildServerRegistration(ctx) {
  var info = null;
  return {
    getInstallationIdAsync: function () { return Promise.resolve(fakeUuid(ctx.identity)); },
    getRegistrationInfoAsync: function () { return Promise.resolve(info); },
    setRegistrationInfoAsync: function (value) { info = value == null ? null : value; return Promise.resolve(); },
  };
}

function buildTracking(ctx) {
  var status = 'undetermined';
  function answer() {
    return { status: status, granted: status === 'granted', canAskAgain: status === 'undetermined', expires: 'never' };
  }
  function request() {
    if (status !== 'undetermined') return Promise.resolve(answer());
    return ctx.sheet('Allow this app to track your activity? (preview)', ctx.notes.tracking,
      [{ text: 'Ask App Not to Track', style: 'cancel' }, { text: 'Allow' }]).then(function (i) {
      status = i === 1 ? 'granted' : 'denied';
      return answer();
    });
  }
  return {
    getPermissionsAsync: function () { return Promise.resolve(answer()); },
    getTrackingPermissionsAsync: function () { return Promise.resolve(answer()); },
    requestPermissionsAsync: request,
    requestTrackingPermissionsAsync: request,
    getAdvertisingId: function () {
      return status === 'granted' ? fakeUuid(ctx.identity) : '00000000-0000-0000-0000-000000000000';
    },
    isAvailable: function () { return true; },
  };
}

function buildStoreReview(ctx) {
  var store = ctx.os === 'android' ? 'Google Play' : 'App Store';
  return {
    isAvailableAsync: function () { return Promise.resolve(true); },
    hasAction: function () { return Promise.resolve(true); },
    requestReview: function () {
      return ctx.sheet('Enjoying this app? (preview)', ctx.notes.review(store),
        [{ text: 'Not Now', style: 'cancel' }, { text: 'Rate' }]).then(function () { return null; });
    },
  };
}

// Shared between the background-task and task-manager fakes.
function createTasks() {
  return { registered: Object.create(null), listeners: [], pending: Object.create(null), seq: 0 };
}

function buildBackgroundTask(ctx) {
  var tasks = ctx.tasks;
  return {
    getStatusAsync: function () { return Promise.resolve(2); },
    registerTaskAsync: function (name, options) {
      tasks.registered[String(name)] = options == null ? {} : options;
      return Promise.resolve();
    },
    unregisterTaskAsync: function (name) {
      delete tasks.registered[String(name)];
      return Promise.resolve();
    },
    triggerTaskWorkerForTestingAsync: function () {
      var names = Object.keys(tasks.registered);
      var listeners = tasks.listeners.slice();
      if (names.length === 0 || listeners.length === 0) return Promise.resolve(false);
      var runs = [];
      names.forEach(function (taskName) {
        tasks.seq += 1;
        var eventId = PREFIX + tasks.seq;
        tasks.pending[eventId] = true;
        listeners.forEach(function (fn) {
          runs.push(Promise.resolve().then(function () {
            return fn({ data: {}, error: null, executionInfo: { eventId: eventId, taskName: taskName, appState: 'active' } });
          }).catch(function (e) { ctx.warn('background task "' + taskName + '" failed: ' + e); }));
        });
      });
      return Promise.all(runs).then(function () { return true; });
    },
  };
}

function buildTaskManager(ctx, real) {
  var tasks = ctx.tasks;
  function realCall(name, args, otherwise) {
    var r = real();
    if (r && typeof r[name] === 'function') return Promise.resolve(r[name].apply(r, args));
    return Promise.resolve(otherwise);
  }
  return {
    // Marks the fake as an emitter of its own, so that expo's legacy emitter hands listeners to it directly.
    __expo_module_name__: 'ExpoTaskManager',
    EVENT_NAME: TASK_EVENT,
    addListener: function (name, fn) {
      if (name === TASK_EVENT && typeof fn === 'function') tasks.listeners.push(fn);
      var r = real();
      var sub = r && typeof r.addListener === 'function' ? r.addListener(name, fn) : null;
      return {
        remove: function () {
          var i = tasks.listeners.indexOf(fn);
          if (i >= 0) tasks.listeners.splice(i, 1);
          if (sub && typeof sub.remove === 'function') sub.remove();
        },
      };
    },
    isTaskRegisteredAsync: function (name) {
      if (String(name) in tasks.registered) return Promise.resolve(true);
      return realCall('isTaskRegisteredAsync', [name], false);
    },
    getTaskOptionsAsync: function (name) {
      if (String(name) in tasks.registered) return Promise.resolve(tasks.registered[String(name)]);
      return realCall('getTaskOptionsAsync', [name], null);
    },
    getRegisteredTasksAsync: function () {
      return realCall('getRegisteredTasksAsync', [], []).then(function (list) {
        var out = Array.isArray(list) ? list.slice() : [];
        Object.keys(tasks.registered).forEach(function (taskName) {
          if (!out.some(function (t) { return t && t.taskName === taskName; })) {
            out.push({ taskName: taskName, taskType: 'backgroundTask', options: tasks.registered[taskName] });
          }
        });
        return out;
      });
    },
    unregisterTaskAsync: function (name) {
      if (String(name) in tasks.registered) {
        delete tasks.registered[String(name)];
        return Promise.resolve();
      }
      return realCall('unregisterTaskAsync', [name], undefined);
    },
    unregisterAllTasksAsync: function () {
      tasks.registered = Object.create(null);
      return realCall('unregisterAllTasksAsync', [], undefined);
    },
    notifyTaskFinishedAsync: function (taskName, response) {
      var eventId = response && response.eventId;
      if (eventId != null && tasks.pending[eventId]) {
        delete tasks.pending[eventId];
        return Promise.resolve(null);
      }
      return realCall('notifyTaskFinishedAsync', [taskName, response], null);
    },
  };
}

var TABLE = {
  expo: {
    ExpoAppleAuthentication: { build: buildAppleAuthentication, ios: true },
    ExpoIap: { build: buildExpoIap },
    ExpoPushTokenManager: { build: buildPushTokenManager },
    NotificationsServerRegistrationModule: { build: buildServerRegistration },
    ExpoTrackingTransparency: { build: buildTracking, ios: true },
    ExpoStoreReview: { build: buildStoreReview },
    ExpoBackgroundTask: { build: buildBackgroundTask },
    ExpoTaskManager: { build: buildTaskManager },
  },
  native: {
    RNGoogleSignin: { build: buildGoogleSignin },
    RNPurchases: { hidden: true },
    QuenlorSandbox: { build: function () { return { quenlorRunApp: true }; }, plain: true },
  },
  nitro: {
    RnIap: { build: buildRnIap },
  },
};

// A fake in front of the real module: its own members first, then the real module's (methods bound to it).
function forwarding(fake, getReal) {
  var tried = false;
  var real;
  var bound = new Map();
  function realModule() {
    if (!tried) {
      tried = true;
      try { real = getReal ? getReal() : undefined; } catch (e) { real = undefined; }
    }
    return real;
  }
  if (typeof Proxy !== 'function') return fake;
  return new Proxy(fake, {
    get: function (target, key) {
      if (key in target) return target[key];
      var r = realModule();
      if (r == null) return undefined;
      var v = r[key];
      if (typeof v !== 'function') return v;
      if (!bound.has(key)) bound.set(key, { fn: v, bound: v.bind(r) });
      var b = bound.get(key);
      if (b.fn !== v) { b = { fn: v, bound: v.bind(r) }; bound.set(key, b); }
      return b.bound;
    },
    has: function (target, key) {
      if (key in target) return true;
      var r = realModule();
      return r != null && (typeof r === 'object' || typeof r === 'function') && key in r;
    },
  });
}

function createPreviews(options) {
  var opts = options || {};
  var os = opts.os === 'android' ? 'android' : 'ios';
  var warn = typeof opts.warn === 'function' ? opts.warn : function () {};
  var ctx = {
    os: os,
    global: opts.global || (typeof globalThis !== 'undefined' ? globalThis : {}),
    identity: identity(opts.id),
    notes: notes(opts.host == null ? DEFAULT_HOST : String(opts.host)),
    sheet: typeof opts.sheet === 'function' ? opts.sheet : function (t, m, b) { return Promise.resolve(b.length - 1); },
    warn: warn,
    tasks: createTasks(),
  };
  ctx.store = createStore(ctx);
  var built = { expo: Object.create(null), native: Object.create(null), nitro: Object.create(null) };

  function entry(kind, name) {
    var table = TABLE[kind];
    if (!table || !Object.prototype.hasOwnProperty.call(table, name)) return null;
    var e = table[name];
    if (e.ios && os !== 'ios') return null;
    return e;
  }

  return {
    os: os,
    identity: ctx.identity,
    store: ctx.store,
    // Whether the module is faked as absent.
    hidden: function (kind, name) {
      var e = entry(kind, name);
      return !!(e && e.hidden);
    },
    // The fake for the module, or undefined when there is none; `getReal` is asked for the real module the
    // first time a member the fake lacks is read.
    get: function (kind, name, getReal) {
      var e = entry(kind, name);
      if (!e || e.hidden) return undefined;
      if (!built[kind][name]) {
        var lazyReal = (function () {
          var tried = false;
          var r;
          return function () {
            if (!tried) {
              tried = true;
              try { r = getReal ? getReal() : undefined; } catch (err) { r = undefined; }
            }
            return r;
          };
        })();
        var fake = e.build(ctx, lazyReal);
        built[kind][name] = e.plain ? fake : forwarding(fake, lazyReal);
      }
      return built[kind][name];
    },
    names: function (kind) {
      var table = TABLE[kind] || {};
      return Object.keys(table).filter(function (n) { var e = entry(kind, n); return e && !e.hidden; });
    },
  };
}

module.exports = {
  createPreviews: createPreviews,
  identity: identity,
  fakeUuid: fakeUuid,
  fakeJwt: fakeJwt,
  djb2: djb2,
  googleConstants: googleConstants,
  pushUrlMatches: pushUrlMatches,
  TASK_EVENT: TASK_EVENT,
};
