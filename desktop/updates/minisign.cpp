#include "desktop/updates/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::updates {

namespace {

constexpr std::string_view kVerifyFailed = "The signature verification failed";
// The file is mapped and hashed in windows of this size, each dropped from
// memory once hashed, so a large package never stays resident.
constexpr size_t kHashWindow = 8u << 20;

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The file's lines as written, without their line feeds and carriage
// returns (the trusted comment's spaces and tabs are part of what is
// signed); blank lines at the end left out.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && TrimLine(out.back()).empty()) out.pop_back();
  return out;
}

// The text of a minisign file: given as it is when it starts with its
// comment line, else as the base64 of that text (the form the configuration
// and the manifest carry). A bare base64 key line is taken as it is too.
std::optional<std::string> FileText(std::string_view text) {
  const std::string_view trimmed = TrimLine(text);
  if (trimmed.starts_with("untrusted comment:")) return std::string(text);
  if (auto decoded = base::Base64Decode(trimmed)) {
    if (std::string_view(*decoded).starts_with("untrusted comment:")) return *decoded;
  }
  return std::nullopt;
}

std::optional<std::string> DecodeLine(std::string_view line) { return base::Base64Decode(TrimLine(line)); }

}  // namespace

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  std::string key_line;
  if (auto file = FileText(text)) {
    const auto lines = Lines(*file);
    if (lines.size() < 2) return base::Fail("the public key has no key line");
    key_line = std::string(lines[1]);
  } else {
    key_line = std::string(TrimLine(text));
  }
  auto raw = DecodeLine(key_line);
  if (!raw) return base::Fail("the public key is not valid base64");
  if (raw->size() != 2 + 8 + 32) return base::Fail("the public key has the wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return base::Fail("the public key uses an unknown algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

base::Result<Signature> ParseSignature(std::string_view text) {
  auto file = FileText(text);
  if (!file) return base::Fail("the signature is neither a minisign signature nor its base64 text");
  const auto lines = Lines(*file);
  if (lines.size() < 4) return base::Fail("the signature is incomplete");
  auto raw = DecodeLine(lines[1]);
  if (!raw) return base::Fail("the signature is not valid base64");
  if (raw->size() != 2 + 8 + 64) return base::Fail("the signature has the wrong length");
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else {
    return base::Fail("the signature uses an unknown algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The comment is taken as written after its prefix, trailing spaces and
  // tabs included; only the line's end (and a carriage return) is not part
  // of it.
  std::string_view comment_line = lines[2];
  if (!comment_line.starts_with(kTrusted)) return base::Fail("the signature has no trusted comment");
  sig.trusted_comment = std::string(comment_line.substr(kTrusted.size()));
  auto global = DecodeLine(lines[3]);
  if (!global || global->size() != 64) return base::Fail("the signature's global signature is malformed");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

base::Status VerifyFile(const PublicKey& key, const Signature& sig, const std::string& path) {
  if (!SodiumReady()) return base::Fail("libsodium could not be initialised");
  if (key.key_id != sig.key_id) {
    return base::Fail(std::string(kVerifyFailed));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("stat", path, err));
  }
  const size_t size = static_cast<size_t>(st.st_size);
  bool ok = false;
  if (sig.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    for (size_t off = 0; off < size; off += kHashWindow) {
      const size_t len = std::min(kHashWindow, size - off);
      void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(off));
      if (p == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return base::Fail(base::PathError("mmap", path, err));
      }
      crypto_generichash_update(&state, static_cast<const unsigned char*>(p), len);
      ::munmap(p, len);
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    ok = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data()) == 0;
  } else {
    // The legacy form signs the bytes themselves: they are mapped, not read
    // onto the heap.
    const unsigned char* data = reinterpret_cast<const unsigned char*>("");
    void* p = MAP_FAILED;
    if (size > 0) {
      p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return base::Fail(base::PathError("mmap", path, err));
      }
      ::madvise(p, size, MADV_SEQUENTIAL);
      data = static_cast<const unsigned char*>(p);
    }
    ok = crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data()) == 0;
    if (p != MAP_FAILED) ::munmap(p, size);
  }
  ::close(fd);
  if (!ok) return base::Fail(std::string(kVerifyFailed));
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return base::Fail(std::string(kVerifyFailed));
  }
  return base::Ok();
}

}  // namespace quenlor::desktop::updates
