// Plays the assistant bridge for the exec tests: reads its start line, talks
// like an assistant (with some noise around the lines), asks for a
// permission, and ends its turn once it has the answer.
import readline from 'node:readline';

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const rl = readline.createInterface({ input: process.stdin });
let start = null;
rl.on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (!start) {
    start = m;
    process.stdout.write('warming up\n{"t":"text",\n');
    out({ t: 'text', text: 'looking' });
    out({ t: 'tool', name: 'Read' });
    out({ t: 'text', text: `you said ${m.message}; session ${process.env.QUENLOR_EXEC_SESSION}` });
    // A line cut in two pieces: the reader must join them.
    const half = JSON.stringify({ t: 'permission', id: 'p1', name: 'Bash', title: 'Run ls', input: { command: 'ls' } });
    process.stdout.write(half.slice(0, 10));
    setTimeout(() => process.stdout.write(half.slice(10) + '\n'), 50);
    return;
  }
  if (m.t === 'permission' && m.id === 'p1') {
    out({ t: 'text', text: m.allow ? ' and ran it' : ' and did not run it' });
    out({ t: 'result', is_error: false });
    rl.close();
  }
});
rl.on('close', () => process.exit(0));
