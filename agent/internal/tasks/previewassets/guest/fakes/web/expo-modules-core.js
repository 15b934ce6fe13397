'use strict';
// What a faked package gets for `expo-modules-core`.
var reexport = require('./reexport.js');
var expoOverrides = require('./expo-overrides.js');
var real = require('expo-modules-core');

module.exports = reexport(real, expoOverrides(real));
