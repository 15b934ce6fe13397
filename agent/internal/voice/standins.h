// Test-only stand-ins for what the speech set-up reaches outside the
// machine: real tar archives made with libarchive, a loopback HTTP/1.1 file
// server that can also stall or break off a body, a loopback npm registry
// serving one folder as the speech engine package, and the file that points
// the voice-pack table at such a server (QUENLOR_VOICE_PACKS).
//
// Nothing here is linked into the agent; it depends on quenlor_voice (for the
// pack table) and pkg/base only, so benchmarks can use it as well as tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/voice/setup.h"
#include "pkg/base/error.h"

namespace quenlor::voice::standins {

/// One entry of an archive made by MakeArchive.
struct ArchiveEntry {
  enum class Type { kFile, kSymlink, kHardlink, kFolder };
  std::string name;
  /// The bytes of a file; the target of a symbolic or hard link.
  std::string content;
  Type type = Type::kFile;
};

enum class Compression { kBzip2, kGzip };

/// A tar archive (pax format) of the entries in order, compressed; every
/// entry is owned by the current user, mode 0644 (folders 0755).
std::string MakeArchive(const std::vector<ArchiveEntry>& entries, Compression c = Compression::kBzip2);

/// The entries of an archive that unpacks the pack: each listed file under
/// the pack's prefix, holding "<pack name>/<file>\n".
std::vector<ArchiveEntry> PackEntries(const ModelPack& pack);

/// A loopback HTTP/1.1 server on 127.0.0.1 with a port the system picked
/// (from a socket bound to port 0 and held). It serves GET and HEAD of the
/// paths it was given (404 for any other), several connections at once and
/// requests one after another on a kept-alive connection. Thread-safe; the
/// destructor ends every connection, a stalled one included, and joins its
/// threads.
class FileServer {
 public:
  struct Reply {
    enum class Mode {
      kWhole,  ///< the whole body
      kStall,  ///< announces the whole body, sends `at` bytes of it, then sends nothing more
      kCut,    ///< announces the whole body, sends `at` bytes of it, then closes the connection
    };
    int status = 200;
    std::shared_ptr<const std::string> body;
    std::string content_type = "application/octet-stream";
    Mode mode = Mode::kWhole;
    size_t at = 0;
  };

  FileServer();
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  /// False when the socket could not be bound.
  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "") const;

  /// Sets (or replaces) what path answers.
  void Set(const std::string& path, Reply reply);
  void Serve(const std::string& path, std::string body, int status = 200);
  void Stall(const std::string& path, std::string body, size_t at);
  void Cut(const std::string& path, std::string body, size_t at);

  /// The number of requests for the path received so far.
  size_t Requests(const std::string& path) const;

 private:
  void AcceptLoop();
  void ServeConn(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe whose closing wakes every waiting connection
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::map<std::string, Reply> replies_;
  std::map<std::string, size_t> counts_;
  std::vector<int> live_;  // open connections, shut down at destruction
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

/// A loopback npm registry that serves one folder as the package
/// sherpa-onnx-node at version 2.0.3: the packument at /sherpa-onnx-node
/// (with dist.tarball, dist.shasum and dist.integrity) and the tarball with
/// the folder's regular files under "package/". The folder's package.json, when
/// it has one, gives the version record its fields (dependencies, main, ...);
/// name and version are always the engine's. Point npm at URL() through
/// npm_config_registry.
class NpmRegistry {
 public:
  static constexpr const char* kName = "sherpa-onnx-node";
  static constexpr const char* kVersion = "2.0.3";

  static base::Result<std::unique_ptr<NpmRegistry>> Start(const std::string& package_dir);

  /// "http://127.0.0.1:<port>/"
  std::string URL() const { return server_.URL("/"); }
  FileServer& server() { return server_; }
  /// The tarball served, for tests that check what npm unpacked.
  const std::string& tarball() const { return tarball_; }

 private:
  NpmRegistry() = default;
  FileServer server_;
  std::string tarball_;
};

/// What one member of a QUENLOR_VOICE_PACKS file says about a pack.
struct PackOverride {
  std::string name;
  std::string url;
  std::string sha256;  ///< lower-case hex; empty: no check
  int64_t size = 0;
};

/// Serves the archive at "/<name>.tar.bz2" and describes it: its URL, the
/// SHA-256 of its bytes and its size.
PackOverride ServePack(FileServer& server, const std::string& name, std::string archive);

/// Writes the QUENLOR_VOICE_PACKS file: one member per override, each with
/// url, sha256 and size.
base::Status WritePacksFile(const std::string& path, const std::vector<PackOverride>& packs);

/// Serves a good archive of every pack of the table (PackEntries) and writes
/// the QUENLOR_VOICE_PACKS file at path pointing them all at the server; set
/// that variable to path in the agent's environment.
base::Status ServeAllPacks(FileServer& server, const std::string& path);

}  // namespace quenlor::voice::standins
