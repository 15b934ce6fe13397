#include "pkg/unpack/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::unpack {
namespace {

namespace fs = std::filesystem;

struct Entry {
  enum Type { kFile, kDir, kSymlink, kHardlink, kFifo, kCharDevice, kBlockDevice };
  std::string name;
  Type type = kFile;
  std::string data = {};    ///< a file's bytes (a hard link may carry some too)
  std::string target = {};  ///< a link's target
  mode_t perm = 0644;
  bool sized = true;  ///< false: no size in the header (a zip entry written as a stream)
};

/// Writes an archive of the given kind with libarchive's writer, which
/// (unlike the tar and zip programs) keeps names such as "../x" and "/x".
void MakeArchive(const std::string& path, ArchiveKind kind, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (kind == ArchiveKind::kZip) {
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  } else {
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    ASSERT_EQ(kind == ArchiveKind::kTarGz ? archive_write_add_filter_gzip(a) : archive_write_add_filter_zstd(a),
              ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.perm);
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.type) {
      case Entry::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        break;
      case Entry::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.target.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.target.c_str());
        break;
      case Entry::kFifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
      case Entry::kCharDevice:
      case Entry::kBlockDevice:
        archive_entry_set_filetype(ae, e.type == Entry::kCharDevice ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdevmajor(ae, 1);
        archive_entry_set_rdevminor(ae, 3);
        break;
    }
    if (e.sized) archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    ASSERT_GE(archive_write_header(a, ae), ARCHIVE_WARN) << e.name << ": " << archive_error_string(a);
    if (!e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(ae);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
}

std::string Read(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

/// Every path under dir with a file's bytes or a link's target.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = Read(e.path().string());
    } else {
      out[rel] = "/";
    }
  }
  return out;
}

const std::vector<Entry> kRelease = {
    {"./", Entry::kDir},  // as `tar -C folder .` writes it
    {"ollama", Entry::kDir},
    {"ollama/bin/ollama", Entry::kFile, "#!/bin/sh\necho 0.5.7\n", "", 04755},
    {"ollama/lib/libggml.so", Entry::kFile, std::string("\x7f" "ELF\0\1", 6)},
    {"ollama/bin/serve", Entry::kSymlink, "", "ollama"},
    {"ollama/bin/libggml.so", Entry::kSymlink, "", "../lib/libggml.so"},  // up and down again, as Node's npm link
    {"ollama/donn\u00e9es", Entry::kFile, "d"},
    {"ollama/README", Entry::kHardlink, "", "ollama/lib/libggml.so"},
};

TEST(ExtractByKind, EachKindUnpacksEveryEntryUnderTheFolder) {
  struct Case {
    ArchiveKind kind;
    const char* file;
  } cases[] = {{ArchiveKind::kTarGz, "a.tgz"}, {ArchiveKind::kTarZst, "a.tar.zst"}, {ArchiveKind::kZip, "a.zip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::TempDir tmp;
    const std::string archive = tmp.Join(c.file), dest = tmp.Join("models/server");
    std::vector<Entry> entries = kRelease;
    if (c.kind == ArchiveKind::kZip) entries.pop_back();  // zip has no hard links
    MakeArchive(archive, c.kind, entries);
    ASSERT_TRUE(ExtractByKind(archive, dest, c.kind)) << c.file;

    std::map<std::string, std::string> want = {
        {"ollama", "/"},
        {"ollama/bin", "/"},
        {"ollama/bin/ollama", "#!/bin/sh\necho 0.5.7\n"},
        {"ollama/bin/libggml.so", "-> ../lib/libggml.so"},
        {"ollama/bin/serve", "-> ollama"},
        {"ollama/donn\u00e9es", "d"},
        {"ollama/lib", "/"},
        {"ollama/lib/libggml.so", std::string("\x7f" "ELF\0\1", 6)},
        {"ollama/README", std::string("\x7f" "ELF\0\1", 6)},
    };
    if (c.kind == ArchiveKind::kZip) want.erase("ollama/README");
    EXPECT_EQ(Tree(dest), want);
    struct stat st {};
    ASSERT_EQ(::stat((dest + "/ollama/bin/ollama").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "the program stays executable";
    EXPECT_FALSE(st.st_mode & (S_ISUID | S_ISGID)) << "no set-id bits";
  }
}

TEST(ExtractByKind, TheKindAloneChoosesTheUnpacker) {
  testsupport::TempDir tmp;
  const std::string zip = tmp.Join("a.tgz");
  MakeArchive(zip, ArchiveKind::kZip, {{"bin/x", Entry::kFile, "x"}});
  ASSERT_TRUE(ExtractByKind(zip, tmp.Join("out"), ArchiveKind::kZip));
  EXPECT_EQ(Read(tmp.Join("out/bin/x")), "x");

  // A tar unpacker given a zip fails in its own words, unchanged.
  struct Case {
    ArchiveKind kind;
    std::string error;
  } cases[] = {
      {ArchiveKind::kTarGz, "Unrecognized archive format"},
      {ArchiveKind::kTarZst, "Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto st = ExtractByKind(zip, tmp.Join("tar"), c.kind);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  auto missing = ExtractByKind(tmp.Join("none.zip"), tmp.Join("none"), ArchiveKind::kZip);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to open '" + tmp.Join("none.zip") + "'");
  EXPECT_FALSE(fs::exists(tmp.Join("none"))) << "no folder for an archive that does not open";
}

TEST(ExtractByKind, RefusesEntriesThatWouldWriteOutsideTheFolder) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;  // "OUT" in a name or target stands for the outside folder
    std::string error;
  } cases[] = {
      {"dot-dot name", {{"ok", Entry::kFile, "1"}, {"../x", Entry::kFile, "evil"}}, "Path contains '..'"},
      {"nested dot-dot", {{"a/../../x", Entry::kFile, "evil"}}, "Path contains '..'"},
      {"absolute name", {{"OUT/x", Entry::kFile, "evil"}}, "Path is absolute"},
      {"write through a link to a folder",
       {{"link", Entry::kSymlink, "", "OUT"}, {"link/x", Entry::kFile, "evil"}},
       "link: a link that leads out of the folder"},
      {"write through a link inside",
       {{"d", Entry::kDir}, {"link", Entry::kSymlink, "", "d"}, {"link/x", Entry::kFile, "x"}},
       "Cannot extract through symlink DEST/link/x"},
      {"file over a link to a file", {{"link", Entry::kSymlink, "", "OUT/keep"}, {"link", Entry::kFile, "evil"}}, ""},
      {"link to an absolute target", {{"ok", Entry::kFile, "1"}, {"l", Entry::kSymlink, "", "OUT/keep"}},
       "l: a link that leads out of the folder"},
      {"link climbing out", {{"a/l", Entry::kSymlink, "", "../../outside/keep"}},
       "a/l: a link that leads out of the folder"},
      {"link down, then up past its start",
       {{"d", Entry::kDir}, {"l", Entry::kSymlink, "", "d/../../outside"}},
       "l: a link that leads out of the folder"},
      {"named pipe", {{"ok", Entry::kFile, "1"}, {"p", Entry::kFifo}}, "p: not a folder, a link or a regular file"},
      {"character device", {{"c", Entry::kCharDevice}}, "c: not a folder, a link or a regular file"},
      {"block device", {{"lib/b", Entry::kBlockDevice}}, "lib/b: not a folder, a link or a regular file"},
      {"hard link out by dot-dot",
       {{"h", Entry::kHardlink, "", "../outside/keep"}, {"h", Entry::kFile, "evil"}},
       "Path contains '..'"},
      {"hard link to an absolute name", {{"h", Entry::kHardlink, "", "OUT/keep"}, {"h", Entry::kFile, "evil"}},
       "Path is absolute"},
      {"file over a hard link to a link out",
       {{"s", Entry::kSymlink, "", "OUT/keep"}, {"h", Entry::kHardlink, "", "s"}, {"h", Entry::kFile, "evil"}},
       ""},
  };
  for (ArchiveKind kind : {ArchiveKind::kTarGz, ArchiveKind::kZip}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (kind == ArchiveKind::kZip ? " (zip)" : " (tar)"));
      const bool tar_only = std::any_of(c.entries.begin(), c.entries.end(), [](const Entry& e) {
        return e.type == Entry::kHardlink || e.type == Entry::kFifo || e.type == Entry::kCharDevice ||
               e.type == Entry::kBlockDevice;
      });
      if (kind == ArchiveKind::kZip && tar_only) continue;  // zip has none of these
      testsupport::TempDir tmp;
      const std::string outside = tmp.Join("outside"), dest = tmp.Join("dest");
      tmp.Write("outside/keep", "keep");
      std::vector<Entry> entries = c.entries;
      for (auto& e : entries) {
        for (std::string* s : {&e.name, &e.target}) {
          if (s->rfind("OUT", 0) == 0) s->replace(0, 3, outside);
        }
      }
      const std::string archive = tmp.Join("a");
      MakeArchive(archive, kind, entries);
      auto st = ExtractByKind(archive, dest, kind);
      if (!c.error.empty()) {
        std::string want = c.error;
        if (auto at = want.find("DEST"); at != std::string::npos) want.replace(at, 4, dest);
        EXPECT_EQ(st ? "no error" : st.error().message(), want);
      }
      EXPECT_EQ(Tree(outside), (std::map<std::string, std::string>{{"keep", "keep"}}));
      EXPECT_FALSE(fs::exists(tmp.Join("x")));
      // What was written before the refusal is only files, folders and
      // links that stay inside.
      if (fs::exists(dest)) {
        for (const auto& e : fs::recursive_directory_iterator(dest)) {
          SCOPED_TRACE(e.path().string());
          const auto st = e.symlink_status();
          EXPECT_TRUE(fs::is_regular_file(st) || fs::is_directory(st) || fs::is_symlink(st));
          if (fs::is_symlink(st)) {
            const fs::path target = fs::read_symlink(e.path());
            EXPECT_TRUE(target.is_relative());
            EXPECT_EQ(target.string().find(".."), std::string::npos);
          }
        }
      }
    }
  }
}

// The bytes on disk under dir: each file's size (a sparse file's holes
// included) and nothing for folders and links.
uint64_t BytesUnder(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) n += e.file_size();
  }
  return n;
}

// A small archive of zeros that would fill the disk stops at the bound:
// with the default limits the total is held to a multiple of the archive's
// size.
TEST(ExtractByKind, ASmallArchiveCannotUnpackWithoutBound) {
  testsupport::TempDir tmp;
  const std::string archive = tmp.Join("flood.tar.zst"), dest = tmp.Join("out");
  const std::string zeros(16 << 20, '\0');
  std::vector<Entry> entries;
  for (int i = 0; i < 6; ++i) entries.push_back({"z" + std::to_string(i), Entry::kFile, zeros});
  MakeArchive(archive, ArchiveKind::kTarZst, entries);
  ASSERT_LT(fs::file_size(archive), 64u << 10) << "the flood is a small file";

  auto st = ExtractByKind(archive, dest, ArchiveKind::kTarZst);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the archive unpacks to more than 67108864 bytes, so unpacking stopped");
  EXPECT_LE(BytesUnder(dest), 64u << 20);
}

// Each limit, given by the caller, stops the unpacking before it is passed,
// whether the header announces the size or the entry comes as a stream.
TEST(ExtractByKind, EachLimitStopsTheUnpacking) {
  const std::string kib(1 << 10, 'x');
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* what;
    ArchiveKind kind;
    std::vector<Entry> entries;
    ExtractLimits limits;
    std::string error;
    uint64_t most_on_disk;
  } cases[] = {
      {"one entry too large (announced)", ArchiveKind::kTarGz, {{"big", Entry::kFile, repeat(kib, 300)}},
       ExtractLimits{.max_entry = 256 << 10}, "big is larger than 262144 bytes, so unpacking stopped", 0},
      {"one entry too large (streamed)",
       ArchiveKind::kZip,
       {{"big", Entry::kFile, repeat(kib, 300), "", 0644, false}},
       ExtractLimits{.max_entry = 256 << 10},
       "big is larger than 262144 bytes, so unpacking stopped",
       256 << 10},
      {"entries too large together",
       ArchiveKind::kTarGz,
       {{"a", Entry::kFile, repeat(kib, 200)}, {"b", Entry::kFile, repeat(kib, 200)}},
       ExtractLimits{.max_total = 256 << 10},
       "the archive unpacks to more than 262144 bytes, so unpacking stopped",
       256 << 10},
      {"streamed entries too large together",
       ArchiveKind::kZip,
       {{"a", Entry::kFile, repeat(kib, 200), "", 0644, false}, {"b", Entry::kFile, repeat(kib, 200), "", 0644, false}},
       ExtractLimits{.max_total = 256 << 10},
       "the archive unpacks to more than 262144 bytes, so unpacking stopped",
       256 << 10},
      {"too many entries",
       ArchiveKind::kTarGz,
       {{"a", Entry::kFile}, {"b", Entry::kFile}, {"c", Entry::kDir}, {"d", Entry::kFile}},
       ExtractLimits{.max_entries = 3},
       "the archive holds more than 3 entries, so unpacking stopped",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir tmp;
    const std::string archive = tmp.Join("a"), dest = tmp.Join("out");
    MakeArchive(archive, c.kind, c.entries);
    auto st = ExtractByKind(archive, dest, c.kind, c.limits);
    EXPECT_EQ(st ? "no error" : st.error().message(), c.error);
    EXPECT_LE(BytesUnder(dest), c.most_on_disk);
  }
  // At the limits exactly, everything is written.
  testsupport::TempDir tmp;
  const std::string archive = tmp.Join("a");
  MakeArchive(archive, ArchiveKind::kZip,
              {{"a", Entry::kFile, repeat(kib, 128), "", 0644, false}, {"b", Entry::kFile, repeat(kib, 128)}});
  auto st = ExtractByKind(archive, tmp.Join("out"), ArchiveKind::kZip,
                          ExtractLimits{.max_total = 256 << 10, .max_entry = 128 << 10, .max_entries = 2});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(BytesUnder(tmp.Join("out")), 256u << 10);
}

TEST(ExtractByKind, PlainFilesWithJoinedNamesMakeNoLinksAndStayInside) {
  const ExtractRules plain{.plain_files = true, .join_names = true, .keep_times = false};
  testsupport::TempDir tmp;
  const std::string archive = tmp.Join("a.tgz"), dest = tmp.Join("out");
  MakeArchive(archive, ArchiveKind::kTarGz,
              {
                  {"d", Entry::kDir},
                  {"/abs/file", Entry::kFile, "a"},
                  {"sub/../inside", Entry::kFile, "b"},
                  {"link", Entry::kSymlink, "", "/etc/passwd"},
                  {"pipe", Entry::kFifo},
                  {"hard", Entry::kHardlink, "", "inside"},
                  {"bare", Entry::kFile, "z", "", 0},
              });
  ASSERT_TRUE(ExtractByKind(archive, dest, ArchiveKind::kTarGz, {}, plain));
  EXPECT_EQ(Tree(dest), (std::map<std::string, std::string>{{"abs", "/"},
                                                             {"abs/file", "a"},
                                                             {"bare", "z"},
                                                             {"d", "/"},
                                                             {"hard", ""},
                                                             {"inside", "b"},
                                                             {"link", "/etc/passwd"},
                                                             {"pipe", ""}}));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/bare").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  ASSERT_EQ(::stat((dest + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  // By default the same archive is refused.
  EXPECT_FALSE(ExtractByKind(archive, tmp.Join("strict"), ArchiveKind::kTarGz));

  struct Case {
    std::string name;
    ExtractRules rules;
    std::string error;
  } cases[] = {
      {"../evil", plain, "tar entry escapes dest: ../evil"},
      {"a/../../evil", plain, "tar entry escapes dest: a/../../evil"},
      {"./", plain, "tar entry escapes dest: ./"},
      {"../evil/", ExtractRules{.plain_files = true}, "Path contains '..'"},
      {"a/../../evil", ExtractRules{.plain_files = true}, "Path contains '..'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool folder = c.name.back() == '/';
    MakeArchive(archive, ArchiveKind::kTarGz, {{c.name, folder ? Entry::kDir : Entry::kFile, folder ? "" : "x"}});
    auto bad = ExtractByKind(archive, dest, ArchiveKind::kTarGz, {}, c.rules);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), c.error);
    EXPECT_EQ(bad.error().Is(kEscapesDest), c.rules.join_names);
    EXPECT_FALSE(base::ExistsNoFollow(tmp.Join("evil")));
  }

  // A link's text counts as its size, and passing the total has its kind.
  const std::string zip = tmp.Join("a.zip");
  MakeArchive(zip, ArchiveKind::kZip, {{"a", Entry::kFile, "12345"}, {"l", Entry::kSymlink, "", "0123456789"}});
  EXPECT_TRUE(ExtractByKind(zip, tmp.Join("whole"), ArchiveKind::kZip, ExtractLimits{.max_total = 15}, plain));
  auto over = ExtractByKind(zip, tmp.Join("over"), ArchiveKind::kZip, ExtractLimits{.max_total = 14}, plain);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kTooLarge));
  EXPECT_EQ(Read(tmp.Join("whole/l")), "0123456789");
}

}  // namespace
}  // namespace quenlor::unpack
