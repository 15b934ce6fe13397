// The page as Chromium draws it for the screen tests: the real main page
// against a stand-in bridge with the fixed state of one case (named by the
// address's query, ?case=NAME). When the page has settled it writes its
// structure outline into <pre id="outline"> for the test to read.
import { render } from "preact";
import "../src/index.css";
import { setBridge } from "../src/bridge";
import { MainPage } from "../src/MainPage";
import { Fail, HOLD, StandInBridge } from "./standin";
import { CASES, Shown } from "./screen_cases";

const name = new URLSearchParams(location.search).get("case") ?? "";
const c = CASES[name];
const out = document.createElement("pre");
out.id = "outline";

function outline(el: Element, depth: number, lines: string[]): void {
  if (el.tagName.toLowerCase() === "svg") {
    const icon = el.getAttribute("data-icon");
    const cls = (el.getAttribute("class") ?? "").trim().split(/\s+/).join(".");
    lines.push(`${"  ".repeat(depth)}svg${icon ? `[${icon}]` : `.${cls}`}`);
    return;
  }
  let line = el.tagName.toLowerCase();
  const cls = el.getAttribute("class");
  if (cls) line += "." + cls.trim().split(/\s+/).join(".");
  for (const a of ["data-kind", "role", "aria-label", "aria-selected", "aria-checked", "title", "type", "placeholder", "autocomplete", "inputmode"]) {
    const v = el.getAttribute(a);
    if (v !== null) line += `[${a}=${v}]`;
  }
  if ((el as HTMLButtonElement).disabled) line += "[disabled]";
  const text = [...el.childNodes]
    .filter((n) => n.nodeType === Node.TEXT_NODE)
    .map((n) => n.textContent ?? "")
    .join("")
    .trim();
  if (text) line += ` "${text}"`;
  lines.push("  ".repeat(depth) + line);
  for (const child of el.children) outline(child, depth + 1, lines);
}

/// Resolves once the page shows what `shown` names: checked at once and after each change of the document.
function until(shown: Shown): Promise<void> {
  const holds = () =>
    [...document.querySelectorAll(shown.selector)].some((e) => shown.text === undefined || e.textContent === shown.text);
  return new Promise((resolve) => {
    if (holds()) return resolve();
    const watch = new MutationObserver(() => {
      if (!holds()) return;
      watch.disconnect();
      resolve();
    });
    watch.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

/// Resolves once the effects of the last render have run: preact runs them after the next frame (or 100 ms without one).
function afterEffects(): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const next = () => {
      if (done) return;
      done = true;
      setTimeout(resolve);
    };
    requestAnimationFrame(next);
    setTimeout(next, 100);
  });
}

async function main(): Promise<void> {
  if (!c) {
    out.textContent = `no case ${name}`;
    document.body.append(out);
    return;
  }
  const answers: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(c.answers)) {
    answers[k] = typeof v === "object" && v && "fail" in v ? new Fail(String(v.fail)) : typeof v === "object" && v && "hold" in v ? HOLD : v;
  }
  const b = new StandInBridge(answers);
  b.menuFails = c.menuFails === true;
  b.messageAnswer = c.bridge?.messageAnswer === true;
  b.folder = c.bridge?.folder ?? null;
  b.clipboardFails = c.bridge?.clipboardFails === true;
  setBridge(b);
  const app = document.getElementById("app")!;
  render(<MainPage host={{ root: document.documentElement, win: window }} />, app);
  if (c.events) {
    await until(c.events.when);
    for (const [event, payload] of c.events.send) b.emit(event, payload);
  }
  for (const a of c.actions ?? []) {
    await until({ selector: a.at });
    const el = document.querySelector(a.at) as HTMLElement;
    if (a.type !== undefined) {
      (el as HTMLInputElement).value = a.type;
      el.dispatchEvent(new Event("input", { bubbles: true }));
      // A drop-down chosen by hand tells of the choice twice: input, then change.
      if (el instanceof HTMLSelectElement) el.dispatchEvent(new Event("change", { bubbles: true }));
    } else {
      el.click();
    }
  }
  await until(c.ready);
  // The palette in use, by the page's background colour.
  const lines: string[] = [`palette ${getComputedStyle(document.body).backgroundColor}`];
  outline(app.firstElementChild!, 0, lines);
  // The yes/no dialogs the page asked, and the element holding the focus (once the effects have run).
  if (b.messages.length > 0) lines.push(`dialogs ${b.messages.length}`);
  await afterEffects();
  const focused = document.activeElement;
  if (focused && focused !== document.body) {
    const own: string[] = [];
    outline(focused, 0, own);
    lines.push(`focus ${own[0]}`);
  }
  out.textContent = lines.join("\n");
  document.body.append(out);
}

main().catch((e) => {
  out.textContent = `failed: ${e}`;
  document.body.append(out);
});
