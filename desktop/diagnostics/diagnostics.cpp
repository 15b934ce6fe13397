#include "desktop/diagnostics/diagnostics.h"

#include <stdexcept>
#include <toml++/toml.h>

#include "desktop/config/config.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::diagnostics {
namespace {

using ScrubFn = std::function<std::string(std::string_view)>;

// Every string value, in nested tables and arrays too; keys stay as they are.
void ScrubStrings(toml::node& node, const ScrubFn& scrub) {
  if (auto* table = node.as_table()) {
    for (auto&& [key, value] : *table) ScrubStrings(value, scrub);
  } else if (auto* array = node.as_array()) {
    for (auto& value : *array) ScrubStrings(value, scrub);
  } else if (auto* text = node.as_string()) {
    text->get() = scrub(text->get());
  }
}

}  // namespace

Diagnostics::Diagnostics(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.scrub) throw std::invalid_argument("the diagnostics report needs a scrubber");
}

std::string Diagnostics::ConfigText() const {
  toml::table table = config::ReadConfig();
  table.erase("device_token");
  ScrubStrings(table, deps_.scrub);
  // A table that cannot be written as TOML puts no configuration in the report.
  return config::RenderConfig(table).value_or("");
}

std::string Diagnostics::Text(const std::optional<std::string>& log_path,
                              const std::vector<std::string>& lines) const {
  std::string out = "Quenlor desktop " + deps_.version + "\n";
  out += std::string("OS: ") + base::kOS + " " + base::kMachine + "\n\n";
  out += "== config.toml (token redacted) ==\n";
  out += ConfigText();
  out += "\n== toolchain ==\n";
  if (deps_.toolchain_usage) {
    for (const auto& u : deps_.toolchain_usage()) out += u.label + ": " + std::to_string(u.bytes) + " bytes\n";
  }
  if (log_path) out += "\n== persisted agent log (full history) ==\n" + *log_path + "\n";
  out += "\n== recent agent logs ==\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += deps_.scrub(lines[i]);
  }
  return out;
}

base::Result<std::string> Diagnostics::Export(const std::optional<std::string>& log_path,
                                              const std::vector<std::string>& lines) const {
  const std::string text = Text(log_path, lines);
  const std::string dir = config::ConfigDir();
  const std::string path = base::JoinPath(dir, kReportFile);
  (void)base::MkdirAll(dir, 0700);  // a failure here is the write's to report
  if (auto st = base::WriteFileAtomicUnique(path, text, 0600); !st) return base::Fail(st.error());
  if (deps_.open) (void)deps_.open(path);
  return base::RepairUTF8(path);
}

}  // namespace quenlor::desktop::diagnostics
