// A small DOM for the sheet's tests: elements with attributes, children, shadow roots, text and events that
// bubble (from a shadow root on to its host).
class Node {
  constructor(doc, tagName) {
    this.ownerDocument = doc;
    this.tagName = tagName;
    this.childNodes = [];
    this.parentNode = null;
    this.attributes = new Map();
    this.listeners = new Map();
    this.shadowRoot = null;
    this.host = null;
    this._text = '';
  }
  get children() { return this.childNodes; }
  appendChild(child) {
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.childNodes.push(child);
    return child;
  }
  removeChild(child) {
    const i = this.childNodes.indexOf(child);
    if (i < 0) throw new Error('not a child');
    this.childNodes.splice(i, 1);
    child.parentNode = null;
    return child;
  }
  remove() { if (this.parentNode) this.parentNode.removeChild(this); }
  setAttribute(name, value) { this.attributes.set(name, String(value)); }
  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  get className() { return this.getAttribute('class') || ''; }
  get classList() { return this.className.split(/\s+/).filter(Boolean); }
  set textContent(v) { this.childNodes = []; this._text = String(v); }
  get textContent() { return this._text + this.childNodes.map((c) => c.textContent).join(''); }
  attachShadow(init) {
    if (this.shadowRoot) throw new Error('shadow root attached twice');
    const root = new Node(this.ownerDocument, '#shadow-root');
    root.host = this;
    root.mode = init && init.mode;
    this.shadowRoot = root;
    return root;
  }
  addEventListener(type, fn, capture) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push({ fn, capture: !!(capture && (capture === true || capture.capture)) });
  }
  removeEventListener(type, fn, capture) {
    const list = this.listeners.get(type) || [];
    const c = !!(capture && (capture === true || capture.capture));
    const i = list.findIndex((l) => l.fn === fn && l.capture === c);
    if (i >= 0) list.splice(i, 1);
  }
  listenerCount(type) { return (this.listeners.get(type) || []).length; }
  dispatchEvent(ev) {
    ev.target = this;
    let stopped = false;
    ev.stopPropagation = () => { stopped = true; };
    ev.preventDefault = () => { ev.defaultPrevented = true; };
    for (let node = this; node && !stopped; node = node.parentNode || node.host) {
      ev.currentTarget = node;
      for (const l of [...(node.listeners.get(ev.type) || [])]) l.fn.call(node, ev);
    }
    return !ev.defaultPrevented;
  }
  click() { return this.dispatchEvent({ type: 'click' }); }
  isConnected() {
    let n = this;
    while (n.parentNode || n.host) n = n.parentNode || n.host;
    return n === this.ownerDocument;
  }
  // Every element below this one (into shadow roots too), in document order.
  *walk() {
    for (const c of this.childNodes) {
      yield c;
      if (c.shadowRoot) yield* c.shadowRoot.walk();
      yield* c.walk();
    }
  }
}

export class Document extends Node {
  constructor({ body = true } = {}) {
    super(null, '#document');
    this.ownerDocument = this;
    this.documentElement = this.appendChild(new Node(this, 'HTML'));
    this.body = body ? this.documentElement.appendChild(new Node(this, 'BODY')) : null;
  }
  createElement(tag) { return new Node(this, String(tag).toUpperCase()); }
  // Only "document" level keys: dispatched at the document, the way a focused page body would forward them.
  key(key) { return this.dispatchEvent({ type: 'keydown', key }); }
  find(pred) { for (const n of this.walk()) if (pred(n)) return n; return null; }
  findAll(pred) { return [...this.walk()].filter(pred); }
}
