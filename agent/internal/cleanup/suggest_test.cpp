// Suggestions and the leftover sweep on fixture trees: virtual devices, SDK
// parts, Android Studio leftovers, unfinished model downloads, simulators
// through a fake xcrun on PATH, and Apply refusing what is not offered now.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/cleanup/cleanup_test_support.h"
#include "agent/internal/cleanup/internal.h"
#include "testsupport/standin.h"

namespace quenlor::cleanup {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1024ull * 1024;

using testing::Age;
using testing::AgeTree;

class SuggestTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    env_.Running = [this] { return running_; };
  }
  /// A sparse file of the size: sizes count reported bytes, not blocks.
  std::string File(const std::string& rel, uint64_t bytes) {
    const std::string p = home_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "x";
    fs::resize_file(p, bytes);
    return p;
  }
  std::vector<std::string> IDs(const std::vector<Suggestion>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.ID + (x.InUse.empty() ? "" : " [" + x.InUse + "]"));
    return out;
  }

  std::set<std::string> running_;
};

TEST_F(SuggestTest, VirtualDevicesSdkPartsAndStudioLeftovers) {
  const std::string tc = home_ + "/.config/quenlor/toolchain";
  const std::string avd = home_ + "/.android/avd";
  // Our own device, idle for ten days: offered as a wipe of its data only.
  File(".android/avd/quenlor-pixel.avd/userdata-qemu.img", 400 * kMiB);
  File(".android/avd/quenlor-pixel.avd/config.ini", 10);
  std::ofstream(avd + "/quenlor-pixel.avd/config.ini") << "image.sysdir.1=system-images/android-34/google_apis/x86_64/\n";
  // Another device whose system image nobody else uses: offered for deletion with it.
  File(".android/avd/Old_Phone.avd/userdata-qemu.img", 200 * kMiB);
  std::ofstream(avd + "/Old_Phone.avd/config.ini") << "image.sysdir.1=system-images/android-29/default/x86/\n";
  File(".android/avd/Old_Phone.ini", 10);
  // A device used six days ago stays.
  File(".android/avd/Recent.avd/userdata-qemu.img", 900 * kMiB);
  std::ofstream(avd + "/Recent.avd/config.ini") << "\n";
  const std::string sdk = home_ + "/Android/Sdk";
  File("Android/Sdk/system-images/android-34/google_apis/x86_64/system.img", 150 * kMiB);
  File("Android/Sdk/system-images/android-29/default/x86/system.img", 200 * kMiB);
  File("Android/Sdk/system-images/android-30/default/x86/system.img", 120 * kMiB);
  File("Android/Sdk/ndk/25.1/big", 110 * kMiB);
  File("Android/Sdk/ndk/26.3/big", 110 * kMiB);
  File("Android/Sdk/ndk/27.0/big", 110 * kMiB);
  File("Android/Sdk/build-tools/33.0.0/x", 200 * kMiB);
  File("Android/Sdk/build-tools/34.0.0/x", 200 * kMiB);
  File(".config/Google/AndroidStudio2023.1/caches/c", 150 * kMiB);
  File(".cache/Google/AndroidStudio2023.1/log", 10 * kMiB);
  File(".config/Google/AndroidStudio2024.2/caches/c", 150 * kMiB);
  File(".config/Google/AndroidStudioPreview2024.3/c", 150 * kMiB);
  for (const char* p : {".android", "Android", ".config/Google", ".cache/Google"})
    AgeTree(home_ + "/" + p, std::chrono::hours(24 * 10));
  AgeTree(avd + "/Recent.avd", std::chrono::hours(24 * 6));

  std::vector<Suggestion> avds = AvdSuggestions(env_);
  ASSERT_EQ(avds.size(), 2u) << ::testing::PrintToString(IDs(avds));
  std::map<std::string, Suggestion> byID;
  for (const auto& s : avds) byID[s.ID] = s;
  ASSERT_TRUE(byID.count("avd:" + avd + "/quenlor-pixel.avd"));
  EXPECT_EQ(byID["avd:" + avd + "/quenlor-pixel.avd"].Bytes, 400 * kMiB);
  ASSERT_TRUE(byID.count("avddel:" + avd + "/Old_Phone.avd"));
  const Suggestion& del = byID["avddel:" + avd + "/Old_Phone.avd"];
  EXPECT_EQ(del.Label, "Old Phone");
  EXPECT_EQ(del.Bytes, 400 * kMiB + fs::file_size(avd + "/Old_Phone.avd/config.ini"));
  EXPECT_NE(del.Detail.find("system image only it uses"), std::string::npos);

  // The devices' own images are used; one of the two older NDKs and no build tools.
  std::vector<std::string> sdkIDs = IDs(SdkSuggestions(env_));
  EXPECT_EQ(sdkIDs, (std::vector<std::string>{"sdk:" + sdk + "/system-images/android-30/default/x86",
                                               "sdk:" + sdk + "/ndk/25.1"}));
  std::vector<Suggestion> studio = StudioSuggestions(env_);
  ASSERT_EQ(IDs(studio), std::vector<std::string>{"studio:AndroidStudio2023.1"});
  EXPECT_EQ(studio[0].Label, "Android Studio 2023.1 leftovers");
  EXPECT_EQ(studio[0].Bytes, 160 * kMiB);

  // A running emulator marks the devices and SDK parts, and Apply refuses them.
  running_ = {"qemu-system-x86"};
  auto refused = Apply(ctx_, env_, "avddel:" + avd + "/Old_Phone.avd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not deleted: An emulator is running");
  running_.clear();

  auto freed = Apply(ctx_, env_, "avddel:" + avd + "/Old_Phone.avd");
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(*freed, del.Bytes);
  EXPECT_FALSE(fs::exists(avd + "/Old_Phone.avd"));
  EXPECT_FALSE(fs::exists(avd + "/Old_Phone.ini"));
  EXPECT_FALSE(fs::exists(sdk + "/system-images/android-29/default/x86"));
  ASSERT_TRUE(Apply(ctx_, env_, "avd:" + avd + "/quenlor-pixel.avd"));
  EXPECT_FALSE(fs::exists(avd + "/quenlor-pixel.avd/userdata-qemu.img"));
  EXPECT_TRUE(fs::exists(avd + "/quenlor-pixel.avd/config.ini"));
  ASSERT_TRUE(Apply(ctx_, env_, "studio:AndroidStudio2023.1"));
  EXPECT_FALSE(fs::exists(home_ + "/.config/Google/AndroidStudio2023.1"));
  EXPECT_FALSE(fs::exists(home_ + "/.cache/Google/AndroidStudio2023.1"));
  EXPECT_TRUE(fs::exists(home_ + "/.config/Google/AndroidStudio2024.2"));

  // What is no longer offered is never deleted, whatever the id says.
  struct Case {
    std::string id, want;
  } cases[] = {
      {"sdk:" + sdk + "/ndk/27.0", "no longer suggested (used since, or already gone)"},
      {"sdk:" + home_, "no longer suggested (used since, or already gone)"},
      {"studio:AndroidStudio2023.1", "no longer suggested (used since, or already gone)"},
      {"rm:/", "unknown suggestion"},
  };
  for (const Case& c : cases) {
    auto r = Apply(ctx_, env_, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.want) << c.id;
  }
  EXPECT_TRUE(fs::exists(sdk + "/ndk/27.0/big"));
}

TEST_F(SuggestTest, SimulatorsAndRuntimesThroughAFakeSimctl) {
  env_.OS = "darwin";
  const std::string bin = home_ + "/bin";
  fs::create_directories(bin);
  const std::string log = home_ + "/xcrun.log";
  const std::string old = "2020-01-02T03:04:05Z";
  std::ofstream(bin + "/xcrun") << "#!/bin/sh\necho \"$*\" >> '" << log << "'\ncase \"$*\" in\n"
      << "'simctl list devices -j') cat <<'J'\n"
      << R"({"devices":{"com.apple.CoreSimulator.SimRuntime.iOS-17-2":[)"
      << R"({"udid":"AAA","name":"iPhone 15","state":"Shutdown","isAvailable":true,"lastBootedAt":")" << old
      << R"(","dataPathSize":400000000},)"
      << R"({"udid":"BBB","name":"iPad","state":"Booted","isAvailable":true,"lastBootedAt":")" << old
      << R"(","dataPathSize":500000000},)"
      << R"({"udid":"C.C","name":"Odd","state":"Shutdown","isAvailable":true,"lastBootedAt":")" << old
      << R"(","dataPathSize":900000000},)"
      << R"({"udid":"DDD","name":"Small","state":"Shutdown","isAvailable":true,"lastBootedAt":")" << old
      << R"(","dataPathSize":1000}]}})" << "\nJ\n;;\n"
      << "'simctl runtime list -j') cat <<'J'\n"
      << R"({"a":{"identifier":"R1","version":"16.4","state":"Ready","deletable":true,"sizeBytes":8000000000,)"
      << R"("platformIdentifier":"com.apple.platform.iphonesimulator","runtimeIdentifier":"com.apple.CoreSimulator.SimRuntime.iOS-16-4"},)"
      << R"("b":{"identifier":"R2","version":"17.2","state":"Ready","deletable":true,"sizeBytes":9000000000,)"
      << R"("platformIdentifier":"com.apple.platform.iphonesimulator","runtimeIdentifier":"com.apple.CoreSimulator.SimRuntime.iOS-17-2"},)"
      << R"("c":{"identifier":"R3","version":"18.0","state":"Unusable","deletable":true,"sizeBytes":10,)"
      << R"("platformIdentifier":"com.apple.platform.iphonesimulator","runtimeIdentifier":""}})" << "\nJ\n;;\n"
      << "'simctl list devices booted -j') echo '{\"devices\":{\"com.apple.CoreSimulator.SimRuntime.iOS-16-4\":[{}]}}';;\n"
      << "'simctl erase AAA') ;;\n*) exit 3;;\nesac\n";
  fs::permissions(bin + "/xcrun", fs::perms::owner_all);
  Env real = New("", "");
  env_.Output = real.Output;
  env_.Run = real.Run;
  env_.LookPath = [bin](const std::string& n) -> base::Result<std::string> {
    if (fs::exists(bin + "/" + n)) return bin + "/" + n;
    return base::Fail("not found");
  };

  std::vector<Suggestion> sims = SimulatorSuggestions(ctx_, env_);
  EXPECT_EQ(IDs(sims), (std::vector<std::string>{"sim:BBB [It's running]", "sim:AAA"}));
  ASSERT_EQ(sims.size(), 2u);
  EXPECT_EQ(sims[1].Label, "iPhone 15 \u00b7 iOS 17.2");
  std::vector<Suggestion> rts = RuntimeSuggestions(ctx_, env_);
  EXPECT_EQ(IDs(rts), (std::vector<std::string>{"simrt:R1 [A simulator on it is running]", "simrt:R3"}));
  ASSERT_EQ(rts.size(), 2u);
  EXPECT_EQ(rts[0].Label, "iOS 16.4 simulators");
  EXPECT_EQ(rts[1].Label, "iOS 18.0 (broken copy)");

  auto freed = Apply(ctx_, env_, "sim:AAA");
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(*freed, 400000000u);
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("simctl erase AAA\n"), std::string::npos) << all;
  EXPECT_FALSE(Apply(ctx_, env_, "sim:C.C"));
}

TEST_F(SuggestTest, UnfinishedModelDownloadsAreOfferedOnceSettled) {
  const std::string store = home_ + "/.ollama/models";
  File(".ollama/models/blobs/sha256-abc-partial", 5000);
  File(".ollama/models/blobs/sha256-abc-partial-1", 700);
  File(".ollama/models/blobs/sha256-def", 9999);
  Age(store + "/blobs/sha256-abc-partial", std::chrono::hours(1));
  // The model server is not running here: no model suggestions, but the pieces are found.
  env_.OllamaURL = "http://127.0.0.1:1";
  std::vector<Suggestion> all = Suggest(ctx_, env_);
  ASSERT_EQ(IDs(all), std::vector<std::string>{"modelpart:" + store});
  EXPECT_EQ(all[0].Bytes, 5000u);  // the piece written just now is still being downloaded
  ASSERT_TRUE(Apply(ctx_, env_, "modelpart:" + store));
  EXPECT_FALSE(fs::exists(store + "/blobs/sha256-abc-partial"));
  EXPECT_TRUE(fs::exists(store + "/blobs/sha256-abc-partial-1"));
  EXPECT_TRUE(fs::exists(store + "/blobs/sha256-def"));
  auto gone = Apply(ctx_, env_, "model:sha256:xyz");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no longer suggested (used since, or already gone)");
}

TEST_F(SuggestTest, TheLeftoverSweep) {
  const std::string tc = home_ + "/.config/quenlor/toolchain";
  fs::create_directories(tc + "/ollama");
  File(".config/quenlor/toolchain/ollama.bak-1/bin", 100);
  File(".config/quenlor/toolchain/ollama.bak-2/bin", 100);
  Age(tc + "/ollama.bak-1", std::chrono::hours(49));
  Age(tc + "/ollama.bak-2", std::chrono::hours(47));
  const std::string t = home_ + "/vartmp";
  env_.TempDirs = {t};
  File("vartmp/quenlor-build1/out.o", 300);
  File("vartmp/quenlor-bg/x", 1);
  File("vartmp/quenlor-fresh/x", 1);
  File("vartmp/quenlor-repo/a/b/.git/HEAD", 1);
  for (const char* n : {"quenlor-build1", "quenlor-bg", "quenlor-repo"}) AgeTree(t + "/" + n, std::chrono::hours(30));
  AgeTree(t + "/quenlor-fresh", std::chrono::hours(30));
  Age(t + "/quenlor-fresh/x", std::chrono::hours(1));
  env_.OpenUnder = [](const std::vector<std::string>&) { return std::make_pair(std::set<std::string>{}, true); };
  const std::string bg = home_ + "/bg";
  vars_["QUENLOR_BG_DIR"] = bg;
  File("bg/job1.status", 10);
  File("bg/job1.log", 20);
  File("bg/job1.pgid", 30);
  File("bg/chat-1.json", 5);
  for (const char* n : {"job1.status", "job1.pgid", "chat-1.json"}) Age(bg + "/" + n, std::chrono::hours(24 * 31));
  const std::string g = home_ + "/.gradle";
  File(".gradle/wrapper/dists/gradle-8.2-bin/zip", 1000);
  File(".gradle/wrapper/dists/gradle-8.5-all/zip", 1000);
  File(".gradle/daemon/8.5/log", 10);
  File(".gradle/daemon/7.0/log", 40);
  File(".gradle/jdks/jdk-17.tar.gz", 500);
  File(".gradle/jdks/jdk-17.tar.gz.lock", 1);
  AgeTree(g, std::chrono::hours(24 * 40));
  Age(g + "/daemon/8.5/log", std::chrono::hours(24));
  const std::string root = home_ + "/Projects";
  fs::create_directories(root + "/.quenlor/worktrees/empty");
  File("Projects/.quenlor/worktrees/full/f", 1);

  std::vector<Swept> got = SweepLeftovers(ctx_, env_, root);
  std::vector<std::string> what;
  for (const Swept& s : got) what.push_back(s.What + "=" + std::to_string(s.Freed) + s.Err);
  EXPECT_EQ(what, (std::vector<std::string>{"Old Ollama backup ollama.bak-1=100",
                                            "Temporary build folder quenlor-build1=300",
                                            "Old Gradle 8.2 download=1000", "Old Gradle daemon logs=40",
                                            "Downloaded Java archive=500", "Old background job logs=40"}));
  EXPECT_TRUE(fs::exists(tc + "/ollama.bak-2"));
  EXPECT_TRUE(fs::exists(t + "/quenlor-bg"));
  EXPECT_TRUE(fs::exists(t + "/quenlor-fresh"));
  EXPECT_TRUE(fs::exists(t + "/quenlor-repo"));
  EXPECT_TRUE(fs::exists(bg + "/job1.log"));
  EXPECT_FALSE(fs::exists(bg + "/job1.status"));
  EXPECT_FALSE(fs::exists(bg + "/chat-1.json"));
  EXPECT_TRUE(fs::exists(g + "/wrapper/dists/gradle-8.5-all"));
  EXPECT_FALSE(fs::exists(g + "/jdks/jdk-17.tar.gz.lock"));
  EXPECT_FALSE(fs::exists(root + "/.quenlor/worktrees/empty"));
  EXPECT_TRUE(fs::exists(root + "/.quenlor/worktrees/full/f"));

  // A running Gradle build keeps every Gradle step away.
  File(".gradle/wrapper/dists/gradle-6.0-bin/zip", 1000);
  AgeTree(g + "/wrapper/dists/gradle-6.0-bin", std::chrono::hours(24 * 40));
  running_ = {"gradledaemon"};
  EXPECT_TRUE(SweepLeftovers(ctx_, env_, root).empty());
  EXPECT_TRUE(fs::exists(g + "/wrapper/dists/gradle-6.0-bin"));
}

TEST_F(SuggestTest, TheLeftoverSweepTakesOnlyTheAgentsOwnTemporaryFolders) {
  // The temporary folders are shared by every user: an agent run as root
  // (a managed or headless install) finds other users' agents' folders there.
  const std::string t = home_ + "/vartmp";
  env_.TempDirs = {t};
  File("vartmp/quenlor-mine/out.o", 300);
  File("vartmp/quenlor-theirs/out.o", 200);
  const uid_t other = ::geteuid() + 4242;
  if (::lchown((t + "/quenlor-theirs").c_str(), other, other) != 0)
    GTEST_SKIP() << "giving a folder to another user needs root: " << std::strerror(errno);
  for (const char* n : {"quenlor-mine", "quenlor-theirs"}) AgeTree(t + "/" + n, std::chrono::hours(30));
  env_.OpenUnder = [](const std::vector<std::string>&) { return std::make_pair(std::set<std::string>{}, true); };
  vars_["QUENLOR_BG_DIR"] = home_ + "/bg";

  std::vector<std::string> what;
  for (const Swept& s : SweepLeftovers(ctx_, env_, "")) what.push_back(s.What + "=" + std::to_string(s.Freed) + s.Err);
  EXPECT_EQ(what, std::vector<std::string>{"Temporary build folder quenlor-mine=300"});
  EXPECT_FALSE(fs::exists(t + "/quenlor-mine"));
  EXPECT_TRUE(fs::exists(t + "/quenlor-theirs/out.o"));
}

TEST_F(SuggestTest, ModelsOfTheLocalServerGroupedByTheirWeights) {
  testsupport::StandIn ollama(testsupport::StandIn::Options{});
  env_.OllamaURL = ollama.URL();
  const std::string m = home_ + "/.ollama/models/manifests/registry.ollama.ai/library";
  auto manifest = [&](const std::string& name, const std::string& own) {
    fs::create_directories(m + "/" + name);
    std::ofstream(m + "/" + name + "/latest")
        << R"({"config":{"digest":"sha256:C)" << own << R"(","size":10},"layers":[)"
        << R"({"mediaType":"application/vnd.ollama.image.model","digest":"sha256:W","size":419430400},)"
        << R"({"mediaType":"application/vnd.ollama.image.template","digest":"sha256:T)" << own
        << R"(","size":100}]})";
  };
  manifest("llama3", "1");
  manifest("llama3-tuned", "2");
  const std::string old = "2020-01-01T00:00:00Z";
  ollama.Route("GET", "/api/tags", [&](const auto&) {
    return testsupport::StandIn::Reply::JSON(
        200, R"({"models":[{"name":"llama3:latest","size":1,"modified_at":")" + old +
                 R"("},{"name":"llama3-tuned:latest","size":1,"modified_at":")" + old +
                 R"("},{"name":"phi:latest","size":524288000,"modified_at":")" + old +
                 R"("},{"name":"mistral:latest","size":367001600,"modified_at":")" + old + R"("}]})");
  });
  ollama.Route("GET", "/api/ps", [](const auto&) {
    return testsupport::StandIn::Reply::JSON(200, R"({"models":[{"name":"mistral:latest"}]})");
  });
  ollama.Route("DELETE", "/api/delete", [](const auto&) { return testsupport::StandIn::Reply(200); });
  // The caller saw phi loaded two days ago.
  env_.ModelUsed = [](const std::string& name) -> int64_t {
    return name == "phi:latest" ? UnixMs(Clock::now() - std::chrono::hours(48)) : 0;
  };

  std::vector<Suggestion> got = ModelSuggestions(ctx_, env_);
  ASSERT_EQ(IDs(got), (std::vector<std::string>{"model:sha256:W", "model:name:mistral:latest [It's loaded right now]"}));
  EXPECT_EQ(got[0].Label, "llama3-tuned:latest (+1 more)");
  EXPECT_EQ(got[0].Detail, "Also deletes llama3:latest, made from it. Download it again to use it.");
  EXPECT_EQ(got[0].Bytes, 419430400u + 220u);
  EXPECT_EQ(LoadedModels(ctx_, env_), std::vector<std::string>{"mistral:latest"});

  auto refused = Apply(ctx_, env_, "model:name:mistral:latest");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not deleted: It's loaded right now");
  auto freed = Apply(ctx_, env_, "model:sha256:W");
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(*freed, got[0].Bytes);
  std::vector<std::string> deleted;
  for (const auto& r : ollama.RequestsTo("DELETE", "/api/delete")) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    deleted.push_back(r.body);
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{R"({"model":"llama3:latest"})", R"({"model":"llama3-tuned:latest"})"}));
}

TEST(VersionText, OrderAndRuntimeNames) {
  EXPECT_TRUE(VersionLess("25.1", "26.3"));
  EXPECT_TRUE(VersionLess("9.0", "10.0"));
  EXPECT_TRUE(VersionLess("1.2", "1.2.1"));
  EXPECT_FALSE(VersionLess("1.2.1", "1.2"));
  EXPECT_EQ(RuntimeName("com.apple.CoreSimulator.SimRuntime.iOS-17-2"), "iOS 17.2");
  EXPECT_EQ(RuntimeName("plain"), "plain");
}

}  // namespace
}  // namespace quenlor::cleanup
