// A stand-in for the assistant bridge and the Pi adapter, in node, for the
// tests of agent-started turns. It reads the start line from its standard
// input and records it with the turn's environment in
// $FAKE_BRIDGE_RECORD/<exec session>.json, holds the session lock of the
// start's resume id (or sessionId) while it "works", and ends once the file
// $FAKE_BRIDGE_RELEASE exists: then it removes the lock and writes the chat
// context file with a new resume id ("<resume>-next") into $QUENLOR_BG_DIR.
// Like the real bridge it also ends when its standard input does (the agent
// closed it, or ended), without that file.
#pragma once

#include <string_view>

namespace quenlor::chats::testing {

inline constexpr std::string_view kFakeBridge = R"JS(
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const session = process.env.QUENLOR_EXEC_SESSION || 'none';
const recordDir = process.env.FAKE_BRIDGE_RECORD;
const release = process.env.FAKE_BRIDGE_RELEASE || '';

function runtimeDir() {
  const x = process.env.XDG_RUNTIME_DIR;
  return x ? path.join(x, 'quenlor') : path.join('/tmp', 'quenlor-' + os.userInfo().uid);
}

let buf = '';
let started = false;
let lock = '';
process.stdin.on('end', () => {
  if (lock) fs.rmSync(lock, { force: true });
  process.exit(0);
});
process.stdin.on('data', (chunk) => {
  buf += chunk.toString();
  const nl = buf.indexOf('\n');
  if (started || nl < 0) return;
  started = true;
  const line = buf.slice(0, nl);
  const start = JSON.parse(line);
  const resume = start.resume || start.sessionId || '';
  const clean = resume.replace(/[^A-Za-z0-9_-]/g, '').slice(0, 80);
  lock = clean ? path.join(runtimeDir(), 'quenlor-claude-' + clean + '.lock') : '';
  if (lock) fs.writeFileSync(lock, String(process.pid) + '\n');
  const env = {};
  for (const k of Object.keys(process.env)) if (k.startsWith('QUENLOR_')) env[k] = process.env[k];
  const rec = path.join(recordDir, session + '.json');
  fs.writeFileSync(rec + '.tmp', JSON.stringify({ line, cwd: process.cwd(), env, script: process.argv[1] }));
  fs.renameSync(rec + '.tmp', rec);
  const timer = setInterval(() => {
    if (!release || !fs.existsSync(release)) return;
    clearInterval(timer);
    if (lock) fs.rmSync(lock, { force: true });
    const bg = process.env.QUENLOR_BG_DIR;
    if (bg && resume) fs.writeFileSync(path.join(bg, 'chat-' + session + '.json'), JSON.stringify({ resume: resume + '-next' }));
    process.exit(0);
  }, 20);
});
)JS";

}  // namespace quenlor::chats::testing
