// Maestro flows: YAML files of tap, input, wait and assert commands read into
// the flow spec's records, and the flows of a flow spec written back as such files.
// A command with no counterpart is an error naming it and its place; a
// detail that can safely be dropped becomes a note printed before the run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tools/brindlecast/flow_spec.h"

namespace quenlor::brindlecast {

/// What an import gives: the flow spec and the notes, in order.
struct MaestroImport {
  Spec spec;
  std::vector<std::string> notes;
};

/// Reads a Maestro file, or the .yaml/.yml files of a folder (not its
/// subfolders, not "config.yaml"), in name order, one flow each.
base::Result<MaestroImport> LoadMaestro(const std::string& path);

/// Whether the path's last element (after its last "/" or "\\") ends in
/// ".yaml" or ".yml", in any letter case.
bool HasYamlExtension(std::string_view path);

/// A selector's text with its pattern dressing taken off: one leading "^",
/// one trailing "$", one leading and one trailing ".*", then every
/// backslash escape reduced to the character it escapes.
std::string Unregex(std::string_view text);

/// What an export wrote: the paths, in order (a path twice when two flows
/// clean to one name), and the notes, each after its flow's name and ": ".
struct MaestroExport {
  std::vector<std::string> files;
  std::vector<std::string> notes;
};

/// Writes each flow of the flow spec (only the one named `only` when it is not
/// empty) as <folder>/<SafeFileName(name)>.yaml.
base::Result<MaestroExport> ExportMaestro(const Spec& spec, const std::string& platform, const std::string& only,
                                          const std::string& folder);

/// f × 100 in the shortest form that reads back as the same number, and "%".
std::string Pct(double fraction);
/// The name with "/", "\", ":" and control characters turned into "-"; "flow" when empty.
std::string SafeFileName(const std::string& name);

namespace maestro {

/// What a plain (unquoted, untagged) YAML scalar reads as: null ("", "~",
/// "null"), a bool ("true"/"false" in three letter cases), a whole number
/// (decimal, 0x hex, 0o octal), a fraction (with ".inf"/".nan") or text.
/// Quoted and "!!str" scalars are always text.
enum class Scalar { kNull, kBool, kInt, kFloat, kText };
Scalar PlainScalarKind(std::string_view plain);

/// The label as a pattern that the import reads back: ".*", the label with
/// every regular-expression metacharacter escaped by a backslash, ".*".
std::string LabelPattern(std::string_view label);

}  // namespace maestro

}  // namespace quenlor::brindlecast
