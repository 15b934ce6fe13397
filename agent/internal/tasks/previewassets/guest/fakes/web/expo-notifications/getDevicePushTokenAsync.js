'use strict';
// expo-notifications' getDevicePushTokenAsync as on a device: the token of the fake ExpoPushTokenManager.
// Calls made while one is pending share its answer.
var runtime = require('../../runtime.js');

var pending = null;

function getDevicePushTokenAsync() {
  if (pending) return pending;
  var manager = runtime.expoModule('ExpoPushTokenManager', function () { return null; });
  pending = Promise.resolve().then(function () {
    if (!manager || typeof manager.getDevicePushTokenAsync !== 'function') {
      throw new Error('The push token manager is not available in the web preview.');
    }
    return manager.getDevicePushTokenAsync();
  }).then(function (token) {
    pending = null;
    return { type: runtime.os, data: token };
  }, function (e) {
    pending = null;
    throw e;
  });
  return pending;
}

module.exports = { __esModule: true, default: getDevicePushTokenAsync };
