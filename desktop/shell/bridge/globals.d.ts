// What the page's bridge (bridge.js) finds in WebKitGTK's pages and newer
// engines, beyond the DOM's own declarations.
interface Window {
  /** WebKit's script message handlers; "quenlor" answers each message. */
  webkit: { messageHandlers: { quenlor: { postMessage(message: unknown): Promise<string> } } };
  __QUENLOR__?: unknown;
}
interface Uint8Array {
  /** The bytes in base64, where the engine has it. */
  toBase64?: () => string;
}
interface Uint8ArrayConstructor {
  /** Bytes from base64, where the engine has it. */
  fromBase64?: (text: string) => Uint8Array;
}
