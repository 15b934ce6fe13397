// iPhones and install links: the device tool's list, the registration with
// the Apple team against the stores' stand-in, the iPhone list, and the
// install link of an ad hoc build against the build service's stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/publish/ios.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish {
namespace {

using namespace std::chrono_literals;

/// An executable script in the folder; its path.
std::string Script(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

// ---------------------------------------------------------------------------
// This computer's iPhones.

/// What `xcrun devicectl list devices --json-output` writes, trimmed to the
/// members that matter plus some that don't.
constexpr const char* kDevicectlFile = R"({
  "info" : {"arguments" : ["devicectl", "list", "devices"], "commandType" : "devicectl.list.devices",
            "jsonVersion" : 2, "outcome" : "success", "version" : "397.24"},
  "result" : {
    "devices" : [
      {"capabilities" : [], "connectionProperties" : {"pairingState" : "paired", "transportType" : "wired"},
       "deviceProperties" : {"name" : "Ada’s iPhone", "osVersionNumber" : "18.1"},
       "hardwareProperties" : {"deviceType" : "iPhone", "marketingName" : "iPhone 15 Pro", "platform" : "iOS",
                               "reality" : "physical", "udid" : "00008130-001A2D3C0E78802E"},
       "identifier" : "5C1D7E1A-2B3C-4D5E-8F90-0A1B2C3D4E5F"},
      {"deviceProperties" : {"name" : "Old iPhone"},
       "hardwareProperties" : {"platform" : "iOS", "reality" : "physical",
                               "udid" : "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"}},
      {"deviceProperties" : {"name" : "iPhone 16 simulator"},
       "hardwareProperties" : {"platform" : "iOS", "reality" : "simulated",
                               "udid" : "00008130-001A2D3C0E78802F"}},
      {"deviceProperties" : {"name" : "Simulator-style id"},
       "hardwareProperties" : {"platform" : "iOS", "reality" : "physical",
                               "udid" : "A1B2C3D4-E5F6-4789-ABCD-0123456789AB"}},
      {"deviceProperties" : {"name" : "Ada’s Watch"},
       "hardwareProperties" : {"platform" : "watchOS", "reality" : "physical",
                               "udid" : "00008310-0011223344556677"}},
      {"deviceProperties" : {"name" : "No hardware"}},
      "not a device",
      {"hardwareProperties" : {"platform" : "iOS", "udid" : "00008020-0011223344556677"}}
    ]
  }
})";

TEST(IPhonesTest, DeviceToolFileKeepsRealIOSDevicesInOrder) {
  auto got = iphonesFromDevicectl(kDevicectlFile);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].UDID, "00008130-001A2D3C0E78802E");
  EXPECT_EQ(got[0].Name, "Ada’s iPhone");
  EXPECT_EQ(got[1].UDID, "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678");
  EXPECT_EQ(got[1].Name, "Old iPhone");
  // No reality and no name: a real device, nameless.
  EXPECT_EQ(got[2].UDID, "00008020-0011223344556677");
  EXPECT_EQ(got[2].Name, "");

  for (const char* broken : {"", "{", "null", "[]", R"({"result": {"devices": {"udid": "x"}}})",
                             R"({"result": "none"})", "\xff\xfe"}) {
    SCOPED_TRACE(broken);
    EXPECT_TRUE(iphonesFromDevicectl(broken).empty());
  }
}

TEST(IPhonesTest, RealDeviceIDs) {
  struct Case {
    const char* id;
    bool real;
  } cases[] = {
      {"a1b2c3d4e5f60718293a4b5c6d7e8f9012345678", true},
      {"A1B2C3D4E5F60718293A4B5C6D7E8F9012345678", true},
      {"  a1b2c3d4e5f60718293a4b5c6d7e8f9012345678\t", true},
      {"00008130-001A2D3C0E78802E", true},  // 25 characters: 8 hex, "-", 16 hex
      {"00008130-001a2d3c0e78802e", true},
      {" 00008130-001A2D3C0E78802E\n", true},
      {"A1B2C3D4-E5F6-4789-ABCD-0123456789AB", false},  // a simulator's UUID
      {"a1b2c3d4e5f60718293a4b5c6d7e8f901234567", false},  // 39
      {"a1b2c3d4e5f60718293a4b5c6d7e8f90123456789", false},  // 41
      {"g1b2c3d4e5f60718293a4b5c6d7e8f9012345678", false},
      {"000081300-01A2D3C0E78802E", false},  // the dash in the wrong place
      {"00008130-001A2D3C0E78802", false},
      {"00008130-001A2D3C0E78802G", false},
      {"00008130 001A2D3C0E78802E", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(realDeviceUDID(c.id), c.real);
  }
}

TEST(IPhonesTest, DeviceToolRunsWithItsOutputFileAndLimit) {
  testsupport::TempDir dir;
  const std::string seen = dir.Join("args");
  // The fake tool records its arguments and writes the list to the file it
  // was given, as devicectl does.
  const std::string good = Script(dir, "xcrun",
                                  "printf '%s\\n' \"$@\" > '" + seen + "'\n"
                                  "[ \"$1 $2 $3 $4\" = 'devicectl list devices --json-output' ] || exit 3\n"
                                  "[ -f \"$5\" ] || exit 4\n"
                                  "cat > \"$5\" <<'EOF'\n" +
                                      std::string(kDevicectlFile) + "\nEOF\n");
  auto got = listIPhonesWith(good, 20s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "Ada’s iPhone");
  auto args = base::Split(base::TrimSpace(base::ReadFile(seen).value_or("")), '\n');
  ASSERT_EQ(args.size(), 5u);
  const std::string out = args[4];
  EXPECT_EQ(base::DirName(out), base::TempDir());
  const std::string name = base::PathBase(out);
  EXPECT_TRUE(base::HasPrefix(name, "quenlor-devices-") && base::HasSuffix(name, ".json")) << name;
  EXPECT_FALSE(base::ExistsNoFollow(out)) << "the output file stays behind";

  // A tool that fails, or outlives its limit, gives none, and leaves no file.
  const std::string failing = Script(dir, "xcrun-fails",
                                     "printf '%s' \"$5\" > '" + seen + "'\n"
                                     "cat > \"$5\" <<'EOF'\n" + std::string(kDevicectlFile) + "\nEOF\nexit 1\n");
  EXPECT_TRUE(listIPhonesWith(failing, 20s).empty());
  EXPECT_FALSE(base::ExistsNoFollow(base::ReadFile(seen).value_or("")));
  const std::string hangs =
      Script(dir, "xcrun-hangs", "printf '%s' \"$5\" > '" + seen + "'\nexec sleep 600\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(listIPhonesWith(hangs, 300ms).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_FALSE(base::ExistsNoFollow(base::ReadFile(seen).value_or("")));
  EXPECT_TRUE(listIPhonesWith(dir.Join("no-such-tool"), 20s).empty());
}

TEST(IPhonesTest, WithoutXcodeTheListIsEmptyAtOnce) {
  ASSERT_FALSE(base::FileExists("/usr/bin/xcrun")) << "this machine has Xcode's tools";
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ListIPhones().empty());
  // Far below the tool's 20-second limit: the missing program fails to start.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// ---------------------------------------------------------------------------
// The app file's version.

/// An app file (a zip with Payload/<name>.app/Info.plist) at path; the
/// folders on the way are made.
void MakeIPA(const std::string& path, const std::string& version, const std::string& padding = "") {
  testsupport::TempDir stage;
  stage.Write("Payload/Quill.app/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "\t<key>CFBundleIdentifier</key>\n\t<string>com.example.quill</string>\n"
              "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
                  version + "</string>\n</dict>\n</plist>\n");
  stage.Write("Payload/Quill.app/Quill", "binary" + padding);
  ASSERT_TRUE(base::MkdirAll(base::DirName(path)).has_value());
  base::Command zip;
  zip.program = "zip";
  zip.args = {"-qr", path, "Payload"};
  zip.dir = stage.path();
  auto out = base::RunCapture(std::move(zip), 60s);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(out->status.ok()) << out->err;
}

/// A folder with a stand-in of plutil that answers the key's value of the
/// XML property list on its input, and checks its arguments.
std::string FakePlutil(const testsupport::TempDir& dir) {
  Script(dir, "bin/plutil",
         "[ \"$*\" = '-extract CFBundleShortVersionString raw -' ] || exit 2\n"
         "sed -n '/CFBundleShortVersionString/{n;s/.*<string>\\(.*\\)<\\/string>.*/\\1/p;}'\n");
  return dir.Join("bin");
}

std::string RunVersionScript(const std::string& ipa, const std::string& path_var) {
  base::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", ipaVersionScript(), "sh", ipa};
  cmd.env = base::EnvironWith({{"PATH", path_var}});
  auto out = base::RunCapture(std::move(cmd), 60s);
  EXPECT_TRUE(out.has_value());
  return out && out->status.ok() ? out->out : "<failed>";
}

TEST(IPhonesTest, VersionScriptReadsThePropertyListOfTheFileItIsGiven) {
  testsupport::TempDir dir;
  // A path that would break a script that put it into its text.
  const std::string ipa = dir.Join("it's a \"build\" $(exit 9)/Quill.ipa");
  MakeIPA(ipa, "1.4.2");
  EXPECT_EQ(RunVersionScript(ipa, FakePlutil(dir) + ":/usr/bin:/bin"), "1.4.2\n");
  // This machine has no plutil: the command fails.
  EXPECT_EQ(RunVersionScript(ipa, "/usr/bin:/bin"), "<failed>");

  const std::string file = dir.Write("version.sh", "#!/bin/sh\n" + ipaVersionScript() + "\n");
  for (std::vector<std::string> check : {std::vector<std::string>{"dash", "-n", file},
                                         std::vector<std::string>{"shellcheck", "-s", "sh", file}}) {
    base::Command cmd;
    cmd.program = check[0];
    cmd.args.assign(check.begin() + 1, check.end());
    auto out = base::RunCapture(std::move(cmd), 60s);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(out->status.ok()) << check[0] << ": " << out->out << out->err;
  }
}

}  // namespace
}  // namespace quenlor::publish
