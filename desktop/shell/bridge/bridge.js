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
// whichever way they came. Their request headers (text values, names in
// lower case) go as the POST's own headers, the names listed in the query so
// that the app takes the page's and not the engine's; in the message they go
// beside the command ("headers"). An answer of raw bytes resolves with an
// ArrayBuffer: the POST's answer is then of type application/octet-stream,
// and the message's reply carries them in base64 ("bytes"). Bytes to the page
// are turned from base64 by the engine itself where it can
// (Uint8Array.fromBase64), not byte by byte in script. A channel the page
// closes is closed at the app's end too: the app's next send to it fails.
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
    if (!a.ok) throw a.error;
    if (typeof a.bytes === "string") return fromBase64(a.bytes).buffer;
    return a.value;
  }
  /**
   * @param {unknown} cmd
   * @param {unknown} [args]
   * @param {string} [bytes] the bytes of invokeBytes in base64
   * @param {number} [seq] their place in the page's byte calls
   * @param {Record<string, string>} [headers] the request headers of invokeBytes
   */
  function call(cmd, args, bytes, seq, headers) {
    /** @type {{ cmd: string, args: unknown, headers?: Record<string, string> }} */
    const head = { cmd: String(cmd), args: args === undefined ? {} : args };
    if (headers !== undefined) head.headers = headers;
    /** @type {{ h: string, b?: string, p?: string, s?: number }} */
    const m = { h: JSON.stringify(head) };
    if (bytes !== undefined) { m.b = bytes; m.p = page; m.s = seq; }
    return handler.postMessage(m).then(answer);
  }
  // Header names as HTTP allows them, and the ones a request of the page
  // may not set (the engine drops or replaces them).
  const tokenName = /^[!#$%&'*+\-.^_`|~0-9a-z]+$/;
  const forbidden = new Set(["accept-charset", "accept-encoding", "access-control-request-headers",
    "access-control-request-method", "connection", "content-length", "cookie", "cookie2", "date", "dnt", "expect",
    "host", "keep-alive", "origin", "referer", "set-cookie", "te", "trailer", "transfer-encoding", "upgrade", "via"]);
  // A value the request carries as it is: visible ASCII, spaces and tabs,
  // none at either end (the engine would trim those).
  const plainValue = /^(?:[\x21-\x7e](?:[\t\x20-\x7e]*[\x21-\x7e])?)?$/;
  /**
   * @param {unknown} h
   * @returns {Record<string, string>}
   */
  function headersOf(h) {
    /** @type {Record<string, string>} */
    const out = {};
    if (h === undefined || h === null) return out;
    if (typeof h !== "object" || Array.isArray(h)) throw new TypeError("invokeBytes takes its headers as an object of texts");
    for (const [k, v] of Object.entries(/** @type {Record<string, unknown>} */ (h))) {
      if (typeof v !== "string") throw new TypeError("invokeBytes takes its headers as an object of texts");
      out[k.toLowerCase()] = v;
    }
    return out;
  }
  /** @param {Record<string, string>} headers */
  function fitRequest(headers) {
    for (const [k, v] of Object.entries(headers)) {
      if (!tokenName.test(k) || forbidden.has(k) || k.startsWith("proxy-") || k.startsWith("sec-") || !plainValue.test(v)) {
        return false;
      }
    }
    return true;
  }
  /** @param {Response} r */
  function answerOf(r) {
    if (r.headers.get("content-type") === "application/octet-stream") return r.arrayBuffer();
    return r.text().then(answer);
  }
  /**
   * @param {unknown} cmd
   * @param {Uint8Array} u
   * @param {Record<string, string>} headers
   */
  function callBytes(cmd, u, headers) {
    const seq = nextBytes++;
    const viaMessage = function () { return call(cmd, undefined, toBase64(u), seq, headers); };
    // A few bytes go faster in the message than a request can be made;
    // headers a request would not carry as they are go in the message.
    if (!viaScheme || u.byteLength < 4096 || !fitRequest(headers)) return viaMessage();
    const names = Object.keys(headers);
    const url = "quenlor://localhost/__bridge/invoke?cmd=" + encodeURIComponent(String(cmd)) + "&page=" + page + "&seq=" + seq +
      (names.length ? "&hn=" + encodeURIComponent(names.join(",")) : "");
    // A request that could not be made never reached the app: its bytes go
    // the other way, and so do the later ones.
    return fetch(url, { method: "POST", body: /** @type {BodyInit} */ (u), headers: headers, cache: "no-store" }).then(
      answerOf,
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
     * @param {unknown} [headers] an object of text values
     */
    invokeBytes: function (cmd, bytes, headers) {
      try { return callBytes(cmd, bytesOf(bytes), headersOf(headers)); } catch (e) { return Promise.reject(e); }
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
      return {
        __channel: id,
        close: function () {
          if (!channels.delete(id)) return;
          handler.postMessage({ x: id }).catch(function () {});
        },
        toJSON: function () { return { __channel: id }; },
      };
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
