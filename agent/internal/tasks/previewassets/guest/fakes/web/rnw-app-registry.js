'use strict';
// react-native-web's AppRegistry with the headless-task calls added.
var addHeadlessTasks = require('./headless.js');
var real = require('react-native-web/dist/exports/AppRegistry');

var registry = addHeadlessTasks(real && real.__esModule ? real.default : real);
module.exports = { __esModule: true, default: registry };
