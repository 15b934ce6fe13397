'use strict';
// A pressable drawn like Apple's sign-in button, standing in for the native view of expo-apple-authentication.
var LABELS = ['Sign in with Apple', 'Continue with Apple', 'Sign up with Apple'];

function looks(buttonStyle) {
  if (buttonStyle === 0) return { background: '#ffffff', text: '#000000', border: null };
  if (buttonStyle === 1) return { background: '#ffffff', text: '#000000', border: '#000000' };
  return { background: '#000000', text: '#ffffff', border: null };
}

function AppleAuthenticationButton(props) {
  var React = require('react');
  var RN = require('react-native');
  var p = props || {};
  var label = LABELS[p.buttonType] || LABELS[0];
  var look = looks(p.buttonStyle);
  var radius = typeof p.cornerRadius === 'number' ? p.cornerRadius : 6;
  var frame = {
    backgroundColor: look.background, borderRadius: radius, alignItems: 'center', justifyContent: 'center',
    flexDirection: 'row', overflow: 'hidden', minHeight: 30,
  };
  if (look.border) { frame.borderWidth = 1; frame.borderColor = look.border; frame.borderStyle = 'solid'; }
  var text = {
    color: look.text, fontSize: 17, fontWeight: '600',
    fontFamily: '-apple-system, system-ui, "Helvetica Neue", sans-serif',
  };
  return React.createElement(RN.Pressable, {
    accessibilityRole: 'button',
    accessibilityLabel: label,
    testID: p.testID,
    style: [frame, p.style],
    onPress: function (e) { if (typeof p.onButtonPress === 'function') p.onButtonPress(e); },
  }, React.createElement(RN.Text, { style: text, numberOfLines: 1 }, label));
}

AppleAuthenticationButton.displayName = 'AppleAuthenticationButton';

module.exports = AppleAuthenticationButton;
module.exports.default = AppleAuthenticationButton;
module.exports.LABELS = LABELS;
