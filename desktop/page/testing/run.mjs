// Runs the page's tests: node run.mjs node|chromium <work dir>.
//   node: the command declaration checked against the application's command
//         table, the type check of the sources, then testing/*.test.ts under
//         node's test runner against a stand-in bridge.
//   chromium: the screens drawn by Debian's headless Chromium from
//         testing/fixture.tsx, compared by structure (testing/screens.chromium.ts).
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const page = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const [mode, work] = process.argv.slice(2);
if (!["node", "chromium"].includes(mode) || !work) {
  console.error("usage: node run.mjs node|chromium <work dir>");
  process.exit(2);
}
if (!fs.existsSync(path.join(page, "node_modules/esbuild"))) {
  console.error(`quenlor page: ${page}/node_modules is missing: run scripts/install-deps first`);
  process.exit(1);
}
const esbuild = await import("esbuild");
const out = path.join(work, mode);
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });
const common = { bundle: true, jsx: "automatic", jsxImportSource: "preact", logLevel: "warning", external: ["/fonts/*"] };

function run(cmd, args, env = process.env) {
  const r = spawnSync(cmd, args, { stdio: "inherit", env });
  if (r.error) throw r.error;
  if (r.status !== 0) process.exit(r.status ?? 1);
}

if (mode === "node") {
  run(process.execPath, [path.join(page, "commands.mjs"), "--check"]);
  run(path.join(page, "node_modules/.bin/tsc"), ["-p", page]);
  const tests = fs.readdirSync(path.join(page, "testing")).filter((f) => f.endsWith(".test.ts"));
  await esbuild.build({
    ...common,
    entryPoints: tests.map((f) => path.join(page, "testing", f)),
    platform: "node",
    format: "esm",
    outdir: out,
    outExtension: { ".js": ".mjs" },
  });
  run(process.execPath, ["--test", ...tests.map((f) => path.join(out, f.replace(/\.ts$/, ".mjs")))]);
} else {
  await esbuild.build({
    ...common,
    entryPoints: { fixture: path.join(page, "testing/fixture.tsx") },
    platform: "browser",
    format: "iife",
    outdir: out,
  });
  await esbuild.build({
    ...common,
    entryPoints: { screens: path.join(page, "testing/screens.chromium.ts") },
    platform: "node",
    format: "esm",
    outdir: out,
    outExtension: { ".js": ".mjs" },
  });
  run(process.execPath, ["--test", path.join(out, "screens.mjs")], { ...process.env, QUENLOR_FIXTURE_DIR: out });
}
