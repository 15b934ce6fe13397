// The page's screens drawn by Debian's headless Chromium from fixed states
// (screen_cases.ts), compared with the expected structure outlines below:
// elements with their classes, roles, labels and texts, not pixels.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { CASES } from "./screen_cases";
import { EXPECTED } from "./screen_outlines";

const CHROMIUM = process.env.QUENLOR_CHROMIUM ?? "/usr/bin/chromium";
const dir = process.env.QUENLOR_FIXTURE_DIR!;
fs.writeFileSync(
  path.join(dir, "fixture.html"),
  '<!doctype html><html lang="en"><head><meta charset="UTF-8" /><link rel="stylesheet" href="fixture.css" /></head>' +
    '<body><div id="app"></div><script src="fixture.js"></script></body></html>',
);

function unescape(html: string): string {
  return html.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, "&");
}

/// Draws one case and answers the outline the page wrote.
function draw(name: string): Promise<string> {
  // A home and profile of its own: Chromium never sees the real one.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "page-chromium-"));
  const url = pathToFileURL(path.join(dir, "fixture.html")).href + `?case=${encodeURIComponent(name)}`;
  const args = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--no-first-run",
    "--disable-extensions",
    "--allow-file-access-from-files",
    `--user-data-dir=${path.join(home, "profile")}`,
    // Virtual time: the page's answers and timers run as fast as they can,
    // and the document is read once they have.
    "--virtual-time-budget=5000",
    "--dump-dom",
    url,
  ];
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, "config"), XDG_CACHE_HOME: path.join(home, "cache") };
  return new Promise((resolve, reject) => {
    execFile(CHROMIUM, args, { env, maxBuffer: 16 << 20, timeout: 120000 }, (err, stdout, stderr) => {
      fs.rmSync(home, { recursive: true, force: true });
      if (err) return reject(new Error(`chromium failed: ${err.message}\n${stderr}`));
      const m = /<pre id="outline">([\s\S]*?)<\/pre>/.exec(stdout);
      if (!m) return reject(new Error(`the page wrote no outline:\n${stdout.slice(0, 2000)}\n${stderr}`));
      resolve(unescape(m[1]));
    });
  });
}

for (const name of Object.keys(CASES)) {
  test(`screen ${name}`, async () => {
    const want = EXPECTED[name];
    const got = await draw(name);
    if (process.env.QUENLOR_PRINT_OUTLINES) fs.writeFileSync(path.join(process.env.QUENLOR_PRINT_OUTLINES, `${name}.txt`), got);
    assert.ok(want !== undefined, `no expected outline for ${name}`);
    assert.equal(got, want.trim());
  });
}
