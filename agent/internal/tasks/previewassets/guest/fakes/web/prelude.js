// Runs first in every web bundle of the phone-frame preview. The Metro
// config resolves Expo's import of "./winter" (from expo/build/Expo.fx) to
// this file, so it comes before any of the app's code: the frame shim sets
// up the device settings, the fakes runtime puts the Run App substitutes for
// native modules in place, and then Expo's own winter module is handed on
// unchanged.
require('../../quenlor-frame-shim.js');
require('../runtime.js');

module.exports = require('expo/build/winter');
