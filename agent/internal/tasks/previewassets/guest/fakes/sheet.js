'use strict';
// The in-frame alert of the fakes: a dialog drawn like the device's own alert, in the frame's colour scheme.
// `sheet(title, message, buttons)` resolves the index of the tapped button in `buttons` (each a text or
// {text, style}, style 'cancel' marking the cancel button), or -1 when the alert is dismissed without one.

var TAG = 'quenlor-preview-sheet';

// The open sheets, newest last: keys go to the newest one only.
var open = [];

function buttonText(b) {
  if (b == null) return '';
  if (typeof b === 'string') return b;
  return String(b.text == null ? '' : b.text);
}

function isCancel(b) {
  return b != null && typeof b === 'object' && b.style === 'cancel';
}

function cancelIndex(buttons) {
  for (var i = 0; i < buttons.length; i++) if (isCancel(buttons[i])) return i;
  return -1;
}

// The buttons shown and their order on screen, as indexes into `buttons`, with the layout to draw them in.
function layout(os, buttons) {
  var all = buttons.map(function (_, i) { return i; });
  if (os === 'android') {
    var shown = all.slice(-3);
    return { shown: shown, rows: 'android', leftAlone: shown.length === 3 ? shown[0] : -1 };
  }
  var cancel = cancelIndex(buttons);
  if (all.length === 2) {
    if (cancel === 1) all = [1, 0];
    return { shown: all, rows: 'side' };
  }
  if (cancel >= 0 && all.length > 2) {
    all = all.filter(function (i) { return i !== cancel; }).concat([cancel]);
  }
  return { shown: all, rows: 'stack' };
}

function schemeOf(g) {
  var frame = g.__QUENLOR_FRAME__;
  if (frame && (frame.scheme === 'dark' || frame.scheme === 'light')) return frame.scheme;
  try {
    if (typeof g.matchMedia === 'function' && g.matchMedia('(prefers-color-scheme: dark)').matches) return 'dark';
  } catch (e) {}
  return 'light';
}

function css(os, dark) {
  var ios = os !== 'android';
  var bg = ios ? (dark ? 'rgba(44,44,46,0.96)' : 'rgba(242,242,247,0.96)') : (dark ? '#2b2930' : '#ece6f0');
  var fg = dark ? '#ffffff' : '#1c1b1f';
  var sub = dark ? '#d0d0d6' : '#49454f';
  var accent = ios ? (dark ? '#0a84ff' : '#007aff') : (dark ? '#d0bcff' : '#6750a4');
  var line = dark ? 'rgba(84,84,88,0.65)' : 'rgba(60,60,67,0.29)';
  var s = ':host{all:initial}' +
    '.backdrop{position:fixed;inset:0;display:flex;align-items:center;justify-content:center;' +
    'background:rgba(0,0,0,' + (ios ? '0.2' : '0.32') + ');font-family:' +
    (ios ? '-apple-system,system-ui,"Helvetica Neue",sans-serif' : 'Roboto,system-ui,sans-serif') + '}' +
    '.dialog{background:' + bg + ';color:' + fg + ';box-sizing:border-box;max-width:calc(100% - 48px);' +
    'white-space:pre-wrap;overflow:hidden;';
  if (ios) {
    s += 'width:270px;border-radius:14px;text-align:center}' +
      '.text{padding:19px 16px 17px}.title{font-weight:600;font-size:17px;line-height:22px}' +
      '.message{font-size:13px;line-height:18px;margin-top:2px;color:' + fg + '}' +
      '.buttons{display:flex;border-top:0.5px solid ' + line + '}.buttons.stack{flex-direction:column}' +
      'button{flex:1;border:0;background:transparent;color:' + accent + ';font:inherit;font-size:17px;' +
      'height:44px;cursor:pointer}.side button+button{border-left:0.5px solid ' + line + '}' +
      '.stack button+button{border-top:0.5px solid ' + line + '}button.cancel{font-weight:600}' +
      'button.destructive{color:#ff3b30}';
  } else {
    s += 'width:312px;border-radius:28px;padding:24px;text-align:left}' +
      '.title{font-size:24px;line-height:32px;margin-bottom:16px}' +
      '.message{font-size:14px;line-height:20px;color:' + sub + '}' +
      '.buttons{display:flex;justify-content:flex-end;gap:8px;margin-top:24px}.spacer{flex:1}' +
      'button{border:0;background:transparent;color:' + accent + ';font:inherit;font-size:14px;' +
      'font-weight:500;letter-spacing:0.1px;padding:10px 12px;border-radius:20px;cursor:pointer}';
  }
  return s;
}

function createSheet(options) {
  var opts = options || {};
  var g = typeof globalThis !== 'undefined' ? globalThis : (typeof window !== 'undefined' ? window : {});

  return function sheet(title, message, buttonsIn) {
    var buttons = Array.isArray(buttonsIn) && buttonsIn.length ? buttonsIn : [{ text: 'OK' }];
    var os = typeof opts.os === 'function' ? opts.os() : opts.os;
    var doc = opts.document || g.document;
    var last = buttons.length - 1;
    if (!doc || !doc.body || typeof doc.createElement !== 'function') return Promise.resolve(last);

    return new Promise(function (resolve) {
      var host = doc.createElement(TAG);
      host.setAttribute('style', 'position:fixed;inset:0;z-index:2147483647;display:block');
      var root = host.attachShadow ? host.attachShadow({ mode: 'open' }) : host;
      var dark = schemeOf(g) === 'dark';
      var done = false;
      var token = {};

      function finish(index) {
        if (done) return;
        done = true;
        var at = open.indexOf(token);
        if (at >= 0) open.splice(at, 1);
        doc.removeEventListener('keydown', onKey, true);
        if (host.parentNode) host.parentNode.removeChild(host);
        resolve(index);
      }

      function onKey(ev) {
        if (open[open.length - 1] !== token) return;
        if (ev.key === 'Enter') {
          finish(last);
        } else if (ev.key === 'Escape') {
          if (os === 'android') finish(-1);
          else { var c = cancelIndex(buttons); finish(c >= 0 ? c : last); }
        } else {
          return;
        }
        if (ev.preventDefault) ev.preventDefault();
        if (ev.stopPropagation) ev.stopPropagation();
      }

      var style = doc.createElement('style');
      style.textContent = css(os, dark);
      root.appendChild(style);

      var backdrop = doc.createElement('div');
      backdrop.setAttribute('class', 'backdrop');
      var dialog = doc.createElement('div');
      dialog.setAttribute('class', 'dialog');
      dialog.setAttribute('role', 'alertdialog');
      dialog.setAttribute('data-platform', os === 'android' ? 'android' : 'ios');
      dialog.setAttribute('data-scheme', dark ? 'dark' : 'light');
      var text = doc.createElement('div');
      text.setAttribute('class', 'text');
      var t = doc.createElement('div');
      t.setAttribute('class', 'title');
      t.textContent = title == null ? '' : String(title);
      text.appendChild(t);
      if (message != null && message !== '') {
        var m = doc.createElement('div');
        m.setAttribute('class', 'message');
        m.textContent = String(message);
        text.appendChild(m);
      }
      dialog.appendChild(text);

      var plan = layout(os, buttons);
      var row = doc.createElement('div');
      row.setAttribute('class', 'buttons ' + plan.rows);
      plan.shown.forEach(function (index) {
        var b = buttons[index];
        var el = doc.createElement('button');
        el.setAttribute('type', 'button');
        el.setAttribute('data-index', String(index));
        var kind = b && typeof b === 'object' && b.style ? String(b.style) : '';
        if (kind === 'cancel' || kind === 'destructive') el.setAttribute('class', kind);
        el.textContent = buttonText(b);
        el.addEventListener('click', function (ev) {
          if (ev && ev.stopPropagation) ev.stopPropagation();
          finish(index);
        });
        row.appendChild(el);
        if (index === plan.leftAlone) {
          var spacer = doc.createElement('div');
          spacer.setAttribute('class', 'spacer');
          row.appendChild(spacer);
        }
      });
      dialog.appendChild(row);
      dialog.addEventListener('click', function (ev) { if (ev && ev.stopPropagation) ev.stopPropagation(); });
      backdrop.appendChild(dialog);
      backdrop.addEventListener('click', function () {
        if (os === 'android') finish(-1);
      });
      root.appendChild(backdrop);

      open.push(token);
      doc.addEventListener('keydown', onKey, true);
      doc.body.appendChild(host);
    });
  };
}

module.exports = { createSheet: createSheet, layout: layout, TAG: TAG };
