'use strict';
// The fake NotificationsServerRegistrationModule of expo-notifications.
var runtime = require('../../runtime.js');

var registration = runtime.expoModule('NotificationsServerRegistrationModule', function () { return null; });
module.exports = { __esModule: true, default: registration };
