#include "desktop/diagnostics/diagnostics.h"

#include <algorithm>
#include <stdexcept>
#include <toml++/toml.h>

#include "desktop/config/config.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::diagnostics {
namespace {

constexpr std::string_view kRedacted = "<redacted>";
// Shorter values are too common a text to stand for a secret everywhere.
constexpr size_t kShortestSecret = 4;

}  // namespace

Diagnostics::Diagnostics(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.scrub) throw std::invalid_argument("the diagnostics report needs a scrubber");
}

std::string Diagnostics::Clean(std::string_view text, const std::vector<std::string>& secrets) const {
  std::string out(text);
  for (const auto& secret : secrets) out = base::ReplaceAll(out, secret, kRedacted);
  return deps_.scrub(out);
}

std::string Diagnostics::ConfigText(const std::vector<std::string>& secrets) const {
  toml::table table = config::ReadConfig();
  table.erase("device_token");
  // Every string value, in nested tables and arrays too; keys stay as they
  // are. A value under a credential's name (an array's under its table key)
  // goes whole.
  std::function<void(toml::node&, bool)> clean = [&](toml::node& node, bool secret) {
    if (auto* t = node.as_table()) {
      for (auto&& [key, value] : *t) {
        clean(value, secret || (deps_.secret_setting && deps_.secret_setting(key.str())));
      }
    } else if (auto* array = node.as_array()) {
      for (auto& value : *array) clean(value, secret);
    } else if (auto* text = node.as_string()) {
      text->get() = secret ? std::string(kRedacted) : Clean(text->get(), secrets);
    }
  };
  clean(table, false);
  // A table that cannot be written as TOML puts no configuration in the report.
  return config::RenderConfig(table).value_or("");
}

std::vector<std::string> Diagnostics::Secrets() const {
  std::vector<std::string> secrets;
  if (deps_.secrets) secrets = deps_.secrets();
  if (auto token = config::ReadConfig()["device_token"].value<std::string>()) secrets.push_back(std::move(*token));
  std::erase_if(secrets, [](const std::string& s) { return s.size() < kShortestSecret; });
  // Longest first, so that a secret holding another goes whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

std::string Diagnostics::Text(const std::optional<std::string>& log_path,
                              const std::vector<std::string>& lines) const {
  const std::vector<std::string> secrets = Secrets();
  std::string out = "Quenlor desktop " + deps_.version + "\n";
  out += std::string("OS: ") + base::kOS + " " + base::kMachine + "\n\n";
  out += "== config.toml (token redacted) ==\n";
  out += ConfigText(secrets);
  out += "\n== toolchain ==\n";
  if (deps_.toolchain_usage) {
    for (const auto& u : deps_.toolchain_usage()) out += u.label + ": " + std::to_string(u.bytes) + " bytes\n";
  }
  if (log_path) out += "\n== persisted agent log (full history) ==\n" + Clean(*log_path, secrets) + "\n";
  out += "\n== recent agent logs ==\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += Clean(lines[i], secrets);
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
