'use strict';
// react-native-web's Platform export, as faked packages see it: the device's platform.
var runtime = require('../runtime.js');
var real = require('react-native-web/dist/exports/Platform');

var platform = runtime.platform(real && real.__esModule ? real.default : real);
module.exports = { __esModule: true, default: platform };
