// Runs the page's script under node against a stand-in document and bridge
// and checks what it shows: node page_script_check.mjs <index.js>.
// Exits 0 when every check holds; a failed check throws (status 1).
import assert from "node:assert/strict";
import { pathToFileURL } from "node:url";

const elements = new Map();
globalThis.document = {
  getElementById(id) {
    if (!elements.has(id)) elements.set(id, { id, textContent: "", dataset: {}, scrollTop: 0, scrollHeight: 0 });
    return elements.get(id);
  },
};
const el = (id) => document.getElementById(id);

// Timers run only when the check says so: nothing waits on the clock.
const timers = new Map();
let nextTimer = 1;
globalThis.setTimeout = (fn, ms) => {
  timers.set(nextTimer, { fn, ms });
  return nextTimer++;
};
globalThis.clearTimeout = (id) => timers.delete(id);

const calls = [];
const listeners = new Map();
let answers = {
  agent_status: () => ({ status: "starting", login_code: null, paired: false }),
  agent_logs: () => ["kept 1", "kept 2"],
  desktop_host_info: () => ({ version: "0.2.48", identifier: "dev.quenlor.desktop", os: "linux", isolated: true }),
};
globalThis.window = {
  __QUENLOR__: {
    invoke(cmd, args) {
      calls.push(cmd);
      try {
        return Promise.resolve(answers[cmd](args));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event, cb) {
      listeners.set(event, cb);
      return () => listeners.delete(event);
    },
  },
};
const settle = () => new Promise((resolve) => setImmediate(resolve));

await import(pathToFileURL(process.argv[2]).href);
await settle();

// At load: the host's version, the status and the kept lines read once, both
// events subscribed.
assert.deepEqual(calls.sort(), ["agent_logs", "agent_status", "desktop_host_info"]);
assert.equal(el("log").textContent, "kept 1\nkept 2");
assert.equal(el("version").textContent, "Version 0.2.48");
assert.equal(el("status").textContent, "starting");
assert.equal(el("status").dataset.status, "starting");
assert.ok(listeners.has("agent://status") && listeners.has("agent://log"));

// While starting, the status is read again after 2 s (one pending timer).
assert.deepEqual([...timers.values()].map((t) => t.ms), [2000]);
answers.agent_status = () => ({ status: "running", login_code: "ABCD-1234", paired: false });
const [[id, timer]] = [...timers.entries()];
timers.delete(id);
timer.fn();
await settle();
assert.equal(el("status").textContent, "running");
assert.match(el("detail").textContent, /Sign-in code: ABCD-1234/);
assert.equal(timers.size, 0);

// Events: a bare payload and the {event, payload} form both apply.
listeners.get("agent://status")({ status: "error", login_code: null, paired: false });
assert.equal(el("status").dataset.status, "error");
const runningPaired = { status: "running", login_code: null, paired: true };
listeners.get("agent://status")({ event: "agent://status", payload: runningPaired });
assert.equal(el("status").textContent, "running");
assert.match(el("detail").textContent, /paired/);

// The last 200 output lines are kept, oldest first.
for (let i = 0; i < 205; i++) listeners.get("agent://log")(`line ${i}`);
const shown = el("log").textContent.split("\n");
assert.equal(shown.length, 200);
assert.equal(shown[0], "line 5");
assert.equal(shown[199], "line 204");
listeners.get("agent://log")({ event: "agent://log", payload: "last" });
assert.equal(el("log").textContent.split("\n").at(-1), "last");

// A failing command's text is shown unchanged.
answers.agent_status = () => {
  throw new Error("agent program not found");
};
listeners.get("agent://status")({ status: "starting", login_code: null, paired: false });
const [[id2, timer2]] = [...timers.entries()];
timers.delete(id2);
timer2.fn();
await settle();
assert.equal(el("detail").textContent, "agent status: agent program not found");
// The bridge may reject with the bare text.
answers.agent_status = () => {
  throw "Command agent_status not found";
};
listeners.get("agent://status")({ status: "starting", login_code: null, paired: false });
const [[id3, timer3]] = [...timers.entries()];
timers.delete(id3);
timer3.fn();
await settle();
assert.equal(el("detail").textContent, "agent status: Command agent_status not found");

process.stdout.write("ok\n");
