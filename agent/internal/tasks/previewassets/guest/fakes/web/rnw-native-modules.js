'use strict';
// react-native-web's NativeModules export with the fakes in front.
var runtime = require('../runtime.js');
var real = require('react-native-web/dist/exports/NativeModules');

var modules = runtime.nativeModules(real && real.__esModule ? real.default : real);
module.exports = { __esModule: true, default: modules };
