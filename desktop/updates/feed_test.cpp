#include "desktop/updates/feed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "pkg/base/file.h"
#include "pkg/base/stop.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"
#include "testsupport/update_feed.h"

namespace quenlor::desktop::updates {
namespace {

using testsupport::TarEntry;
using testsupport::TempDir;
using testsupport::TestSigner;
using testsupport::UpdateFeed;

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The names in a folder, sorted (hidden ones included).
std::vector<std::string> Names(const std::string& dir) {
  auto names = base::ReadNames(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return *names;
}

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.endpoints = {feed_.Endpoint()};
    cfg_.pubkey = signer_.PublicKey();
    cfg_.bundle_type = "deb";
    cfg_.ca_file = feed_.CAFile();
  }

  // A package holding a new program and a data folder.
  std::string MakePackage(const std::string& name = "quenlor-0.2.49.tar.gz") {
    TempDir src;
    src.Write("quenlor", "#!/bin/sh\necho new\n");
    ::chmod(src.Join("quenlor").c_str(), 0755);
    src.Write("share/notes.txt", "new notes");
    ::symlink("quenlor", src.Join("quenlor-link").c_str());
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(testsupport::PackTarGz(src.path(), path));
    return path;
  }

  // A manifest for version that offers the package at /pkg/<file>.
  FoundUpdate Offer(const std::string& version, const std::string& package) {
    const std::string path = "/pkg/" + package.substr(package.rfind('/') + 1);
    feed_.ServeFile(path, package);
    FoundUpdate u;
    u.version = version;
    u.url = feed_.URL(path);
    u.signature = signer_.Sign(package);
    feed_.SetManifest(UpdateFeed::Manifest(version, u.url, u.signature));
    return u;
  }

  UpdateFeed feed_;
  TestSigner signer_;
  TempDir dir_;
  FeedConfig cfg_;
};

TEST_F(FeedTest, FindsANewerRelease) {
  const std::string package = MakePackage();
  const FoundUpdate offered = Offer("0.2.49", package);
  auto found = CheckFeed(cfg_, "0.2.48");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.2.49");
  EXPECT_EQ((*found)->notes, "Release 0.2.49");
  EXPECT_EQ((*found)->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ((*found)->url, offered.url);
  EXPECT_EQ((*found)->signature, offered.signature);
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 1u);
  EXPECT_EQ(feed_.Requests("/pkg/quenlor-0.2.49.tar.gz"), 0u) << "a check downloads nothing";
}

TEST_F(FeedTest, VersionsAreComparedAsSemanticVersions) {
  struct Case {
    std::string offered, running;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"0.2.49", "0.2.48", "0.2.49"},          {"v0.2.49", "0.2.48", "0.2.49"},
      {"0.2.48", "0.2.48", std::nullopt},      {"0.2.47", "0.2.48", std::nullopt},
      {"0.10.0", "0.9.9", "0.10.0"},           {"0.2.49-beta.1", "0.2.48", "0.2.49-beta.1"},
      {"0.2.48-rc.1", "0.2.48", std::nullopt}, {"0.2.48", "0.2.48-rc.1", "0.2.48"},
  };
  for (const auto& c : cases) {
    feed_.SetManifest(UpdateFeed::Manifest(c.offered, "https://example.invalid/p.tar.gz", "sig"));
    auto found = CheckFeed(cfg_, c.running);
    ASSERT_TRUE(found) << c.offered << ": " << found.error().message();
    ASSERT_EQ(found->has_value(), c.found.has_value()) << c.offered << " over " << c.running;
    if (c.found) {
      EXPECT_EQ((*found)->version, *c.found);
    }
  }
}

TEST_F(FeedTest, PlatformKeysWithTheBundleTypeComeFirst) {
  struct Case {
    const char* what;
    std::string bundle;
    nlohmann::json platforms;
    std::string want;  // the url found, or the error
  };
  const nlohmann::json deb = {{"url", "https://h/deb"}, {"signature", "s1"}};
  const nlohmann::json plain = {{"url", "https://h/plain"}, {"signature", "s2"}};
  const std::string missing = "the platform linux-x86_64 was not found on the response `platforms` object";
  const Case cases[] = {
      {"both, deb build", "deb", {{"linux-x86_64", plain}, {"linux-x86_64-deb", deb}}, "https://h/deb"},
      {"both, rpm build", "rpm", {{"linux-x86_64", plain}, {"linux-x86_64-deb", deb}}, "https://h/plain"},
      {"plain only, unknown bundle", "unknown", {{"linux-x86_64", plain}}, "https://h/plain"},
      {"no bundle type", "", {{"linux-x86_64-deb", deb}, {"linux-x86_64", plain}}, "https://h/plain"},
      {"another bundle only", "appimage", {{"linux-x86_64-deb", deb}}, missing},
      {"another system only", "deb", {{"windows-x86_64", plain}, {"darwin-aarch64", plain}}, missing},
  };
  for (const auto& c : cases) {
    cfg_.bundle_type = c.bundle;
    feed_.SetManifest(nlohmann::json{{"version", "1.0.0"}, {"platforms", c.platforms}}.dump());
    auto found = CheckFeed(cfg_, "0.2.48");
    if (c.want.starts_with("https://")) {
      ASSERT_TRUE(found && found->has_value()) << c.what << ": " << (found ? "none" : found.error().message());
      EXPECT_EQ((*found)->url, c.want) << c.what;
    } else {
      ASSERT_FALSE(found) << c.what;
      EXPECT_EQ(found.error().message(), c.want) << c.what;
    }
  }
  // A manifest with its own url and signature, no platforms.
  feed_.SetManifest(R"({"version":"1.0.0","url":"https://h/own","signature":"s3"})");
  auto found = CheckFeed(cfg_, "0.2.48");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->url, "https://h/own");
  EXPECT_EQ((*found)->signature, "s3");
  EXPECT_FALSE((*found)->notes);
}

TEST_F(FeedTest, UnusableAnswersAndHttpPackages) {
  feed_.SetManifestStatus(204);
  auto none = CheckFeed(cfg_, "0.2.48");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  const std::string no_release = "Could not fetch a valid release JSON from the remote";
  for (int status : {404, 500}) {
    feed_.SetManifestStatus(status);
    auto r = CheckFeed(cfg_, "0.2.48");
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message(), no_release);
  }
  for (const char* body : {"not json {", "[]", R"({"notes":"x"})", R"({"version":"later"})",
                           R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/x"}}})"}) {
    feed_.SetManifest(body);
    auto r = CheckFeed(cfg_, "0.2.48");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), no_release) << body;
  }

  feed_.SetManifest(UpdateFeed::Manifest("0.2.49", "http://127.0.0.1/p.tar.gz", "sig"));
  auto r = CheckFeed(cfg_, "0.2.48");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the update download URL http://127.0.0.1/p.tar.gz does not use the `https` protocol");
}

TEST_F(FeedTest, EndpointsAreAskedInTurn) {
  testsupport::ClosedPort closed;
  feed_.SetManifest(UpdateFeed::Manifest("0.2.49", "https://h/p", "sig"));
  cfg_.endpoints = {closed.URL() + "/desktop/latest.json", feed_.Endpoint()};
  auto found = CheckFeed(cfg_, "0.2.48");
  ASSERT_TRUE(found && found->has_value()) << (found ? "none" : found.error().message());
  EXPECT_EQ((*found)->version, "0.2.49");

  cfg_.endpoints = {closed.URL() + "/desktop/latest.json"};
  auto r = CheckFeed(cfg_, "0.2.48");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(FeedTest, EndpointPlaceholdersAreFilledIn) {
  cfg_.endpoints = {feed_.URL("/desktop/{{current_version}}/%7B%7Btarget%7D%7D-{{arch}}/{{bundle_type}}.json")};
  auto r = CheckFeed(cfg_, "0.2.48");
  ASSERT_FALSE(r);
  const auto requests = feed_.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/desktop/0.2.48/linux-x86_64/deb.json");
}

TEST_F(FeedTest, DownloadsAndVerifiesToAPrivateFile) {
  const std::string package = MakePackage();
  for (bool legacy : {false, true}) {
    FoundUpdate u = Offer("0.2.49", package);
    u.signature = signer_.Sign(package, legacy);
    const std::string path = dir_.Join("download");
    auto st = DownloadPackage(cfg_, u, path, nullptr);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*base::ReadFile(path), *base::ReadFile(package));
    EXPECT_EQ(ModeOf(path), 0600);
  }
}

TEST_F(FeedTest, FailedDownloadsLeaveNoFile) {
  const std::string package = MakePackage();
  const std::string path = dir_.Join("download");
  TestSigner other;
  struct Case {
    const char* what;
    std::function<void(FoundUpdate&)> change;
    std::string want;
    size_t requests;  // to the package's path
  };
  const Case cases[] = {
      {"404", [&](FoundUpdate&) { feed_.ServeStatus("/pkg/quenlor-0.2.49.tar.gz", 404); },
       "Download request failed with status: 404", 1},
      {"500", [&](FoundUpdate&) { feed_.ServeStatus("/pkg/quenlor-0.2.49.tar.gz", 500); },
       "Download request failed with status: 500", 1},
      {"another key", [&](FoundUpdate& u) { u.signature = other.Sign(package); }, "The signature verification failed",
       1},
      {"another file's signature",
       [&](FoundUpdate& u) { u.signature = signer_.Sign(dir_.Write("other", "other bytes")); },
       "The signature verification failed", 1},
      {"unreadable signature", [&](FoundUpdate& u) { u.signature = "bm90IGEgc2lnbmF0dXJl"; },
       "the signature is neither a minisign signature nor its base64 text", 0},
      {"http address", [&](FoundUpdate& u) { u.url = "http" + u.url.substr(5); },
       "the update download URL http" + feed_.URL("/pkg/quenlor-0.2.49.tar.gz").substr(5) +
           " does not use the `https` protocol",
       0},
  };
  for (const auto& c : cases) {
    FoundUpdate u = Offer("0.2.49", package);
    const size_t before = feed_.Requests("/pkg/quenlor-0.2.49.tar.gz");
    dir_.Write("download", "left from before");
    c.change(u);
    auto st = DownloadPackage(cfg_, u, path, nullptr);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.want) << c.what;
    EXPECT_FALSE(base::ExistsNoFollow(path)) << c.what;
    EXPECT_EQ(feed_.Requests("/pkg/quenlor-0.2.49.tar.gz") - before, c.requests) << c.what;
  }
}

TEST_F(FeedTest, StopEndsAHeldDownload) {
  const std::string package = MakePackage();
  const FoundUpdate u = Offer("0.2.49", package);
  feed_.Hold("/pkg/quenlor-0.2.49.tar.gz");
  base::Stop stop;
  const std::string path = dir_.Join("download");
  auto done = std::async(std::launch::async, [&] { return DownloadPackage(cfg_, u, path, &stop); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return feed_.Held("/pkg/quenlor-0.2.49.tar.gz") == 1; }));
  stop.Raise();
  auto st = done.get();
  EXPECT_FALSE(st);
  EXPECT_FALSE(base::ExistsNoFollow(path));
  feed_.Release("/pkg/quenlor-0.2.49.tar.gz");
}

TEST_F(FeedTest, RedirectsAreFollowedOnlyToHttps) {
  // A plain server that would answer anything.
  testsupport::StandIn plain;
  plain.Route("*", "/*", [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply(200, "{}"); });
  const std::string package = MakePackage();
  const std::string path = dir_.Join("download");

  // Among https addresses the download follows.
  FoundUpdate u = Offer("0.2.49", package);
  feed_.ServeRedirect("/pkg/moved.tar.gz", feed_.URL("/pkg/quenlor-0.2.49.tar.gz"), 302);
  u.url = feed_.URL("/pkg/moved.tar.gz");
  ASSERT_TRUE(DownloadPackage(cfg_, u, path, nullptr));
  EXPECT_EQ(*base::ReadFile(path), *base::ReadFile(package));

  // A hop to http ends it before that address is asked.
  for (int status : {301, 302, 307, 308}) {
    feed_.ServeRedirect("/pkg/moved.tar.gz", plain.URL() + "/p.tar.gz", status);
    auto st = DownloadPackage(cfg_, u, path, nullptr);
    ASSERT_FALSE(st) << status;
    EXPECT_EQ(st.error().message(),
              "the update download URL " + plain.URL() + "/p.tar.gz does not use the `https` protocol");
    EXPECT_FALSE(base::ExistsNoFollow(path));
  }
  // A loop ends after five hops.
  feed_.ServeRedirect("/pkg/loop.tar.gz", feed_.URL("/pkg/loop.tar.gz"));
  u.url = feed_.URL("/pkg/loop.tar.gz");
  auto st = DownloadPackage(cfg_, u, path, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the update server redirected more than 5 times");
  EXPECT_EQ(feed_.Requests("/pkg/loop.tar.gz"), 6u);

  // The manifest: an endpoint sent to http gives nothing, the next one speaks.
  feed_.ServeRedirect(UpdateFeed::kManifestPath, plain.URL() + "/latest.json");
  auto r = CheckFeed(cfg_, "0.2.48");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Could not fetch a valid release JSON from the remote");
  EXPECT_TRUE(plain.Requests().empty()) << "no request went out over http";

  feed_.ServeFile("/elsewhere.json", dir_.Write("elsewhere.json", UpdateFeed::Manifest("0.2.50", u.url, "sig")));
  feed_.ServeRedirect(UpdateFeed::kManifestPath, feed_.URL("/elsewhere.json"));
  cfg_.endpoints = {feed_.URL("/moved-to-http.json"), feed_.Endpoint()};
  feed_.ServeRedirect("/moved-to-http.json", plain.URL() + "/latest.json");
  auto found = CheckFeed(cfg_, "0.2.48");
  ASSERT_TRUE(found && found->has_value()) << (found ? "none" : found.error().message());
  EXPECT_EQ((*found)->version, "0.2.50");
  EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(FeedTest, AddressesInErrorsAreFiltered) {
  feed_.SetManifest(nlohmann::json{
      {"version", "0.2.49"},
      {"url", "http://h/p\n\"level\":\"error\"\r$x`y`\\" + std::string(300, 'a')},
      {"signature",
       "s"}}.dump());
  auto r = CheckFeed(cfg_, "0.2.48");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the update download URL http://h/plevel:errorxy" + std::string(200 - 23, 'a') +
                                     " does not use the `https` protocol");

  FoundUpdate u;
  u.url = "http://h/p\nnext line";
  u.signature = signer_.Sign(MakePackage());
  auto st = DownloadPackage(cfg_, u, dir_.Join("download"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the update download URL http://h/pnext line does not use the `https` protocol");
}

TEST_F(FeedTest, StopEndsAHeldCheck) {
  feed_.SetManifest(UpdateFeed::Manifest("0.2.49", "https://h/p", "sig"));
  feed_.Hold(UpdateFeed::kManifestPath);
  // A second endpoint would answer: the stop ends the check, not the turn.
  cfg_.endpoints = {feed_.Endpoint(), feed_.URL("/second.json")};
  base::Stop stop;
  auto done = std::async(std::launch::async, [&] { return CheckFeed(cfg_, "0.2.48", &stop); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return feed_.Held(UpdateFeed::kManifestPath) == 1; }));
  stop.Raise();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(httpc::kCanceled)) << r.error().message();
  EXPECT_EQ(feed_.Requests("/second.json"), 0u);
  feed_.Release(UpdateFeed::kManifestPath);
}

class InstallTest : public FeedTest {
 protected:
  void SetUp() override {
    FeedTest::SetUp();
    install_ = parent_.Join("Quenlor");
    parent_.Write("Quenlor/quenlor", "old program");
    parent_.Write("Quenlor/old-only.txt", "old");
    parent_.Write("Quenlor/share/notes.txt", "old notes");
    ::chmod(install_.c_str(), 0750);
  }
  // The install folder is as it was before.
  void ExpectOld(const char* what) {
    EXPECT_EQ(base::ReadFile(install_ + "/quenlor").value_or(""), "old program") << what;
    EXPECT_EQ(base::ReadFile(install_ + "/old-only.txt").value_or(""), "old") << what;
    EXPECT_EQ(base::ReadFile(install_ + "/share/notes.txt").value_or(""), "old notes") << what;
    EXPECT_EQ(Names(parent_.path()), std::vector<std::string>{"Quenlor"}) << what << ": nothing left beside it";
  }
  TempDir parent_;
  std::string install_;
};

TEST_F(InstallTest, ReplacesTheFoldersContents) {
  const std::string package = MakePackage();
  FoundUpdate u = Offer("0.2.49", package);
  auto st = InstallPackage(cfg_, u, package, install_ + "/");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*base::ReadFile(install_ + "/quenlor"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ModeOf(install_ + "/quenlor") & 0111, 0111);
  EXPECT_EQ(*base::ReadFile(install_ + "/share/notes.txt"), "new notes");
  auto link = base::FollowLinks(install_ + "/quenlor-link");
  EXPECT_TRUE(link);
  EXPECT_EQ(ModeOf(install_), 0750) << "the folder keeps its mode";
  EXPECT_EQ(Names(parent_.path()), std::vector<std::string>{"Quenlor"}) << "no staging or old folder left";
}

TEST_F(InstallTest, KeepsWhatThePackageDoesNotHave) {
  // The user's own files beside the program: a file, a folder and a link.
  parent_.Write("Quenlor/notes.txt", "the user's notes");
  parent_.Write("Quenlor/.settings/own.conf", "mine");
  ASSERT_EQ(::symlink("notes.txt", (install_ + "/notes-link").c_str()), 0);
  const std::string package = MakePackage();
  FoundUpdate u = Offer("0.2.49", package);
  auto st = InstallPackage(cfg_, u, package, install_);
  ASSERT_TRUE(st) << st.error().message();
  // The package's entries are replaced as wholes ...
  EXPECT_EQ(*base::ReadFile(install_ + "/quenlor"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(*base::ReadFile(install_ + "/share/notes.txt"), "new notes");
  // ... and the rest stays.
  EXPECT_EQ(base::ReadFile(install_ + "/notes.txt").value_or(""), "the user's notes");
  EXPECT_EQ(base::ReadFile(install_ + "/.settings/own.conf").value_or(""), "mine");
  EXPECT_EQ(base::ReadFile(install_ + "/old-only.txt").value_or(""), "old");
  EXPECT_EQ(base::ReadFile(install_ + "/notes-link").value_or(""), "the user's notes");
  EXPECT_EQ(Names(install_), (std::vector<std::string>{".settings", "notes-link", "notes.txt", "old-only.txt",
                                                       "quenlor", "quenlor-link", "share"}));
  EXPECT_EQ(Names(parent_.path()), std::vector<std::string>{"Quenlor"});
}

TEST_F(InstallTest, RefusedPackagesLeaveTheFolderWhole) {
  const std::string escape = dir_.Join("escape.tar.gz");
  ASSERT_TRUE(testsupport::WriteTarGz(
      escape, {{"quenlor", "new"}, {"../escaped.txt", "out"}, {"share/notes.txt", "new notes"}}));
  const std::string absolute = dir_.Join("absolute.tar.gz");
  const std::string outside = dir_.Join("absolute-target.txt");
  ASSERT_TRUE(testsupport::WriteTarGz(absolute, {{"quenlor", "new"}, {outside, "out"}}));
  const std::string through_link = dir_.Join("link.tar.gz");
  ASSERT_TRUE(testsupport::WriteTarGz(
      through_link, {{"dir", dir_.path(), TarEntry::Type::kSymlink}, {"dir/through-link.txt", "out"}}));
  const std::string empty = dir_.Join("empty.tar.gz");
  ASSERT_TRUE(testsupport::WriteTarGz(empty, {}));
  const std::string garbage = dir_.Write("garbage.tar.gz", "this is no archive");
  // Hard links to files outside: up through "..", and by an absolute name.
  const std::string secret = dir_.Write("secret.txt", "secret");
  const std::string hard_up = dir_.Join("hard-up.tar.gz");
  ASSERT_TRUE(testsupport::WriteTarGz(
      hard_up, {{"quenlor", "new"}, {"old-program", "../Quenlor/quenlor", TarEntry::Type::kHardlink}}));
  const std::string hard_absolute = dir_.Join("hard-absolute.tar.gz");
  ASSERT_TRUE(
      testsupport::WriteTarGz(hard_absolute, {{"quenlor", "new"}, {"secret", secret, TarEntry::Type::kHardlink}}));

  // Links that lead out, and entries that are no files, folders or links.
  std::vector<std::string> others;
  const struct {
    const char* name;
    std::vector<TarEntry> entries;
  } other_cases[] = {
      {"absolute-link", {{"quenlor", "new"}, {"share", secret, TarEntry::Type::kSymlink}}},
      {"climbing-link", {{"quenlor", "new"}, {"lib/up", "../../secret.txt", TarEntry::Type::kSymlink}}},
      {"hard-to-link-out",
       {{"quenlor", "new"},
        {"out", secret, TarEntry::Type::kSymlink},
        {"again", "out", TarEntry::Type::kHardlink}}},
      {"fifo", {{"quenlor", "new"}, {"a-fifo", "", TarEntry::Type::kFifo}}},
      {"char-device", {{"quenlor", "new"}, {"null", "", TarEntry::Type::kCharDevice, 0666}}},
      {"block-device", {{"quenlor", "new"}, {"disk", "", TarEntry::Type::kBlockDevice, 0644}}},
  };
  for (const auto& c : other_cases) {
    others.push_back(dir_.Join(std::string(c.name) + ".tar.gz"));
    ASSERT_TRUE(testsupport::WriteTarGz(others.back(), c.entries)) << c.name;
  }

  std::vector<std::string> packages = {escape, absolute, through_link, empty, garbage, hard_up, hard_absolute};
  packages.insert(packages.end(), others.begin(), others.end());
  for (const auto& package : packages) {
    FoundUpdate u = Offer("0.2.49", package);
    auto st = InstallPackage(cfg_, u, package, install_);
    EXPECT_FALSE(st) << package;
    ExpectOld(package.c_str());
  }
  EXPECT_FALSE(base::ExistsNoFollow(parent_.Join("escaped.txt")));
  EXPECT_FALSE(base::ExistsNoFollow(outside));
  EXPECT_FALSE(base::ExistsNoFollow(dir_.Join("through-link.txt")));
  for (const std::string& outside : {secret, install_ + "/quenlor"}) {
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << outside << " gained a link";
  }

  // A package changed on disk after its download.
  const std::string package = MakePackage();
  FoundUpdate u = Offer("0.2.49", package);
  auto bytes = *base::ReadFile(package);
  bytes.back() ^= 1;
  ASSERT_TRUE(base::WriteFileAtomic(package, bytes));
  auto st = InstallPackage(cfg_, u, package, install_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "The signature verification failed");
  ExpectOld("changed package");

  // A hard link between the package's own files is no escape: it installs.
  const std::string hard_inside = dir_.Join("hard-inside.tar.gz");
  ASSERT_TRUE(testsupport::WriteTarGz(hard_inside,
                                      {{"quenlor", "new"}, {"quenlor-again", "quenlor", TarEntry::Type::kHardlink}}));
  u = Offer("0.2.49", hard_inside);
  st = InstallPackage(cfg_, u, hard_inside, install_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(base::ReadFile(install_ + "/quenlor-again").value_or(""), "new");
}

TEST_F(InstallTest, OnlyTheApplicationsOwnFolder) {
  const std::string home = parent_.Join("users/me");
  ASSERT_TRUE(base::MkdirAll(home + "/.local/bin"));
  testsupport::ScopedEnv home_env("HOME", home);
  ASSERT_EQ(::symlink(install_.c_str(), parent_.Join("link-to-install").c_str()), 0);
  const std::string missing = parent_.Join("missing");
  const auto shared = [](const std::string& dir) { return dir + " is a folder that other programs or files share"; };
  struct Case {
    std::string dir;
    std::string want;  // "" when allowed
  };
  std::vector<Case> cases = {
      {install_, ""},
      {install_ + "/", ""},
      {"/usr/bin", shared("/usr/bin")},
      {"/usr/local/bin", shared("/usr/local/bin")},
      {"/opt", shared("/opt")},
      {"/", shared("/")},
      {"/tmp", shared("/tmp")},
      {"/proc", shared("/proc")},
      {"/dev", shared("/dev")},
      {home, shared(home)},
      {home + "/", shared(home)},
      {home + "/.local/bin", shared(home + "/.local/bin")},
      {parent_.Join("users"), parent_.Join("users") + " holds the home folder"},
      // A mount's root is known as that whoever owns it.
      {"/dev/shm", "/dev/shm is the root of a mounted file system"},
      {parent_.Join("link-to-install"), "the install folder " + parent_.Join("link-to-install") + " is a link"},
      {missing, base::PathError("stat", missing, ENOENT).message()},
      {install_ + "/quenlor", "the install folder " + install_ + "/quenlor is not a folder"},
      {"relative/folder", "the install folder relative/folder is not an absolute path"},
      {"", "the install folder  is not an absolute path"},
  };
  // Another user's folder; a folder, or a parent, this user can't write
  // (the superuser writes anything, and may hand a folder to another user).
  const std::string others = parent_.Join("others");
  ASSERT_TRUE(base::MkdirAll(others));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    cases.push_back({others, "the install folder " + others + " belongs to another user"});
  } else {
    const std::string locked = parent_.Join("locked");
    const std::string in_locked = parent_.Join("locked-parent/Quenlor");
    ASSERT_TRUE(base::MkdirAll(locked));
    ASSERT_TRUE(base::MkdirAll(in_locked));
    ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
    ASSERT_EQ(::chmod(parent_.Join("locked-parent").c_str(), 0500), 0);
    cases.push_back({locked, "the install folder " + locked + " can't be written"});
    cases.push_back({in_locked, "the folder " + parent_.Join("locked-parent") + " can't be written"});
    cases.push_back({"/var/lib", "the install folder /var/lib belongs to another user"});
  }
  for (const auto& c : cases) {
    auto st = CheckOwnInstallFolder(c.dir);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.dir;
  }
  // The install refuses before it touches anything.
  const std::string package = MakePackage();
  FoundUpdate u = Offer("0.2.49", package);
  auto st = InstallPackage(cfg_, u, package, home);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), shared(home));
  EXPECT_EQ(Names(home), std::vector<std::string>{".local"});
  EXPECT_TRUE(base::IsDir(home + "/.local/bin"));
  if (::geteuid() != 0) {
    ::chmod(parent_.Join("locked").c_str(), 0700);
    ::chmod(parent_.Join("locked-parent").c_str(), 0700);
  }
}

}  // namespace
}  // namespace quenlor::desktop::updates
