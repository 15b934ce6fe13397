// The page's command declaration, src/commands.ts, written from the table of
// the application's commands that desktop/cmd/quenlor/command_table_e2e_test.cpp
// holds and checks against the running application: every command's name and
// the members it reads from its body.
//   node commands.mjs          writes src/commands.ts
//   node commands.mjs --check  fails when src/commands.ts is not what the table gives
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

/// The TypeScript type of each kind of body member; an optional one may be left out.
const MEMBER_TYPES = {
  kText: "string",
  kOptText: "string | null",
  kFlag: "boolean",
  kU16: "number",
  kU32: "number",
  kI32: "number",
  kI64: "number",
  kU64: "number",
  kNumber: "number",
  kOptNumber: "number | null",
  kTexts: "string[]",
  kInt64s: "number[]",
  kPairs: "[string, string][]",
  kRecord: "Record<string, unknown>",
  kChannel: "unknown",
};
const OPTIONAL = new Set(["kOptText", "kOptNumber"]);

/// The commands of the table in the test's source: [{ name, members: [{ key, kind }] }].
export function readTable(cpp) {
  const start = cpp.indexOf("static const std::vector<Command> table = {");
  const end = start < 0 ? -1 : cpp.indexOf("\n  };", start);
  if (end < 0) throw new Error("the command table was not found");
  const body = cpp
    .slice(start, end)
    .split("\n")
    .slice(1)
    .filter((line) => !line.trim().startsWith("//"))
    .join(" ");
  const entry = /\{"([a-z0-9_]+)",\s*(?:S|SB|A),\s*\{((?:\s*\{"[A-Za-z0-9_]+",\s*k[A-Za-z0-9]+\},?)*)\s*\}(?:,\s*true)?\}/g;
  const commands = [];
  for (const m of body.matchAll(entry)) {
    const members = [...m[2].matchAll(/\{"([A-Za-z0-9_]+)",\s*(k[A-Za-z0-9]+)\}/g)].map((x) => {
      if (!(x[2] in MEMBER_TYPES)) throw new Error(`command ${m[1]}: unknown member kind ${x[2]}`);
      return { key: x[1], kind: x[2] };
    });
    commands.push({ name: m[1], members });
  }
  const size = /ASSERT_EQ\(table\.size\(\), (\d+)u\)/.exec(cpp);
  if (!size || Number(size[1]) !== commands.length) {
    throw new Error(`read ${commands.length} commands from the table, which holds ${size ? size[1] : "an unknown number"}`);
  }
  return commands;
}

/// The declaration's text.
export function render(commands) {
  const lines = [
    "// Written by commands.mjs from the application's command table; do not edit.",
    "// The members each command reads from its body, by command name.",
    "",
    "export interface CommandArgs {",
  ];
  for (const c of commands) {
    if (c.members.length === 0) {
      lines.push(`  ${c.name}: Record<string, never>;`);
      continue;
    }
    const members = c.members.map((m) => `${m.key}${OPTIONAL.has(m.kind) ? "?" : ""}: ${MEMBER_TYPES[m.kind]}`);
    lines.push(`  ${c.name}: { ${members.join("; ")} };`);
  }
  lines.push("}", "", "export type Command = keyof CommandArgs;", "");
  return lines.join("\n");
}

const here = path.dirname(fileURLToPath(import.meta.url));
export const TABLE_SOURCE = path.join(here, "../cmd/quenlor/command_table_e2e_test.cpp");
export const DECLARATION = path.join(here, "src/commands.ts");

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const text = render(readTable(fs.readFileSync(TABLE_SOURCE, "utf8")));
  if (process.argv[2] === "--check") {
    if (fs.readFileSync(DECLARATION, "utf8") !== text) {
      console.error(`quenlor page: ${DECLARATION} does not follow the command table: run node commands.mjs`);
      process.exit(1);
    }
  } else {
    fs.writeFileSync(`${DECLARATION}.tmp`, text);
    fs.renameSync(`${DECLARATION}.tmp`, DECLARATION);
  }
}
