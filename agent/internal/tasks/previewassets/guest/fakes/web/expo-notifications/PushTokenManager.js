'use strict';
// The fake ExpoPushTokenManager of expo-notifications.
var runtime = require('../../runtime.js');

var manager = runtime.expoModule('ExpoPushTokenManager', function () { return null; });
module.exports = { __esModule: true, default: manager };
