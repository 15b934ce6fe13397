'use strict';
// Nitro modules on the web: the nitro fakes, and for everything else an error that says where it works.
var runtime = require('../runtime.js');

var CODE = 'ERR_QUENLOR_WEB_PREVIEW';

function unavailable(name) {
  var e = new Error('Nitro HybridObject "' + name +
    '" is not available in the web preview. Open the app in the simulator to use it.');
  e.code = CODE;
  return e;
}

var NitroModules = {
  version: 'quenlor-web-preview',
  createHybridObject: function (name) {
    var fake = runtime.nitroModule(String(name));
    if (fake == null) throw unavailable(String(name));
    return fake;
  },
  hasHybridObject: function (name) { return runtime.nitroModule(String(name)) != null; },
  getAllHybridObjectNames: function () { return runtime.nitroModule('RnIap') != null ? ['RnIap'] : []; },
};

module.exports = { __esModule: true, NitroModules: NitroModules, default: NitroModules };
