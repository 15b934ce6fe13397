// Build step: makes one starter pack of each source folder and writes a C++
// source that holds the pack files byte for byte.
//   quenlor_packgen OUT.cpp NAME TITLE FOLDER [NAME TITLE FOLDER ...]
// A pack's files are every file below its folder in ascending path order;
// its version is the first 12 hexadecimal digits of the SHA-256 of their
// paths and bytes, so a pack changes version exactly when its content does.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/internal/starters/packfile.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"

namespace fs = std::filesystem;
using namespace quenlor;

namespace {

base::Result<std::string> makePack(const std::string& name, const std::string& title, const std::string& folder) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) paths.push_back(fs::relative(it->path(), folder).generic_string());
  }
  if (ec) return base::Fail("list " + folder + ": " + ec.message());
  std::sort(paths.begin(), paths.end());

  std::string body, hashed;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& p : paths) {
    auto bytes = base::ReadFile(base::JoinPath(folder, p));
    if (!bytes) return base::Fail(bytes.error());
    files.push_back({{"p", p}, {"o", body.size()}, {"n", bytes->size()}, {"src", true}});
    body += *bytes;
    hashed += p + '\0' + *bytes + '\0';
  }
  nlohmann::ordered_json header;
  header["v"] = 1;
  header["name"] = name;
  header["title"] = title;
  header["version"] = base::HexEncode(base::Sha256(hashed)).substr(0, 12);
  header["files"] = std::move(files);
  return starters::Gzip(starters::EncodePack(base::EncodeJSON(header, {.escape_html = false}), body));
}

std::string byteLines(std::string_view bytes) {
  std::string out;
  char hex[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(hex, sizeof hex, "0x%02x,", static_cast<unsigned char>(bytes[i]));
    out += hex;
    if (i % 16 == 15) out += "\n  ";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) {
    std::cerr << "usage: quenlor_packgen OUT.cpp NAME TITLE FOLDER...\n";
    return 2;
  }
  std::map<std::string, std::string> packs;  // file name -> gzip bytes, in name order
  for (int i = 2; i + 2 < argc; i += 3) {
    auto pack = makePack(argv[i], argv[i + 1], argv[i + 2]);
    if (!pack) {
      std::cerr << "quenlor_packgen: " << argv[i] << ": " << pack.error().message() << "\n";
      return 1;
    }
    packs[std::string(argv[i]) + ".qnsrc.gz"] = std::move(*pack);
  }
  std::string out =
      "// Generated from the starter packs' folders; do not edit.\n"
      "#include \"agent/internal/starters/embedded.h\"\n\n"
      "namespace quenlor::starters {\nnamespace {\n";
  int n = 0;
  for (const auto& [name, bytes] : packs) out += "const unsigned char kPack" + std::to_string(n++) + "[] = {\n  " + byteLines(bytes) + "};\n";
  out += "}  // namespace\n\nconst std::vector<EmbeddedFile>& EmbeddedPacks() {\n  static const std::vector<EmbeddedFile> packs = {\n";
  n = 0;
  for (const auto& [name, bytes] : packs) {
    const std::string var = "kPack" + std::to_string(n++);
    out += "      {\"" + name + "\", {reinterpret_cast<const char*>(" + var + "), sizeof " + var + "}},\n";
  }
  out += "  };\n  return packs;\n}\n\n}  // namespace quenlor::starters\n";
  if (auto st = base::WriteFileAtomic(argv[1], out, 0644); !st) {
    std::cerr << "quenlor_packgen: " << st.error().message() << "\n";
    return 1;
  }
  return 0;
}
