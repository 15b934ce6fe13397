// The desktop application's update feed over loopback HTTPS for tests: the
// release manifest at "/desktop/latest.json" and package files at paths the
// test names, with a count of the requests to every path and a way to hold
// a download until the test lets it go. Beside it a minisign key pair made
// with Debian's minisign, to sign packages, and a packer of a folder into
// the gzip tar that the feed's packages are.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::testsupport {

class UpdateFeed {
 public:
  static constexpr const char* kManifestPath = "/desktop/latest.json";

  UpdateFeed();
  /// Lets every held download go, then stops the server.
  ~UpdateFeed();
  UpdateFeed(const UpdateFeed&) = delete;
  UpdateFeed& operator=(const UpdateFeed&) = delete;

  /// "https://127.0.0.1:<port>/desktop/latest.json".
  std::string Endpoint() const;
  /// "https://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path) const;
  /// The PEM file to trust (FeedConfig::ca_file, Options' CA).
  const std::string& CAFile() const;

  /// The manifest answered with status 200 (any text: garbage too).
  void SetManifest(std::string body);
  /// The manifest's request is answered with this status and no body (204,
  /// 404, 500 ...).
  void SetManifestStatus(int status);
  /// A manifest of the usual form: version, notes, pub_date and platforms
  /// with one entry under key ("linux-x86_64" or with a bundle type).
  static std::string Manifest(const std::string& version, const std::string& url, const std::string& signature,
                              const std::string& key = "linux-x86_64");

  /// Serves the file's bytes (read at every request) at path.
  void ServeFile(const std::string& path, const std::string& file);
  /// Answers requests for path with this status.
  void ServeStatus(const std::string& path, int status);
  /// Answers requests for path (the manifest's too) with a redirect to
  /// location, until the path is served otherwise.
  void ServeRedirect(const std::string& path, const std::string& location, int status = 302);
  /// Answers requests for path with what make gives (a streamed body, say),
  /// until the path is served otherwise.
  void ServeReply(const std::string& path, std::function<StandIn::Reply()> make);
  /// Requests for path wait until Release(path) (or the feed's end).
  void Hold(const std::string& path);
  void Release(const std::string& path);
  /// How many requests for path wait in Hold now.
  size_t Held(const std::string& path) const;

  /// The number of requests received for path so far (the manifest's too).
  size_t Requests(const std::string& path) const;

  StandIn& server() { return server_; }

 private:
  StandIn::Reply Answer(const std::string& path);

  StandIn server_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool closing_ = false;
  int manifest_status_ = 404;
  std::string manifest_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> statuses_;
  std::map<std::string, std::function<StandIn::Reply()>> replies_;
  std::map<std::string, std::pair<int, std::string>> redirects_;
  std::set<std::string> held_;
  std::map<std::string, size_t> waiting_;
  std::map<std::string, size_t> counts_;
};

/// A minisign key pair without a password, made with `minisign -G -W` in a
/// folder of its own.
class TestSigner {
 public:
  TestSigner();
  /// The base64 text of the public-key file (FeedConfig::pubkey).
  const std::string& PublicKey() const { return pubkey_; }
  const std::string& PublicKeyFile() const { return pub_file_; }
  const std::string& SecretKeyFile() const { return sec_file_; }
  /// Signs the file and answers the base64 text of its .minisig (the
  /// manifest's "signature"); legacy signs the bytes themselves ("Ed", -l)
  /// instead of their digest. "" when minisign failed (the test fails too).
  std::string Sign(const std::string& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1\tfile:package") const;
  /// The .minisig's text itself.
  std::string SignatureText(const std::string& file, bool legacy = false,
                            const std::string& trusted_comment = "timestamp:1\tfile:package") const;

 private:
  TempDir dir_;
  std::string pub_file_, sec_file_, pubkey_;
};

/// Packs the tree under folder into a gzip tar at path, names relative to
/// folder (the install folder's contents): PackFolder's kTarGz. False when
/// it could not be written.
bool PackTarGz(const std::string& folder, const std::string& path);

/// One entry of a hand-made archive, for packages that misbehave.
struct TarEntry {
  std::string name;
  std::string body;  ///< a file's bytes; a link's target (a hard link's: the entry it names)
  /// A device entry is numbered 1:3 (the null device).
  enum class Type { kFile, kDir, kSymlink, kHardlink, kFifo, kCharDevice, kBlockDevice } type = Type::kFile;
  int mode = 0644;
};
/// Writes the entries as they are (names unchanged, "../" and absolute ones
/// included) into a gzip tar at path. False when it could not be written.
bool WriteTarGz(const std::string& path, const std::vector<TarEntry>& entries);

}  // namespace quenlor::testsupport
