'use strict';
// Builds a module object that stands for `real`: every member of the real module is read from it at the
// moment it is used (so later changes, lazily defined members and members a still-loading module adds
// afterwards show through), and the members of `overrides` take the place of the real ones. Getters in
// `overrides` stay getters.
function reexport(real, overrides) {
  var out = {};
  var source = real != null && (typeof real === 'object' || typeof real === 'function') ? real : {};
  var seen = Object.create(null);
  var own = overrides || {};
  Object.keys(own).forEach(function (key) {
    seen[key] = true;
    var d = Object.getOwnPropertyDescriptor(own, key);
    Object.defineProperty(out, key, {
      enumerable: true,
      configurable: true,
      get: d.get ? d.get.bind(own) : function () { return d.value; },
    });
  });
  var keys = [];
  for (var k in source) keys.push(k);
  Object.getOwnPropertyNames(source).forEach(function (k2) {
    if (keys.indexOf(k2) < 0) keys.push(k2);
  });
  keys.forEach(function (key) {
    if (seen[key]) return;
    if (typeof source === 'function' && (key === 'length' || key === 'name' || key === 'prototype' ||
                                         key === 'caller' || key === 'arguments')) {
      return;
    }
    seen[key] = true;
    Object.defineProperty(out, key, {
      enumerable: key !== '__esModule',
      configurable: true,
      get: function () { return source[key]; },
    });
  });
  if (typeof Proxy !== 'function') return out;
  return new Proxy(out, {
    get: function (target, key) {
      if (key in target) return target[key];
      return source[key];
    },
    has: function (target, key) {
      return key in target || key in source;
    },
    ownKeys: function (target) {
      var keysNow = Reflect.ownKeys(target);
      Object.keys(source).forEach(function (k) { if (keysNow.indexOf(k) < 0) keysNow.push(k); });
      return keysNow;
    },
    getOwnPropertyDescriptor: function (target, key) {
      var d = Object.getOwnPropertyDescriptor(target, key);
      if (d) return d;
      if (typeof key !== 'string' || !Object.prototype.propertyIsEnumerable.call(source, key)) return undefined;
      return { enumerable: true, configurable: true, get: function () { return source[key]; } };
    },
  });
}

module.exports = reexport;
module.exports.reexport = reexport;
