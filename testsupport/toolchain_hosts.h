// Test helpers for the toolchain's downloads: one loopback HTTPS host that
// stands in for every outside release service (the Node.js downloads, the
// source-hosting site's release downloads, the JDK download API and the
// Android SDK repository) at the paths the application asks for, serving
// archives the test hands it with the digests those services publish; and
// real archives packed from a folder with libarchive's writer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/toolchain/releases.h"
#include "testsupport/standin.h"

namespace quenlor::testsupport {

/// The archive formats the packer writes.
enum class PackFormat { kZip, kTarGz, kTarBz2, kTarZst };

/// Packs the tree under folder into an archive at path: folders, regular
/// files with their modes and symbolic links as links, in name order, every
/// name under prefix ("" for none, else such as "node-v22.21.1-linux-x64",
/// which becomes the archive's one top folder). Gives the archive's bytes'
/// lower-case hex SHA-256, "" when it could not be written.
std::string PackFolder(const std::string& folder, const std::string& path, PackFormat format,
                       const std::string& prefix = "");

/// Lower-case hex digests of a file's bytes ("" when unreadable).
std::string FileSha256(const std::string& path);
std::string FileSha1(const std::string& path);

/// One archive served by the host, with how it is answered.
struct ServedArchive {
  /// The archive's bytes, or a file read afresh at every request.
  std::string bytes;
  std::string file;
  enum class Answer {
    kWhole,     ///< 200 with Content-Length
    kNotFound,  ///< 404
    kChunked,   ///< 200 chunked: no length announced
    kEmpty,     ///< 200 with Content-Length 0 and no body
    kCutOff,    ///< 200 announcing the whole length, half the bytes sent, then the connection closed
  };
  Answer answer = Answer::kWhole;
  enum class Digest {
    kRight,    ///< the published digest is the archive's
    kWrong,    ///< the published digest is another one
    kMissing,  ///< the digest list does not name the archive
  };
  Digest digest = Digest::kRight;

  static ServedArchive Bytes(std::string b) {
    ServedArchive a;
    a.bytes = std::move(b);
    return a;
  }
  static ServedArchive File(std::string path) {
    ServedArchive a;
    a.file = std::move(path);
    return a;
  }
};

class ToolchainReleaseHost {
 public:
  ToolchainReleaseHost();
  ~ToolchainReleaseHost();
  ToolchainReleaseHost(const ToolchainReleaseHost&) = delete;
  ToolchainReleaseHost& operator=(const ToolchainReleaseHost&) = delete;

  /// "https://127.0.0.1:<port>".
  std::string base_url() const;
  /// The certificate to trust.
  const std::string& ca_file() const;
  StandIn& server();
  /// Every release host pointing here, the mirror's source at its served
  /// address with its digest (once ServeWsScrcpy was called), and ca_file.
  desktop::toolchain::ReleaseHosts Hosts() const;

  /// Node.js for Linux on this processor: /dist/v<v>/node-v<v>-linux-<x64|arm64>.tar.gz
  /// with SHASUMS256.txt beside it.
  void ServeNode(const std::string& version, ServedArchive archive);
  /// The GitHub CLI: /cli/cli/releases/download/v<v>/gh_<v>_linux_<amd64|arm64>.tar.gz
  /// with gh_<v>_checksums.txt beside it.
  void ServeGh(const std::string& version, ServedArchive archive);
  /// The JDK: the binary path of the JDK API answers 302 to the archive
  /// (/jdk/OpenJDK<f>U-jdk_<arch>_linux_hotspot.tar.gz), and the assets
  /// endpoint /v3/assets/latest/<f>/hotspot (its query checked) answers
  /// [{"binary": {"package": {"checksum", "name", "link"}}}].
  void ServeJdk(int feature, ServedArchive archive);
  /// The Android command-line tools: /android/repository/commandlinetools-linux-<build>_latest.zip
  /// and /android/repository/repository2-3.xml naming its sha1 (with the
  /// other systems' archives beside it).
  void ServeCmdlineTools(const std::string& build, ServedArchive archive);
  /// The web mirror's source zip at /NetrisTV/ws-scrcpy/archive/refs/tags/v0.8.1.zip;
  /// Hosts() gives its address and SHA-256 (a wrong one for Digest::kWrong,
  /// none for kMissing).
  void ServeWsScrcpy(ServedArchive archive);
  /// Any path, no digest published.
  void ServeFile(const std::string& path, ServedArchive archive);

  /// The path's archive file name as served for this host's processor.
  static std::string NodeFile(const std::string& version);
  static std::string GhFile(const std::string& version);
  static std::string CmdlineToolsFile(const std::string& build);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlor::testsupport
