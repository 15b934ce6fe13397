#include "desktop/textutil/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/tempdir.h"

namespace quenlor::desktop::textutil {
namespace {

namespace fs = std::filesystem;

TEST(Folders, ComponentSizesOfThePathsThatExist) {
  testsupport::TempDir tmp;
  tmp.Write("toolchain/node/bin/node", "12345");
  tmp.Write("toolchain/jdk.tar", "x");
  fs::create_directories(tmp.Join("toolchain/sdk/emulator"));
  fs::create_symlink(tmp.Join("nowhere"), tmp.Join("toolchain/dangling"));
  std::vector<std::string> sized;
  const auto sizes = CollectComponentSizes(tmp.Join("toolchain"),
                                           {{"Node.js", "node"},
                                            {"Java", "jdk.tar"},
                                            {"Git", "git"},
                                            {"Emulator", "sdk/emulator"},
                                            {"Link", "dangling"}},
                                           [&](const std::string& path) {
                                             sized.push_back(path);
                                             return uint64_t{sized.size() * 100};
                                           });
  EXPECT_EQ(sizes, (std::vector<std::pair<std::string, uint64_t>>{{"Node.js", 100}, {"Java", 200}, {"Emulator", 300}}));
  EXPECT_EQ(sized, (std::vector<std::string>{tmp.Join("toolchain/node"), tmp.Join("toolchain/jdk.tar"),
                                             tmp.Join("toolchain/sdk/emulator")}));
}

TEST(Folders, OsVersionsInstalledByTheImageFolders) {
  testsupport::TempDir tmp;
  for (const char* d : {"a/android-34", "b/android-340", "b/android-33.1", "c/android-35.0"}) {
    fs::create_directories(tmp.Join(d));
  }
  tmp.Write("c/android-36", "a file counts too");
  fs::create_directories(tmp.Join("locked/android-31"));
  ::chmod(tmp.Join("locked").c_str(), 0);
  const bool locked = ::access(tmp.Join("locked").c_str(), R_OK) != 0;  // root reads anyway

  const std::vector<std::pair<std::string, std::string>> versions = {
      {"34", "14"}, {"33", "13"}, {"35", "15"}, {"36", "16"}, {"3", "?"}, {"31", "12"}};
  struct Case {
    std::vector<std::string> dirs;
    std::string installed;  // one letter per version
  } cases[] = {
      {{tmp.Join("a")}, "y.....", },
      {{tmp.Join("b")}, ".y....", },                                 // android-340 is no android-34; 33.1 is 33
      {{tmp.Join("missing"), tmp.Join("c"), tmp.Join("b")}, ".yyy.."},  // an unreadable folder is skipped
      {{tmp.Join("locked"), tmp.Join("a")}, locked ? "y....." : "y....y"},
      {{}, "......"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    const auto images = CollectOsVersions(versions, "x86_64", c.dirs);
    ASSERT_EQ(images.size(), versions.size());
    std::string got;
    for (const auto& i : images) got += i.installed ? "y" : ".";
    EXPECT_EQ(got, c.installed);
    EXPECT_EQ(records::ToJSON(images[0]).dump(),
              std::string(R"j({"id":"system-images;android-34;google_apis;x86_64","label":"Android 14 (API 34)",)j") +
                  R"("platform":"android","installed":)" + (c.installed[0] == 'y' ? "true" : "false") + "}");
  }
  ::chmod(tmp.Join("locked").c_str(), 0755);
}

}  // namespace
}  // namespace quenlor::desktop::textutil
