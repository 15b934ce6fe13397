// Builds the page into a folder: node build.mjs <dist>. The script and the
// style sheet bundled from src/ by esbuild, the files of public/, and the
// fonts with their licences from the @fontsource packages.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = process.argv[2];
if (!dist) {
  console.error("usage: node build.mjs <dist>");
  process.exit(2);
}
const modules = path.join(here, "node_modules");
if (!fs.existsSync(path.join(modules, "esbuild")) || !fs.existsSync(path.join(modules, "preact"))) {
  console.error(`quenlor page: ${modules} is missing or incomplete: run scripts/install-deps first`);
  process.exit(1);
}
const esbuild = await import("esbuild");

fs.rmSync(dist, { recursive: true, force: true });
fs.mkdirSync(path.join(dist, "assets"), { recursive: true });
await esbuild.build({
  entryPoints: { index: path.join(here, "src/index.tsx") },
  bundle: true,
  format: "esm",
  target: "es2020",
  minify: true,
  jsx: "automatic",
  jsxImportSource: "preact",
  outdir: path.join(dist, "assets"),
  // The style sheet names the fonts by their page paths.
  external: ["/fonts/*"],
  logLevel: "warning",
});

fs.cpSync(path.join(here, "public"), dist, { recursive: true });

const fontsource = path.join(modules, "@fontsource");
const fonts = {
  "roboto-slab/files/roboto-slab-latin-600-normal.woff2": "roboto-slab-latin-600-normal.woff2",
  "roboto-slab/files/roboto-slab-latin-700-normal.woff2": "roboto-slab-latin-700-normal.woff2",
  "pt-sans-narrow/files/pt-sans-narrow-latin-400-normal.woff2": "pt-sans-narrow-latin-400-normal.woff2",
  "pt-sans-narrow/files/pt-sans-narrow-latin-700-normal.woff2": "pt-sans-narrow-latin-700-normal.woff2",
  "aldrich/files/aldrich-latin-400-normal.woff2": "aldrich-latin-400-normal.woff2",
  "pt-sans-narrow/LICENSE": "OFL-PTSansNarrow.txt",
  "aldrich/LICENSE": "OFL-Aldrich.txt",
  "roboto-slab/LICENSE": "LICENSE-RobotoSlab-Apache2.txt",
};
fs.mkdirSync(path.join(dist, "fonts"));
for (const [from, to] of Object.entries(fonts)) fs.copyFileSync(path.join(fontsource, from), path.join(dist, "fonts", to));
