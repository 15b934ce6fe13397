'use strict';
// react-native-web's AppRegistry has no headless tasks; libraries that register one at load time would
// throw. The four calls are added as no-ops where the registry lacks them.
var NAMES = ['registerHeadlessTask', 'registerCancellableHeadlessTask', 'startHeadlessTask', 'cancelHeadlessTask'];

function noop() {}

function addHeadlessTasks(registry) {
  var target = registry;
  if (target == null || (typeof target !== 'object' && typeof target !== 'function')) target = {};
  var missing = NAMES.filter(function (name) { return typeof target[name] !== 'function'; });
  if (missing.length === 0) return target;
  if (Object.isFrozen(target) || !Object.isExtensible(target)) target = Object.create(target);
  missing.forEach(function (name) {
    try {
      Object.defineProperty(target, name, { value: noop, writable: true, configurable: true });
    } catch (e) {
      target = Object.create(target);
      Object.defineProperty(target, name, { value: noop, writable: true, configurable: true });
    }
  });
  return target;
}

module.exports = addHeadlessTasks;
module.exports.addHeadlessTasks = addHeadlessTasks;
