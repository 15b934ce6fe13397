// The mail watcher of the agent's "imap" automations, run as
//   node imap.mjs          watch the folder, one JSON line per new mail
//   node imap.mjs --test   sign in, list the folders, answer in one JSON line
// with the mailbox in the environment: IMAP_HOST, IMAP_PORT, IMAP_USER,
// IMAP_PASSWORD (the app password: only ever read from here), IMAP_FOLDER
// and, when watching, IMAP_STATE_FILE, where the watcher keeps the folder's
// UID validity and the last UID it reported, so that a restart reports each
// mail once and never the mails that were there before the first start.
//
// Standard output carries only the lines the agent reads: {"type":"ready"}
// once watching, {"from","subject","text",...} per new mail and
// {"type":"error","error":...} for a problem, which stands as the
// automation's status for a pause before the watcher ends (the agent then
// starts it again). Diagnostics go to standard error.
//
// Port 143 is plain IMAP upgraded by STARTTLS, which is then required; any
// other port is IMAP over TLS. Certificates are checked by node's own
// rules (NODE_EXTRA_CA_CERTS adds authorities), so the password never
// crosses a connection that is not encrypted and verified.
import { closeSync, fsyncSync, openSync, readFileSync, renameSync, writeSync } from "node:fs";
import { ImapFlow } from "imapflow";

// The agent waits 45 seconds for a test's answer.
const TEST_LIMIT_MS = 40_000;
const CONNECT_LIMIT_MS = 30_000;
// Bytes of a mail's text that an event carries.
const TEXT_MAX = 64 * 1024;
// IDLE starts after this long without a command (the library's default of
// 15 seconds would leave new mails unseen that long after each look).
const AUTO_IDLE_MS = 1000;
// IDLE is renewed this often, so that a connection a router dropped quietly shows.
const IDLE_RENEW_MS = 5 * 60_000;
const STARTTLS_PORT = 143;
// How long a reported problem stands before the watcher ends to be started again.
const RETRY_MS = 30_000;
const SIGN_IN_RETRY_MS = 5 * 60_000;

const line = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
const diag = (...words) => process.stderr.write("imap: " + words.join(" ") + "\n");

function settings() {
  const env = process.env;
  const portText = (env.IMAP_PORT || "993").trim();
  const port = /^[0-9]{1,5}$/.test(portText) ? Number(portText) : NaN;
  const s = {
    host: (env.IMAP_HOST || "").trim(),
    port,
    user: env.IMAP_USER || "",
    password: env.IMAP_PASSWORD || "",
    folder: env.IMAP_FOLDER || "INBOX",
    stateFile: env.IMAP_STATE_FILE || "",
  };
  if (!s.host) return { err: "no mail server (IMAP_HOST) given" };
  if (!Number.isInteger(port) || port < 1 || port > 65535) return { err: `bad port ${env.IMAP_PORT}` };
  if (!s.user) return { err: "no user name (IMAP_USER) given" };
  if (!s.password) return { err: "no app password (IMAP_PASSWORD) given" };
  return { s };
}

// The text shown to the user for a failure: the server's response code and
// text when it answered, else the connection's error. A failed sign-in
// always names authentication, which the agent reports as "reconnect needed".
function describe(err) {
  if (!err) return "unknown error";
  let msg = err.responseText || err.message || String(err);
  if (err.serverResponseCode && !msg.includes(err.serverResponseCode)) msg = `[${err.serverResponseCode}] ${msg}`;
  if (err.code && typeof err.code === "string" && !msg.includes(err.code) && !err.serverResponseCode)
    msg = `${msg} (${err.code})`;
  if (err.authenticationFailed) {
    if (!/AUTHENTICATIONFAILED/i.test(msg)) msg = `[AUTHENTICATIONFAILED] ${msg}`;
    msg = `sign-in failed: ${msg}`;
  }
  return msg;
}

function newClient(s) {
  const quiet = () => {};
  return new ImapFlow({
    host: s.host,
    port: s.port,
    secure: s.port !== STARTTLS_PORT,
    doSTARTTLS: s.port === STARTTLS_PORT ? true : undefined,
    auth: { user: s.user, pass: s.password },
    connectionTimeout: CONNECT_LIMIT_MS,
    greetingTimeout: CONNECT_LIMIT_MS,
    autoIdleDelay: AUTO_IDLE_MS,
    maxIdleTime: IDLE_RENEW_MS,
    // Its own log would go to standard output; only warnings and errors
    // are kept, on standard error.
    logger: {
      debug: quiet,
      info: quiet,
      warn: (o) => diag("warning:", o?.msg || JSON.stringify(o?.err?.message || "")),
      error: (o) => diag("error:", o?.msg || JSON.stringify(o?.err?.message || "")),
    },
  });
}

async function test(s) {
  const limit = setTimeout(() => {
    const error = `no answer from ${s.host}:${s.port} within ${TEST_LIMIT_MS / 1000} seconds`;
    line({ ok: false, folders: [], error });
    process.exit(0);
  }, TEST_LIMIT_MS);
  const client = newClient(s);
  client.on("error", (err) => diag("connection:", describe(err)));
  let answer;
  try {
    await client.connect();
    const folders = (await client.list()).map((f) => f.path);
    answer = { ok: true, folders };
    if (!folders.some((f) => f === s.folder || (f.toUpperCase() === "INBOX" && s.folder.toUpperCase() === "INBOX")))
      answer = { ok: false, folders, error: `the folder "${s.folder}" isn't in this mailbox` };
    await client.logout().catch(() => {});
  } catch (err) {
    answer = { ok: false, folders: [], error: describe(err) };
    client.close();
  }
  clearTimeout(limit);
  line(answer);
  process.exit(0);
}

// The state file: {"host","user","folder","uidValidity","lastUid"}. One that
// is missing, unreadable or about another mailbox counts as none.
function readState(s) {
  if (!s.stateFile) return null;
  try {
    const st = JSON.parse(readFileSync(s.stateFile, "utf8"));
    if (st && st.host === s.host && st.user === s.user && st.folder === s.folder && Number.isInteger(st.lastUid))
      return st;
  } catch (err) {
    if (err.code !== "ENOENT") diag("state file unreadable, starting afresh:", err.message);
  }
  return null;
}

// Replaced whole (a new file renamed over it), owner-only.
function writeState(s, uidValidity, lastUid) {
  if (!s.stateFile) return;
  const body = JSON.stringify({ host: s.host, user: s.user, folder: s.folder, uidValidity, lastUid });
  const tmp = `${s.stateFile}.tmp-${process.pid}`;
  const fd = openSync(tmp, "w", 0o600);
  try {
    writeSync(fd, body);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
  renameSync(tmp, s.stateFile);
}

const address = (a) => (a?.name ? `${a.name} <${a.address || ""}>` : a?.address || "");
const addresses = (list) => (list || []).map(address).filter(Boolean);

// The first part of the type that is not an attachment ("1" for a mail of one part).
function findPart(node, type) {
  if (!node) return null;
  if (node.childNodes?.length) {
    for (const child of node.childNodes) {
      const found = findPart(child, type);
      if (found) return found;
    }
    return null;
  }
  if (node.type === type && node.disposition !== "attachment") return node.part || "1";
  return null;
}

function htmlToText(html) {
  return html
    .replace(/<(script|style)[\s\S]*?<\/\1>/gi, "")
    .replace(/<br\s*\/?>|<\/(p|div|li|tr|h[1-6])>/gi, "\n")
    .replace(/<[^>]*>/g, "")
    .replace(/&nbsp;/g, " ")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, "&")
    .replace(/[ \t]+\n/g, "\n")
    .replace(/\n{3,}/g, "\n\n");
}

// The mail's readable text, decoded to UTF-8 and cut at TEXT_MAX bytes.
async function bodyText(client, msg) {
  const plain = findPart(msg.bodyStructure, "text/plain");
  const part = plain || findPart(msg.bodyStructure, "text/html");
  if (!part) return "";
  const { content } = await client.download(String(msg.uid), part, { uid: true, maxBytes: TEXT_MAX });
  if (!content) return "";
  const chunks = [];
  for await (const chunk of content) chunks.push(chunk);
  // A cut through a character leaves a replacement character at the end.
  let text = Buffer.concat(chunks).toString("utf8").replace(/\uFFFD+$/, "");
  if (!plain) text = htmlToText(text);
  return text.trim();
}

async function watch(s) {
  let client = null;
  let stopping = false;
  // A problem is reported and stays the automation's status for a pause;
  // then the watcher ends, and the agent starts it again with the app
  // password it holds by then. A refused sign-in waits longest, so that a
  // wrong password is not tried often enough to lock the account.
  const fail = (err) => {
    if (stopping) return;
    stopping = true;
    const msg = describe(err);
    line({ type: "error", error: msg });
    diag(msg);
    client?.close();
    setTimeout(() => process.exit(1), err?.authenticationFailed ? SIGN_IN_RETRY_MS : RETRY_MS);
  };
  for (const sig of ["SIGTERM", "SIGINT"]) {
    process.on(sig, () => {
      stopping = true;
      process.exit(0);
    });
  }
  client = newClient(s);
  client.on("error", fail);
  client.on("close", () => {
    if (stopping) return;
    stopping = true;
    diag(`the connection to ${s.host}:${s.port} was closed`);
    process.exit(1);
  });
  try {
    await client.connect();
  } catch (err) {
    return fail(err);
  }
  let box;
  try {
    box = await client.mailboxOpen(s.folder, { readOnly: true });
  } catch (err) {
    return fail(new Error(`can't open the folder "${s.folder}": ${describe(err)}`));
  }
  const uidValidity = String(box.uidValidity);
  const kept = readState(s);
  let last;
  if (kept && String(kept.uidValidity) === uidValidity) {
    last = kept.lastUid;
  } else {
    // First start, or the server renumbered the folder: only mails that
    // arrive from now on are new.
    last = box.uidNext ? box.uidNext - 1 : Math.max(0, ...((await client.search({ all: true }, { uid: true })) || []));
    writeState(s, uidValidity, last);
  }
  line({ type: "ready", folder: s.folder });

  const reportNew = async () => {
    if (!client.mailbox || !client.mailbox.exists) return;
    const found = await client.fetchAll(
      `${last + 1}:*`,
      { uid: true, envelope: true, bodyStructure: true, internalDate: true, flags: true },
      { uid: true },
    );
    // "n:*" also matches the newest mail when n is past it.
    const fresh = found.filter((m) => m.uid > last).sort((a, b) => a.uid - b.uid);
    for (const msg of fresh) {
      const env = msg.envelope || {};
      const mail = {
        from: addresses(env.from).join(", "),
        subject: env.subject || "",
        text: await bodyText(client, msg),
        to: addresses(env.to),
        cc: addresses(env.cc),
        replyTo: addresses(env.replyTo),
        date: (env.date || msg.internalDate || new Date()).toISOString?.() || "",
        messageId: env.messageId || "",
        uid: msg.uid,
        folder: s.folder,
        seen: msg.flags ? msg.flags.has("\\Seen") : false,
      };
      line(mail);
      last = msg.uid;
      writeState(s, uidValidity, last);
    }
  };
  // One look at a time; a mail that arrives during a look makes another.
  let busy = false;
  let again = false;
  const look = async () => {
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    try {
      do {
        again = false;
        await reportNew();
      } while (again);
    } catch (err) {
      fail(err);
    } finally {
      busy = false;
    }
  };
  client.on("exists", () => void look());
  await look();
}

const { s, err } = settings();
const testing = process.argv[2] === "--test";
if (err) {
  line(testing ? { ok: false, folders: [], error: err } : { type: "error", error: err });
  process.exit(testing ? 0 : 1);
}
if (testing) await test(s);
else await watch(s);
