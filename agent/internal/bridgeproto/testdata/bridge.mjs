// A stand-in for the assistant scripts: speaks the line protocol on its
// standard streams. It reads the start line, prints the events of a turn
// (with garbage, a line cut inside a UTF-8 sequence and unknown kinds among
// them), waits for the answer and the permission reply, echoes every line it
// received as an "echo" line, and ends the turn. It exits when its input ends.
import { createInterface } from "node:readline";

const out = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const next = async () => {
  const r = await lines.next();
  if (r.done) process.exit(3);
  return r.value;
};

const start = JSON.parse(await next());
out({ t: "echo", got: start });

process.stdout.write("not json\n   \n\t\n{bad json\n[1,2]\n");
out({ t: "text", text: "thinking about it" });
out({ t: "tool", name: "Bash" });
out({ t: "text", text: "Hello " });
out({ t: "question", id: "q1", questions: [
  { question: "Which colour?", multiSelect: false, options: [{ label: "Red" }, { label: "Grün" }] },
] });

// Half a line, cut inside the two bytes of "ö"; the rest follows only after
// the answer arrived, so the reader surely sees two pieces.
const half = Buffer.from(JSON.stringify({ t: "text", text: "wörld" }) + "\n", "utf8");
const cut = half.indexOf(Buffer.from("ö", "utf8")) + 1;
process.stdout.write(half.subarray(0, cut));

const answer = JSON.parse(await next());
process.stdout.write(half.subarray(cut));
out({ t: "echo", got: answer });

out({ t: "permission", id: "p1", name: "Bash", displayName: "Bash", title: "Run ls", input: { command: "ls -la" } });
const permission = JSON.parse(await next());
out({ t: "echo", got: permission });
out({ t: "status", detail: "unknown kinds pass through" });
out({ t: "result", is_error: false });

// Stay until the driver closes our input.
for (;;) {
  const r = await lines.next();
  if (r.done) process.exit(0);
}
