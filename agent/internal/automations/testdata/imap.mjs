// A stand-in for the desktop application's IMAP watcher, with its command
// line and output lines, for tests. It answers by the mailbox it is given:
//   IMAP_PASSWORD "right"        signs in (test mode: two folders)
//   IMAP_USER starting "silent"  prints nothing and exits with 2
//   anything else                fails to sign in
// In watch mode it writes what it was started with (its arguments and the
// IMAP_ variables) to IMAP_STATE_FILE, reports one mail and stays running.
import { writeFileSync } from "node:fs";

const env = process.env;
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const signedIn = env.IMAP_PASSWORD === "right";

if (env.IMAP_USER?.startsWith("silent")) {
  process.stderr.write("nothing to say\n");
  process.exit(2);
}

if (process.argv[2] === "--test") {
  out({ type: "status", message: "connecting to " + env.IMAP_HOST });
  if (signedIn) out({ ok: true, folders: ["INBOX", "Archive"] });
  else out({ ok: false, folders: [], error: "Command failed: [AUTHENTICATIONFAILED] Invalid credentials" });
  process.exit(0);
}

const started = {
  argv: process.argv,
  env: Object.fromEntries(Object.entries(env).filter(([k]) => k.startsWith("IMAP_"))),
};
if (env.IMAP_STATE_FILE) writeFileSync(env.IMAP_STATE_FILE, JSON.stringify(started));
out({ type: "ready" });
if (signedIn) {
  out({ type: "heartbeat" });
  out({ from: " Ann <ann@example.test> ", subject: "Invoice 7", text: "Please pay.", uid: 7 });
} else {
  out({ type: "error", error: "Command failed: [AUTHENTICATIONFAILED] Invalid credentials" });
}
setInterval(() => {}, 1 << 30);
