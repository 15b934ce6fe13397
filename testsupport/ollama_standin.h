// Test helpers for the local model server: a stand-in server of our own
// that serves the model server's HTTP API (version, tags, ps, show, create,
// delete, pull as NDJSON, the chat and generate routes, the OpenAI-style
// routes), in the test's process or as a program that tests pack into real
// .tar.zst release archives; and a loopback release host that serves those
// archives with their digests, the release API and its fallbacks, the
// compatibility document and model library pages.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/standin.h"

namespace quenlor::testsupport {

/// How a stand-in server behaves.
struct OllamaStandinSpec {
  /// What /api/version and `--version` give.
  std::string version = "0.40.11";
  /// Contract checks to fail, by name ("version", "tags", "ps", "show",
  /// "create_context_tag", "chat_route", "generate_route",
  /// "openai_chat_route", "openai_models"): each answers its route in a
  /// shape that check refuses ("tags" leaves out the entries' details and,
  /// with no model, answers "models" null; "show" and "create_context_tag"
  /// can only fail with a model in the store; a broken chat or generate
  /// route answers 404 in plain text). And misbehaviours: "hang" (accepts
  /// connections and never answers), "no_start" (the program exits 1 at
  /// once), "other_version" (the program serves, but /api/version names
  /// another version than --version), "busy" (/api/ps lists a loaded
  /// model), "pull_refused" (/api/pull answers 500), "pull_cut" (the pull
  /// stream breaks off after its first progress line, without the stream's
  /// end, adding no model), "pull_error" (the pull stream carries a line
  /// {"error": ...} after its first line and then ends normally, adding no
  /// model).
  std::vector<std::string> breaks;
  /// The progress lines of a pull stream ({"status": "pulling <digest>",
  /// "digest", "total", "completed"}), between {"status": "pulling
  /// manifest"} and {"status": "success"}; each line is a chunk of its own,
  /// and the model is added before the last line.
  int pull_progress_lines = 3;
  /// Packed releases also carry lib/ollama/filler.bin of this many bytes
  /// that don't compress (for large downloads); 0 leaves it out.
  uint64_t filler_bytes = 0;
};

/// The stand-in server in this process, on 127.0.0.1 at the port (0 picks
/// one). Its models are the manifests under models_dir/manifests
/// (registry/namespace/model/tag, as the real store lays them out): tags
/// lists them, pull adds one, delete removes one, create adds one.
///
/// Beside the model server's routes, GET /standin/env answers the server
/// process's OLLAMA_* environment as a JSON object, with its "pid".
class OllamaStandinServer {
 public:
  OllamaStandinServer(OllamaStandinSpec spec, std::string models_dir, uint16_t port = 0);
  ~OllamaStandinServer();
  OllamaStandinServer(const OllamaStandinServer&) = delete;
  OllamaStandinServer& operator=(const OllamaStandinServer&) = delete;

  /// Whether it listens; when not, error() says why, as the real server
  /// does ("listen tcp 127.0.0.1:<port>: bind: address already in use").
  bool ok() const;
  std::string error() const;
  uint16_t port() const;
  std::string base_url() const;  ///< "http://127.0.0.1:<port>"
  /// Every request so far as "METHOD /path" with its body.
  struct Seen {
    std::string method, path, body;
  };
  std::vector<Seen> Requests() const;
  /// Serves until the process gets SIGTERM, SIGINT or SIGHUP (the
  /// program's main, which blocks them before the server starts).
  void RunForever();
  /// Closes the listener and every connection and joins their threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Adds a model to a store as the real server lays out its manifests
/// (models_dir/manifests/registry.ollama.ai/library/<model>/<tag>).
void AddStoreModel(const std::string& models_dir, const std::string& name, uint64_t size = 1000);

/// The stand-in program (built beside the tests).
std::string OllamaStandinProgram();

/// Writes a server folder as a release unpacks: folder/bin/ollama, a
/// script that runs the stand-in program with that behaviour (`--version`
/// prints "ollama version is <version>", `serve` serves on OLLAMA_HOST
/// with the models in OLLAMA_MODELS).
void WriteOllamaFolder(const std::string& folder, const OllamaStandinSpec& spec);

/// Packs such a folder into a .tar.zst archive at path (under one top folder
/// when top_folder, else bin/ollama at the top); gives its lower-case hex
/// SHA-256.
std::string PackOllamaRelease(const std::string& path, const OllamaStandinSpec& spec, bool top_folder = true);

/// A loopback host standing in for the source host's web site and release
/// API, the maker's download host and the model library site (one server:
/// all four hosts are its base_url()). As the real host does, a release
/// archive's address answers 302 to a download server of the host's own
/// (another loopback port), which streams the file with Content-Length.
class OllamaReleaseHost {
 public:
  OllamaReleaseHost();
  ~OllamaReleaseHost();

  std::string base_url() const;
  StandIn& server();

  /// Serves the release: its archive for this system at
  /// /ollama/ollama/releases/download/v<version>/ollama-linux-amd64.tar.zst
  /// and its digests in sha256sum.txt beside it, lines "<hex>  ./<file>"
  /// (without the archive's line when no_digest, with a wrong digest when
  /// bad_digest). The archive is packed with PackOllamaRelease as the real
  /// release is, bin/ollama and lib/ollama at the top (no top folder; in a
  /// lone top folder when top_folder), with its version replaced by the
  /// version.
  void AddRelease(const std::string& version, const OllamaStandinSpec& spec, bool no_digest = false,
                  bool bad_digest = false, bool top_folder = false);
  /// What the release API's latest-release endpoint answers: tag and
  /// published_at; api_status other than 200 makes it fail, and
  /// redirect_only leaves only the web page's 302 with its location.
  struct Latest {
    std::string tag;  ///< such as "v0.41.0"
    std::optional<std::string> published_at;
    int api_status = 200;
    bool api_not_json = false;
    bool redirect_only = false;
  };
  void SetLatest(const Latest& latest);
  /// The compatibility document at /compat/ollama.json (404 when none).
  void SetCompat(std::optional<nlohmann::json> doc);
  /// A model library page at the path ("/library?sort=popular" or
  /// "/search?q=...", matched with its query).
  void SetLibraryPage(const std::string& path_and_query, const std::string& html);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlor::testsupport
