// The local model server's install: a release archive fetched over HTTPS
// (through the desktop's download proxy when one is set), checked against
// the digest the release publishes, unpacked into a private staging folder
// and put in place in the toolchain. Progress goes to the page as
// "llm://progress" events through the caller's emitter.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::toolchain {

/// The version the application installs and raises older servers to.
inline constexpr std::string_view kPinnedOllamaVersion = "0.40.11";

/// The outside hosts of the local model server's releases, without a
/// trailing slash. The defaults are the public ones; tests point them at
/// loopback stand-ins.
struct OllamaHosts {
  /// The source host's web site: release archives, their digests and the
  /// latest-release page.
  std::string source = "https://github.com";
  /// The source host's release API.
  std::string api = "https://api.github.com";
  /// The maker's download host, which serves /compat/ollama.json.
  std::string compat = "https://download.quenlor.dev";
  /// The publisher's model library site.
  std::string library = "https://ollama.com";
  /// A PEM file trusted in addition to the system's (tests over TLS); optional.
  std::string ca_file;
};

/// The payload of "llm://progress".
struct LlmProgress {
  std::string phase;          ///< "download", "extract", or "done" in a run's last event
  std::optional<double> pct;  ///< a fraction from 0 to 1; null when the step has no measure
  std::string message;
  bool done = false;
  std::optional<std::string> error;
};
/// {"phase", "pct", "message", "done", "error"}, in this order.
nlohmann::ordered_json ToJSON(const LlmProgress& p);

/// Sends one progress event; empty when the caller has no page to tell.
using EmitProgress = std::function<void(const LlmProgress&)>;

struct InstallDeps {
  OllamaHosts hosts;
  /// The desktop setting downloadProxy; "" (or empty function) is no proxy.
  std::function<std::string()> download_proxy;
  /// Ends a download early (the application's exit); optional.
  const base::Stop* stop = nullptr;
};

/// Taken by every run that downloads into a staging folder or puts server
/// files in place (an install, an update trial) for the whole run, so that
/// two runs never share a staging folder or place the server at once: a
/// later run waits for the earlier one.
std::mutex& ServerFilesMutex();

/// The staging folder of a version: "quenlor-ollama-<version>" in the
/// system's temporary folder.
std::string StagingDir(std::string_view version);

/// Fetches and unpacks the version's release archive; gives the staging
/// folder, whose "x" holds the unpacked release. The staging folder is made
/// afresh, 0700 and checked to be this user's; the archive is verified
/// against the release's published SHA-256 before anything is unpacked.
/// Errors carry the contexts "download ollama", "proxy <p>", "http client",
/// "request <url>", "bad status from <url>", "create <path>", "download
/// chunk", "extract join". The caller holds ServerFilesMutex().
base::Result<std::string> DownloadOllama(const InstallDeps& deps, std::string_view version, const EmitProgress& emit);

/// Installs kPinnedOllamaVersion into the toolchain's "ollama" folder,
/// replacing what was there (the model store is not touched). Takes
/// ServerFilesMutex() itself. Sends no "done" event: the caller ends the run.
base::Status InstallOllama(const InstallDeps& deps, const EmitProgress& emit);

/// The outermost message of an error, without the causes it wraps: what
/// page commands and page events pass on.
std::string OuterMessage(const base::Error& e);

}  // namespace quenlor::desktop::toolchain
