// iPhones and install links: the device tool's list, the registration with
// the Apple team against the stores' stand-in, the iPhone list, and the
// install link of an ad hoc build against the build service's stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/publish/ios.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/build_service.h"
#include "testsupport/scoped_env.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"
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

  for (const char* broken :
       {"", "{", "null", "[]", R"({"result": {"devices": {"udid": "x"}}})", R"({"result": "none"})", "\xff\xfe"}) {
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
      {"A1B2C3D4-E5F6-4789-ABCD-0123456789AB", false},       // a simulator's UUID
      {"a1b2c3d4e5f60718293a4b5c6d7e8f901234567", false},    // 39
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
                                  "printf '%s\\n' \"$@\" > '" + seen +
                                      "'\n"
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
                                     "printf '%s' \"$5\" > '" + seen +
                                         "'\n"
                                         "cat > \"$5\" <<'EOF'\n" +
                                         std::string(kDevicectlFile) + "\nEOF\nexit 1\n");
  EXPECT_TRUE(listIPhonesWith(failing, 20s).empty());
  EXPECT_FALSE(base::ExistsNoFollow(base::ReadFile(seen).value_or("")));
  const std::string hangs = Script(dir, "xcrun-hangs", "printf '%s' \"$5\" > '" + seen + "'\nexec sleep 600\n");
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
  for (std::vector<std::string> check :
       {std::vector<std::string>{"dash", "-n", file}, std::vector<std::string>{"shellcheck", "-s", "sh", file}}) {
    base::Command cmd;
    cmd.program = check[0];
    cmd.args.assign(check.begin() + 1, check.end());
    auto out = base::RunCapture(std::move(cmd), 60s);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(out->status.ok()) << check[0] << ": " << out->out << out->err;
  }
}

// ---------------------------------------------------------------------------
// The Apple team and the service: a Manager whose App Store Connect is the
// stores' stand-in and whose build service is the service's stand-in.

using Reply = testsupport::StandIn::Reply;
using Store = testsupport::StoreStandIn;
using Service = testsupport::BuildService;

constexpr const char* kAda = "00008130-001A2D3C0E78802E";
constexpr const char* kOld = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
constexpr const char* kBo = "00008110-0011223344556677";
constexpr const char* kCy = "00008101-000A1D2E3F40001E";
constexpr const char* kSim = "A1B2C3D4-E5F6-4789-ABCD-0123456789AB";

std::string Lower(std::string s) { return base::ToLower(s); }

/// An App Store Connect refusal as Apple words it.
Reply AscRefusal(int status, const std::string& detail) {
  return Reply::JSON(status, R"({"errors": [{"status": ")" + std::to_string(status) +
                                 R"(", "code": "ENTITY_ERROR", "title": "The request was refused.", "detail": ")" +
                                 detail + R"("}]})");
}

struct Rig {
  testsupport::TempDir dir, keys;
  Store store;
  Service service;
  std::vector<KnownIPhone> here;  ///< what the known-iPhone source answers
  std::unique_ptr<Manager> m;

  explicit Rig(bool signed_in = true) {
    Deps d;
    d.configDir = dir.path();
    d.endpoints.ascBase = store.AscBase();
    m = std::make_unique<Manager>(std::move(d));
    auto key = testsupport::MakeAscKey(keys.path(), "ADHOC12345");
    store.AddAscKey("issuer-adhoc", key.keyId, key.pem);
    v1::PublishCredentialSet set;
    set.mutable_apple()->set_issuer_id("issuer-adhoc");
    set.mutable_apple()->set_key_id(key.keyId);
    set.mutable_apple()->set_p8_pem(key.pem);
    EXPECT_TRUE(m->SetCredential(set).has_value());
    if (signed_in) m->SetBuildService(service.URL() + "/", [t = service.token()] { return t; });
    m->SetKnownIPhones([this] { return here; });
  }
  State& s() { return m->state(); }
  AppleCred cred() { return *s().apple(); }
  std::string token() { return ascToken(s(), cred()).value_or(""); }
  void OnTeam(std::string udid, std::string name, std::string model = "", std::string status = "ENABLED") {
    Store::AscDevice d;
    d.udid = std::move(udid);
    d.name = std::move(name);
    d.model = std::move(model);
    d.status = std::move(status);
    store.AddDevice(std::move(d));
  }
  /// The team's devices as (udid, name), in order.
  std::vector<std::pair<std::string, std::string>> Team() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : store.Devices()) out.emplace_back(d.udid, d.name);
    return out;
  }
  std::vector<testsupport::StandIn::Request> AscDevices(std::string_view method) const {
    return const_cast<Store&>(store).Server().RequestsTo(method, "/api/v1/devices");
  }
};

using Team = std::vector<std::pair<std::string, std::string>>;

TEST(IPhonesTest, RegistrationAddsEachRealIPhoneOnceAndSaysHowItWent) {
  struct Case {
    const char* name;
    std::vector<KnownIPhone> here;
    std::vector<Service::IPhone> added;  ///< through the service's page
    Team onTeam;                         ///< already in the Apple team
    std::vector<Reply> looks, posts;     ///< scripted answers of the look-ups and creations
    std::string summary;
    Team team;          ///< the team afterwards
    size_t looks_made;  ///< look-ups sent: one per distinct real id
  } cases[] = {
      {"both sources, trimmed, upper-cased and once; simulators and blanks left out",
       {{" " + Lower(kAda) + " ", " Ada’s iPhone "}, {Lower(kOld), "  "}, {kSim, "Simulator"}, {"  ", "Blank"}},
       {{kAda, "Ada again", "iPhone 15 Pro"}, {kBo, " ", "iPhone 14"}, {Lower(kOld), "Old", "iPhone 12"}},
       {},
       {},
       {},
       "Added 3 iPhones to your Apple team.",
       {{kAda, "Ada’s iPhone"}, {kOld, "iPhone"}, {kBo, "iPhone iPhone 14"}},
       3},
      {"one added, and one already on the team is not made again",
       {{kAda, "Ada’s iPhone"}, {kBo, "Bo’s iPhone"}},
       {},
       {{kAda, "Ada’s iPhone"}},
       {},
       {},
       "Added 1 iPhone to your Apple team.",
       {{kAda, "Ada’s iPhone"}, {kBo, "Bo’s iPhone"}},
       2},
      {"a 409 and an \"already\" text count neither",
       {{kAda, "Ada’s iPhone"}, {kBo, "Bo’s iPhone"}},
       {},
       {},
       {},
       {AscRefusal(409, "A device with this UDID is on another list."),
        AscRefusal(400, "A device with number '00008110-0011223344556677' ALREADY exists on this team.")},
       "",
       {},
       2},
      {"a refusal counts as failed, and failures come before additions",
       {{kAda, "Ada’s iPhone"}, {kBo, "Bo’s iPhone"}, {kCy, "Cy’s iPhone"}},
       {},
       {},
       {},
       {AscRefusal(403, "The resource 'devices' does not allow 'CREATE'."), AscRefusal(409, "Conflict")},
       "Couldn’t add 1 of your iPhones to your Apple team; they may not be able to install it.",
       {{kCy, "Cy’s iPhone"}},
       3},
      {"a failed look-up skips the iPhone",
       {{kAda, "Ada’s iPhone"}, {kBo, "Bo’s iPhone"}},
       {},
       {},
       {Reply(500, "busy")},
       {},
       "Added 1 iPhone to your Apple team.",
       {{kBo, "Bo’s iPhone"}},
       2},
      {"nothing known", {{kSim, "Simulator"}}, {}, {}, {}, {}, "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.here = c.here;
    rig.service.SetIPhones(c.added);
    for (const auto& [udid, name] : c.onTeam) rig.OnTeam(udid, name);
    if (!c.looks.empty()) rig.store.Server().Script("GET", "/api/v1/devices", c.looks);
    if (!c.posts.empty()) rig.store.Server().Script("POST", "/api/v1/devices", c.posts);

    EXPECT_EQ(registerKnownIPhones(rig.s(), rig.cred()), c.summary);
    EXPECT_EQ(rig.Team(), c.team);
    EXPECT_EQ(rig.AscDevices("GET").size(), c.looks_made);
    for (const auto& d : rig.store.Devices()) {
      EXPECT_EQ(d.platform, "IOS");
      EXPECT_EQ(d.status, "ENABLED");
    }
  }
}

TEST(IPhonesTest, RegistrationLooksUpOneDeviceByItsID) {
  Rig rig;
  rig.here = {{Lower(kAda), "Ada’s iPhone"}, {kSim, "Simulator"}};
  EXPECT_EQ(registerKnownIPhones(rig.s(), rig.cred()), "Added 1 iPhone to your Apple team.");
  auto looks = rig.AscDevices("GET");
  ASSERT_EQ(looks.size(), 1u);
  EXPECT_EQ(looks[0].query, "filter%5Budid%5D=" + std::string(kAda) + "&limit=1");
  auto posts = rig.AscDevices("POST");
  ASSERT_EQ(posts.size(), 1u);
  auto body = nlohmann::json::parse(posts[0].body, nullptr, false);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"data": {"type": "devices", "attributes":
      {"platform": "IOS", "name": "Ada’s iPhone", "udid": "00008130-001A2D3C0E78802E"}}})"));

  // Registered once, the next run has nothing to add.
  EXPECT_EQ(registerKnownIPhones(rig.s(), rig.cred()), "");
  EXPECT_EQ(rig.AscDevices("POST").size(), 1u);
}

TEST(IPhonesTest, RegistrationWithoutServiceOrKeyOrSource) {
  {
    SCOPED_TRACE("not signed in to the service: this computer's iPhones only");
    Rig rig(false);
    rig.here = {{kAda, "Ada’s iPhone"}};
    rig.service.SetIPhones({{kBo, "Bo’s iPhone", "iPhone 14"}});
    EXPECT_EQ(registerKnownIPhones(rig.s(), rig.cred()), "Added 1 iPhone to your Apple team.");
    EXPECT_EQ(rig.Team(), (Team{{kAda, "Ada’s iPhone"}}));
    EXPECT_TRUE(rig.service.server().Requests().empty());
  }
  {
    SCOPED_TRACE("no source and no service iPhones: no App Store Connect call");
    Rig rig;
    rig.m->SetKnownIPhones(nullptr);
    EXPECT_EQ(registerKnownIPhones(rig.s(), rig.cred()), "");
    EXPECT_TRUE(rig.AscDevices("*").empty());
    EXPECT_EQ(rig.service.server().RequestsTo("GET", "/v1/iphones").size(), 1u);
  }
  {
    SCOPED_TRACE("the service's list fails: this computer's iPhones still go");
    Rig rig;
    rig.here = {{kAda, "Ada’s iPhone"}};
    rig.service.server().Script("GET", "/v1/iphones", {Reply::JSON(500, R"({"error": "down"})")});
    EXPECT_EQ(registerKnownIPhones(rig.s(), rig.cred()), "Added 1 iPhone to your Apple team.");
  }
  {
    SCOPED_TRACE("a key that doesn't sign: silent");
    Rig rig;
    rig.here = {{kAda, "Ada’s iPhone"}};
    AppleCred bad = rig.cred();
    bad.P8PEM = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
    EXPECT_EQ(registerKnownIPhones(rig.s(), bad), "");
    EXPECT_TRUE(rig.AscDevices("*").empty());
  }
}

/// The list as (name, udid, model, on_team, added_by_link) lines.
std::vector<std::string> Lines(const v1::PublishTestFlightResult& r) {
  std::vector<std::string> out;
  for (const auto& p : r.iphones()) {
    out.push_back(p.name() + "|" + p.udid() + "|" + p.model() + "|" + (p.on_team() ? "team" : "-") + "|" +
                  (p.added_by_link() ? "link" : "-"));
  }
  return out;
}

TEST(IPhonesTest, ListShowsTheTeamsIPhonesThenTheOnesAddedByLink) {
  Rig rig;
  rig.OnTeam(Lower(kOld), "Old iPhone", "iPhone 12");
  rig.OnTeam(kCy, "Lost iPhone", "iPhone 13", "DISABLED");
  rig.OnTeam(kAda, "Ada’s iPhone", "iPhone 15 Pro");
  rig.service.SetIPhones({{Lower(kAda), "Ada", "iPhone 15 Pro"}, {kBo, "Bo’s iPhone", "iPhone 14"}});
  rig.service.SetAddIPhonePage("https://quenlor.example/add-iphone/k3y");
  // Apple refuses Bo's iPhone, so it is not on the team yet.
  rig.store.Server().Script("POST", "/api/v1/devices", {AscRefusal(403, "not allowed")});

  v1::PublishTestFlightResult r;
  listIPhonesInto(rig.s(), rig.token(), r);
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(Lines(r), (std::vector<std::string>{
                          "Old iPhone|" + std::string(kOld) + "|iPhone 12|team|-",
                          "Ada’s iPhone|" + std::string(kAda) + "|iPhone 15 Pro|team|link",
                          "Bo’s iPhone|" + std::string(kBo) + "|iPhone 14|-|link",
                      }));
  EXPECT_EQ(r.add_iphone_page(), "https://quenlor.example/add-iphone/k3y");
  EXPECT_EQ(r.detail(), "Couldn’t add 1 of your iPhones to your Apple team; they may not be able to install it.");
  auto lists = rig.AscDevices("GET");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back().query, "filter%5Bplatform%5D=IOS&limit=200");

  // The next time Apple takes it: registered first, then listed on the team.
  v1::PublishTestFlightResult again;
  listIPhonesInto(rig.s(), rig.token(), again);
  EXPECT_EQ(again.detail(), "Added 1 iPhone to your Apple team.");
  ASSERT_EQ(again.iphones_size(), 3);
  EXPECT_EQ(Lines(again)[2], "Bo’s iPhone|" + std::string(kBo) + "||team|link");
}

TEST(IPhonesTest, ListWithoutServiceOrWithAFailingTeam) {
  {
    SCOPED_TRACE("not signed in to the service: the team only, no page");
    Rig rig(false);
    rig.OnTeam(kAda, "Ada’s iPhone", "iPhone 15 Pro");
    v1::PublishTestFlightResult r;
    listIPhonesInto(rig.s(), rig.token(), r);
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"Ada’s iPhone|" + std::string(kAda) + "|iPhone 15 Pro|team|-"}));
    EXPECT_EQ(r.add_iphone_page(), "");
    EXPECT_EQ(r.error(), "");
  }
  {
    SCOPED_TRACE("the team's list fails: only the error");
    Rig rig;
    rig.OnTeam(kAda, "Ada’s iPhone");
    rig.service.SetIPhones({{kBo, "Bo’s iPhone", "iPhone 14"}});
    // Bo's look-up and the team list are refused.
    rig.store.Server().Script("GET", "/api/v1/devices",
                              {AscRefusal(403, "FORBIDDEN_ERROR"), AscRefusal(403, "FORBIDDEN_ERROR")});
    v1::PublishTestFlightResult r;
    listIPhonesInto(rig.s(), rig.token(), r);
    EXPECT_EQ(r.error(), plainTestFlightError(base::Error("FORBIDDEN_ERROR")));
    EXPECT_EQ(r.iphones_size(), 0);
    EXPECT_EQ(r.add_iphone_page(), "");
    EXPECT_EQ(r.detail(), "");
  }
}

// ---------------------------------------------------------------------------
// The install link of an ad hoc build made here.

struct IpaRig : Rig {
  using Rig::Rig;
  testsupport::TempDir project;
  std::shared_ptr<UploadJob> job = [this] {
    auto j = std::make_shared<UploadJob>();
    j->Bundle = "com.example.quill";
    j->AppName = "Quill";
    j->BuildNumber = "525600";
    j->Cwd = project.path();
    j->Adhoc = true;
    return j;
  }();
  base::Status Publish() { return publishLocalIPA(s(), base::Stop(), job); }
  std::string Export(const std::string& name) const { return project.Join("ios/build/quenlor-publish/export/" + name); }
};

uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(IPhonesTest, InstallLinkSendsTheFirstAppFileAndKeepsTheLink) {
  IpaRig rig;
  MakeIPA(rig.Export("b.ipa"), "1.4.2");
  MakeIPA(rig.Export("a.ipa"), "1.4.2", std::string(5000, 'x'));
  rig.project.Write("ios/build/quenlor-publish/export/0-notes.txt", "not an app");
  MakeIPA(rig.project.Join("build/quenlor-publish/export/0.ipa"), "9.9");
  rig.service.SetInstallReady("https://quenlor.example/i/7", "2027-01-07T00:00:00Z", "https://quenlor.example/p/7");

  auto st = rig.Publish();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto installs = rig.service.Installs();
  ASSERT_EQ(installs.size(), 1u);
  const auto& in = installs[0];
  EXPECT_EQ(in.bundleID, "com.example.quill");
  EXPECT_EQ(in.buildNumber, "525600");
  EXPECT_EQ(in.title, "Quill");
  // No plutil here: the version is unknown.
  EXPECT_EQ(in.version, "");
  EXPECT_EQ(static_cast<uint64_t>(in.size), SizeOf(rig.Export("a.ipa")));
  EXPECT_TRUE(in.uploaded);
  EXPECT_EQ(in.uploadSize, SizeOf(rig.Export("a.ipa")));
  EXPECT_TRUE(in.ready);
  EXPECT_EQ(rig.job->InstallURL, "https://quenlor.example/i/7");
  EXPECT_EQ(rig.job->InstallExpires, "2027-01-07T00:00:00Z");
  EXPECT_EQ(rig.job->InstallPage, "https://quenlor.example/p/7");
}

TEST(IPhonesTest, InstallLinkFromTheOtherExportFolderWithItsVersion) {
  IpaRig rig;
  testsupport::TempDir tools;
  testsupport::ScopedEnv path("PATH", FakePlutil(tools) + ":" + base::Getenv("PATH"));
  MakeIPA(rig.project.Join("build/quenlor-publish/export/Quill.ipa"), "2.0.1");
  auto st = rig.Publish();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto installs = rig.service.Installs();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].version, "2.0.1");
  EXPECT_EQ(static_cast<uint64_t>(installs[0].size),
            SizeOf(rig.project.Join("build/quenlor-publish/export/Quill.ipa")));
  EXPECT_FALSE(rig.job->InstallURL.empty());
}

TEST(IPhonesTest, InstallLinkFailuresAreSentencesForTheJob) {
  struct Case {
    const char* name;
    bool signedIn = true;
    bool ipa = true;
    std::function<void(Service&)> setup = nullptr;
    std::string error;
    bool prefix = false;  ///< error is the start of the text
  } cases[] = {
      {"no app file", true, false, nullptr, "Signing made no app file."},
      {"not signed in", false, true, nullptr,
       "This computer isn’t signed in to Quenlor, so it can’t make an install link."},
      {"a 500 without JSON gives the status line", true, true,
       [](Service& sv) { sv.server().Script("POST", "/v1/installs", {Reply(500, "<html>oops</html>")}); },
       "Couldn’t make an install link: 500 Internal Server Error"},
      {"the service's own error", true, true,
       [](Service& sv) {
         sv.server().Script("POST", "/v1/installs", {Reply::JSON(402, R"({"error": "No install links left."})")});
       },
       "Couldn’t make an install link: No install links left."},
      {"the upload fails", true, true,
       [](Service& sv) { sv.server().Script("PUT", "/install-uploads/*", {Reply(507, "full")}); },
       "Couldn’t upload the app for its install link: ", true},
      {"ready without a link", true, true, [](Service& sv) { sv.SetInstallReady("", "", ""); },
       "Couldn’t make an install link. Try again."},
      {"ready refused", true, true,
       [](Service& sv) { sv.server().Script("POST", "/v1/installs/*", {Reply::JSON(500, R"({"error": "x"})")}); },
       "Couldn’t make an install link. Try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpaRig rig(c.signedIn);
    if (c.ipa) MakeIPA(rig.Export("Quill.ipa"), "1.0");
    rig.project.Write("ios/build/quenlor-publish/export/Quill.ipa.txt", "not an app");
    if (c.setup) c.setup(rig.service);
    auto st = rig.Publish();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(isPrepError(st.error()));
    if (c.prefix) {
      EXPECT_TRUE(base::HasPrefix(st.error().message(), c.error)) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(rig.job->InstallURL, "");
    EXPECT_EQ(rig.job->InstallPage, "");
  }
}

}  // namespace
}  // namespace quenlor::publish
