'use strict';
// The members of `expo` and `expo-modules-core` that the fakes replace: the device's Platform and the
// native-module lookups, which answer the fakes first.
var runtime = require('../runtime.js');

var APPLE_VIEW = 'ExpoAppleAuthentication';

function expoOverrides(real) {
  var source = real || {};
  var platform;
  function realCall(name, args) {
    var fn = source[name];
    if (typeof fn !== 'function') throw new Error(name + ' is not available in the web preview.');
    return fn.apply(source, args);
  }
  function nativeView(fnName) {
    return function (name) {
      if (name === APPLE_VIEW && runtime.os === 'ios') return require('./apple-button.js');
      return realCall(fnName, arguments);
    };
  }
  return {
    get Platform() {
      if (!platform) platform = runtime.platform(source.Platform);
      return platform;
    },
    requireOptionalNativeModule: function (name) {
      var m = runtime.expoModule(name, function () {
        return typeof source.requireOptionalNativeModule === 'function' ? source.requireOptionalNativeModule(name) : null;
      });
      return m == null ? null : m;
    },
    requireNativeModule: function (name) {
      var args = arguments;
      return runtime.expoModule(name, function () { return realCall('requireNativeModule', args); });
    },
    requireNativeView: nativeView('requireNativeView'),
    requireNativeViewManager: nativeView('requireNativeViewManager'),
  };
}

module.exports = expoOverrides;
module.exports.expoOverrides = expoOverrides;
