'use strict';
// What a faked package gets for `react-native`: the real module with the device's Platform and the fakes in
// front of the native-module lookups.
var reexport = require('./reexport.js');
var addHeadlessTasks = require('./headless.js');
var runtime = require('../runtime.js');
var real = require('react-native');

var cache = {};
function once(key, make) {
  if (!(key in cache)) cache[key] = make();
  return cache[key];
}

module.exports = reexport(real, {
  get Platform() { return once('Platform', function () { return runtime.platform(real.Platform); }); },
  get NativeModules() { return once('NativeModules', function () { return runtime.nativeModules(real.NativeModules); }); },
  get TurboModuleRegistry() {
    return once('TurboModuleRegistry', function () { return runtime.turboModuleRegistry(real.TurboModuleRegistry); });
  },
  get AppRegistry() { return once('AppRegistry', function () { return addHeadlessTasks(real.AppRegistry); }); },
});
