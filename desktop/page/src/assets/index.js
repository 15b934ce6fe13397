// The placeholder control panel: the agent's status, the application's
// version and the agent's last output lines. Everything goes through the
// bridge that the window shell injects as window.__QUENLOR__.

const MAX_LOG_LINES = 200;
const STARTING_POLL_MS = 2000;

const bridge = window.__QUENLOR__;
const statusEl = document.getElementById("status");
const detailEl = document.getElementById("detail");
const versionEl = document.getElementById("version");
const logEl = document.getElementById("log");
const logLines = [];
let pollTimer = null;

// Listeners may get the payload itself or an {event, payload} record.
function payloadOf(message) {
  if (message && typeof message === "object" && "event" in message && "payload" in message) {
    return message.payload;
  }
  return message;
}

function describe(status) {
  switch (status.status) {
    case "running":
      return status.paired
        ? "The agent runs and this computer is paired."
        : "The agent runs; this computer is not paired yet.";
    case "starting":
      return "The agent is starting.";
    case "error":
      return "The agent stopped with an error; see its output below.";
    default:
      return "The agent is stopped.";
  }
}

function showStatus(status) {
  if (!status || typeof status.status !== "string") return;
  statusEl.textContent = status.status;
  statusEl.dataset.status = status.status;
  const text = describe(status);
  detailEl.textContent = status.login_code ? `${text} Sign-in code: ${status.login_code}` : text;
  clearTimeout(pollTimer);
  pollTimer = status.status === "starting" ? setTimeout(refreshStatus, STARTING_POLL_MS) : null;
}

function showError(where, err) {
  detailEl.textContent = `${where}: ${err && err.message ? err.message : String(err)}`;
}

// Lines that arrive while the kept lines are being read; null once read.
let arrivedWhileReading = [];

// The log is drawn at most once a frame: redrawing it for every line of a
// busy agent would lay the whole text out again each time.
let logFrame = null;

function drawLog() {
  logFrame = null;
  logEl.textContent = logLines.join("\n");
  logEl.scrollTop = logEl.scrollHeight;
}

function showLog() {
  if (logLines.length > MAX_LOG_LINES) logLines.splice(0, logLines.length - MAX_LOG_LINES);
  if (typeof requestAnimationFrame !== "function") return drawLog();
  if (logFrame === null) logFrame = requestAnimationFrame(drawLog);
}

function appendLog(line) {
  if (typeof line !== "string") return;
  if (arrivedWhileReading) arrivedWhileReading.push(line);
  logLines.push(line);
  showLog();
}

// The lines the agent printed before this page listened, then those that
// came meanwhile (those already among the kept lines are not repeated).
async function readKeptLines() {
  try {
    const kept = await bridge.invoke("agent_logs", {});
    if (Array.isArray(kept)) {
      const fresh = arrivedWhileReading.filter((line) => !kept.includes(line));
      logLines.splice(0, logLines.length, ...kept.filter((l) => typeof l === "string"), ...fresh);
      showLog();
    }
  } catch (err) {
    showError("agent output", err);
  } finally {
    arrivedWhileReading = null;
  }
}

async function refreshStatus() {
  try {
    showStatus(await bridge.invoke("agent_status", {}));
  } catch (err) {
    showError("agent status", err);
  }
}

async function showHost() {
  try {
    const host = await bridge.invoke("desktop_host_info", {});
    versionEl.textContent = `Version ${host.version}`;
  } catch (err) {
    versionEl.textContent = "";
    showError("host information", err);
  }
}

if (!bridge) {
  detailEl.textContent = "The desktop bridge is missing.";
} else {
  bridge.listen("agent://status", (message) => showStatus(payloadOf(message)));
  bridge.listen("agent://log", (message) => appendLog(payloadOf(message)));
  showHost();
  refreshStatus();
  readKeptLines();
}
