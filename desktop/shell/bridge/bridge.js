// @ts-check
// The page's one way in: window.__QUENLOR__, run in every page of the app's
// windows before the page's own scripts. Requests carry the command and its
// arguments as JSON text ("h"); answers come back as {"ok", "value" |
// "error"} JSON text, and a failed invocation rejects with the error value
// itself. The bytes of invokeBytes go as the body of a POST to the app's own
// scheme (quenlor://localhost/__bridge/invoke), which the engine hands over
// as they are. Only when that request cannot be made do they go in the
// message, in base64 ("b": the message's serialisation keeps no ArrayBuffer
// nor typed array), and so do a few bytes, which get there sooner that way.
// Each carries the page's id and its place in the page's sequence of byte
// calls, so that they reach the dispatcher in the order the page made them
// whichever way they came. Bytes to the page are turned from base64 by the
// engine itself where it can (Uint8Array.fromBase64), not byte by byte in
// script.
(function () {
  if (window.__QUENLOR__) return;
  const handler = window.webkit.messageHandlers.quenlor;
  /** @typedef {(e: { event: string, payload: unknown }) => void} Listener */
  /** @type {Map<string, Map<number, Listener>>} */
  const listeners = new Map();
  /** @type {Map<number, (message: unknown) => void>} */
  const channels = new Map();
  let nextChannel = 1;
  const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let nextBytes = 0;
  let viaScheme = typeof fetch === "function";
  /** @param {string} text */
  function answer(text) {
    const a = JSON.parse(text);
    if (a.ok) return a.value;
    throw a.error;
  }
  /**
   * @param {unknown} cmd
   * @param {unknown} [args]
   * @param {string} [bytes] the bytes of invokeBytes in base64
   * @param {number} [seq] their place in the page's byte calls
   */
  function call(cmd, args, bytes, seq) {
    /** @type {{ h: string, b?: string, p?: string, s?: number }} */
    const m = { h: JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }) };
    if (bytes !== undefined) { m.b = bytes; m.p = page; m.s = seq; }
    return handler.postMessage(m).then(answer);
  }
  /**
   * @param {unknown} cmd
   * @param {Uint8Array} u
   */
  function callBytes(cmd, u) {
    const seq = nextBytes++;
    const viaMessage = function () { return call(cmd, undefined, toBase64(u), seq); };
    // A few bytes go faster in the message than a request can be made.
    if (!viaScheme || u.byteLength < 4096) return viaMessage();
    const url = "quenlor://localhost/__bridge/invoke?cmd=" + encodeURIComponent(String(cmd)) + "&page=" + page + "&seq=" + seq;
    // A request that could not be made never reached the app: its bytes go
    // the other way, and so do the later ones.
    return fetch(url, { method: "POST", body: /** @type {BodyInit} */ (u), cache: "no-store" }).then(
      function (r) { return r.text().then(answer); },
      function () { viaScheme = false; return viaMessage(); });
  }
  /** @param {unknown} b */
  function bytesOf(b) {
    if (b instanceof ArrayBuffer) return new Uint8Array(b);
    if (ArrayBuffer.isView(b)) return new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
    throw new TypeError("invokeBytes takes an ArrayBuffer or a typed array");
  }
  /** @param {Uint8Array} u */
  function toBase64(u) {
    if (typeof u.toBase64 === "function") return u.toBase64();
    let s = "";
    for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, /** @type {number[]} */ (/** @type {unknown} */ (u.subarray(i, i + 0x8000))));
    return btoa(s);
  }
  const fromBase64 = typeof Uint8Array.fromBase64 === "function"
    ? /** @param {string} s */ function (s) { return /** @type {Required<Uint8ArrayConstructor>} */ (Uint8Array).fromBase64(s); }
    : /** @param {string} s */ function (s) {
      const t = atob(s);
      const out = new Uint8Array(t.length);
      for (let i = 0; i < t.length; i++) out[i] = t.charCodeAt(i);
      return out;
    };
  const api = {
    /**
     * @param {unknown} cmd
     * @param {unknown} [args]
     */
    invoke: function (cmd, args) { return call(cmd, args); },
    /**
     * @param {unknown} cmd
     * @param {unknown} bytes an ArrayBuffer or a typed array
     */
    invokeBytes: function (cmd, bytes) {
      try { return callBytes(cmd, bytesOf(bytes)); } catch (e) { return Promise.reject(e); }
    },
    /**
     * @param {string} event
     * @param {Listener} cb
     */
    listen: function (event, cb) {
      return call("plugin:event|listen", { event: event }).then(/** @param {number} id */ function (id) {
        if (!listeners.has(event)) listeners.set(event, new Map());
        /** @type {Map<number, Listener>} */ (listeners.get(event)).set(id, cb);
        return function () {
          const m = listeners.get(event);
          if (m) m.delete(id);
          return call("plugin:event|unlisten", { event: event, eventId: id });
        };
      });
    },
    /** @param {(message: unknown) => void} cb */
    channel: function (cb) {
      const id = nextChannel++;
      channels.set(id, cb);
      return { __channel: id, close: function () { channels.delete(id); }, toJSON: function () { return { __channel: id }; } };
    },
    /**
     * @param {string} event
     * @param {number} id the listener, or 0 for every listener of the event
     * @param {unknown} payload
     */
    _emit: function (event, id, payload) {
      const m = listeners.get(event);
      if (!m) return;
      const targets = id === 0 ? Array.from(m.values()) : (m.has(id) ? [/** @type {Listener} */ (m.get(id))] : []);
      for (const cb of targets) {
        try { cb({ event: event, payload: payload }); } catch (e) { console.error(e); }
      }
    },
    /**
     * @param {number} id
     * @param {unknown} message
     */
    _channel: function (id, message) {
      const cb = channels.get(id);
      if (cb) cb(message);
    },
    /**
     * @param {number} id
     * @param {string} base64
     */
    _channelBytes: function (id, base64) {
      const cb = channels.get(id);
      if (!cb) return;
      cb(fromBase64(base64).buffer);
    },
  };
  Object.defineProperty(window, "__QUENLOR__", { value: Object.freeze(api), writable: false, configurable: false });
})();
