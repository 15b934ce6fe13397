'use strict';
// What a faked package gets for `expo`.
var reexport = require('./reexport.js');
var expoOverrides = require('./expo-overrides.js');
var real = require('expo');

module.exports = reexport(real, expoOverrides(real));
