#include "tools/brindlecast/maestro.h"

namespace quenlor::brindlecast {

base::Result<MaestroImport> LoadMaestro(const std::string&) {
  return base::Fail("reading Maestro flows is not built yet");
}

std::string Unregex(std::string_view text) { return std::string(text); }

base::Result<MaestroExport> ExportMaestro(const Spec&, const std::string&, const std::string&, const std::string&) {
  return base::Fail("writing Maestro flows is not built yet");
}

std::string Pct(double) { return ""; }
std::string SafeFileName(const std::string& name) { return name.empty() ? "flow" : name; }

}  // namespace quenlor::brindlecast
