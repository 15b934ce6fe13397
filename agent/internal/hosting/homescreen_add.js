// Add to Home Screen: opened with "?quenlor-add=1", the page shows a small
// card that tells the visitor how to put the app on the phone's Home
// Screen, or offers the browser's own install prompt when there is one.
// Served as /__quenlor/add.js by every page of a home-screen web app.
(function () {
  "use strict";
  var deployedName = __QUENLOR_APP_NAME__;

  // The query's parts as written, but for the one that asked for the guide.
  var kept = [];
  var asked = false;
  location.search.replace(/^\?/, "").split("&").forEach(function (part) {
    if (!part) return;
    var key = part.split("=")[0];
    try {
      key = decodeURIComponent(key.replace(/\+/g, " "));
    } catch (e) {}
    if (key === "quenlor-add") asked = true;
    else kept.push(part);
  });
  if (!asked) return;
  var standalone = false;
  try {
    standalone = window.matchMedia("(display-mode: standalone)").matches;
  } catch (e) {}
  if (standalone || navigator.standalone === true) return;

  function appName() {
    var meta = document.querySelector('meta[name="quenlor-app-name"]');
    var content = meta && meta.getAttribute("content");
    return content ? content : deployedName;
  }

  // An icon saved from this page must not open the guide again.
  var rest = kept.join("&");
  try {
    history.replaceState(history.state, "", location.pathname + (rest ? "?" + rest : "") + location.hash);
  } catch (e) {}

  var ua = navigator.userAgent || "";
  var ios = /iPhone|iPad|iPod/.test(ua) || (/Macintosh/.test(ua) && navigator.maxTouchPoints > 1);
  var android = /Android/.test(ua);

  var held = null; // the browser's install prompt, kept for the button
  var host = null; // the card's element while it is shown

  function escapeHTML(s) {
    return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
  }

  var shareIcon =
    '<svg width="18" height="22" viewBox="0 0 18 22" fill="none" stroke="currentColor" stroke-width="1.8" ' +
    'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" style="vertical-align:-4px">' +
    '<path d="M9 14V2M5 5.5 9 1.5l4 4"/><path d="M6 8.5H3.5A1.5 1.5 0 0 0 2 10v9.5A1.5 1.5 0 0 0 3.5 21h11a1.5 1.5 0 0 0 ' +
    '1.5-1.5V10a1.5 1.5 0 0 0-1.5-1.5H12"/></svg>';

  function css(scope) {
    var s = scope ? scope + " " : "";
    return (
      (scope ? "" : ":host{all:initial}") +
      s + ".card{all:initial;position:fixed;left:12px;right:12px;" +
      "bottom:calc(12px + env(safe-area-inset-bottom, 0px));max-width:420px;margin:0 auto;" +
      "z-index:2147483647;box-sizing:border-box;background:#fff;color:#111;border-radius:18px;" +
      "padding:16px 44px 16px 18px;box-shadow:0 10px 40px rgba(0,0,0,.28);" +
      "font:15px/1.4 system-ui,-apple-system,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;display:block}" +
      "@media (prefers-color-scheme: dark){" + s + ".card{background:#1c1c1e;color:#f2f2f7}}" +
      s + "p{margin:0 0 8px;padding:0}" +
      s + "ol{margin:0;padding:0 0 0 20px}" +
      s + "li{margin:4px 0;padding:0}" +
      s + "b{font-weight:700}" +
      s + ".close{position:absolute;top:8px;right:8px;width:32px;height:32px;border:0;border-radius:50%;" +
      "padding:0;margin:0;background:transparent;color:inherit;font:22px/32px system-ui,sans-serif;" +
      "opacity:.6;cursor:pointer;text-align:center}" +
      s + ".install{display:block;box-sizing:border-box;width:100%;margin:6px 0 0;padding:12px;border:0;" +
      "border-radius:12px;background:#0a84ff;color:#fff;font:600 16px/1.2 system-ui,-apple-system," +
      "'Segoe UI',Roboto,Helvetica,Arial,sans-serif;cursor:pointer}"
    );
  }

  function content() {
    var name = "<b>" + escapeHTML(appName()) + "</b>";
    if (held) {
      return (
        "<p>Put " + name + " on your Home Screen. It opens full screen, like an app.</p>" +
        '<button type="button" class="install">Add to Home Screen</button>'
      );
    }
    if (ios) {
      return (
        "<p>Put " + name + " on your Home Screen:</p><ol>" +
        "<li>Tap Share " + shareIcon + " (in Safari\u2019s \u2022\u2022\u2022 menu if you don\u2019t see it)</li>" +
        "<li>Tap <b>Add to Home Screen</b>, then <b>Add</b></li></ol>"
      );
    }
    if (android) {
      return (
        "<p>Put " + name + " on your Home Screen:</p><ol>" +
        "<li>Tap the browser\u2019s menu <b>\u22ee</b></li>" +
        "<li>Tap <b>Add to Home screen</b> (or <b>Install app</b>)</li></ol>"
      );
    }
    return "<p>Open this page on your phone to put " + name + " on its Home Screen.</p>";
  }

  function remove() {
    if (host && host.parentNode) host.parentNode.removeChild(host);
    host = null;
  }

  function install() {
    if (!held) {
      draw();
      return;
    }
    var prompt = held;
    held = null;
    try {
      prompt.prompt();
      Promise.resolve(prompt.userChoice).then(
        function (choice) {
          if (choice && choice.outcome === "accepted") remove();
          else draw();
        },
        function () {
          draw();
        }
      );
    } catch (e) {
      draw();
    }
  }

  function draw() {
    if (!document.body) return;
    if (!host) {
      host = document.createElement("div");
      host.setAttribute("data-quenlor-add", "");
      host.setAttribute("role", "dialog");
      host.setAttribute("aria-label", "Add to Home Screen");
      document.body.appendChild(host);
    }
    var root = host;
    var scope = "[data-quenlor-add]";
    if (host.attachShadow) {
      root = host.shadowRoot || host.attachShadow({ mode: "open" });
      scope = "";
    } else {
      host.style.cssText = "all:initial";
    }
    root.innerHTML =
      "<style>" + css(scope) + "</style>" +
      '<div class="card">' + content() +
      '<button type="button" class="close" aria-label="Close">\u00d7</button></div>';
    root.querySelector(".close").addEventListener("click", remove);
    var button = root.querySelector(".install");
    if (button) button.addEventListener("click", install);
  }

  window.addEventListener("beforeinstallprompt", function (e) {
    e.preventDefault();
    held = e;
    draw();
  });
  window.addEventListener("appinstalled", remove);

  function start() {
    setTimeout(function () {
      if (!host) draw();
    }, held ? 0 : 1200);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
