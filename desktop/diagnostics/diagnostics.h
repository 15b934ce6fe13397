// Module diagnostics: the report that support reads, "diagnostics.txt" in
// the configuration folder: the application's version and platform, the
// agent's configuration without its device token, the toolchain's sizes,
// where the agent log lies and the agent's recent lines. Configuration
// values and log lines go through the scrubber it is given, after the
// secret values the application knows are replaced, so credentials and
// personal data stay out of the file. Depends on the config module.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::desktop::diagnostics {

inline constexpr const char* kReportFile = "diagnostics.txt";

/// A toolchain component present: its label and its size in bytes.
struct ToolchainUsage {
  std::string label;
  uint64_t bytes = 0;
};

class Diagnostics {
 public:
  struct Deps {
    /// Required: the application's version as built in.
    std::string version;
    /// Required: the text without credentials and personal data (the
    /// telemetry scrubber, with no length cut). Called from the thread of
    /// Export.
    std::function<std::string(std::string_view)> scrub;
    /// Shows the written report (the desktop's opener); its outcome is
    /// ignored. Nothing by default.
    std::function<base::Status(const std::string& path)> open;
    /// The toolchain components present, in their fixed order; none by default.
    std::function<std::vector<ToolchainUsage>()> toolchain_usage;
    /// The secret values the application holds (its secure stores'), each
    /// replaced wherever it appears in the report, as is the device token's;
    /// none by default. Called from the thread of Export.
    std::function<std::vector<std::string>()> secrets;
    /// Whether a setting's name says that its value is a credential: such a
    /// setting's texts are left out whole. None by default.
    std::function<bool(std::string_view name)> secret_setting;
  };

  /// Throws std::invalid_argument without a scrubber.
  explicit Diagnostics(Deps deps);

  /// The report's text for the agent log's path (none: not opened yet) and
  /// its recent lines; the configuration is read from config.toml.
  std::string Text(const std::optional<std::string>& log_path, const std::vector<std::string>& lines) const;

  /// `export_diagnostics`: writes Text to diagnostics.txt in the
  /// configuration folder (created when missing; the file replaced whole,
  /// 0600), opens it and answers its path (invalid UTF-8 replaced). A failed
  /// write answers the operating system's error text and opens nothing.
  base::Result<std::string> Export(const std::optional<std::string>& log_path,
                                   const std::vector<std::string>& lines) const;

 private:
  std::string ConfigText(const std::vector<std::string>& secrets) const;
  /// The secret values to replace: the application's and the device token,
  /// none shorter than 4 bytes, longest first.
  std::vector<std::string> Secrets() const;
  /// text scrubbed, with every one of secrets (longest first) replaced first.
  std::string Clean(std::string_view text, const std::vector<std::string>& secrets) const;

  Deps deps_;
};

}  // namespace quenlor::desktop::diagnostics
