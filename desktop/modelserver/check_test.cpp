// The update check against the loopback release host: what it fetches, the
// feed's fallbacks, the waiting period, the rejection memory, the busy
// tests and the compatibility list.
#include <sys/stat.h>
#include <utime.h>

#include <ctime>

#include "desktop/modelserver/check_fixture.h"
#include "desktop/toolchain/ollama.h"

namespace quenlor::desktop::modelserver::testing {
namespace {

// A check that got as far as the trial fails with the download's error
// when the host has no such release: that is how these tests see a try.
bool TriedToFetch(const base::Result<Outcome>& r, const std::string& version) {
  return !r && r.error().message().find("download ollama") != std::string::npos &&
         r.error().message().find("/v" + version + "/") != std::string::npos;
}

TEST(OllamaVersionRejectedTest, MarkerDaysAndVersions) {
  struct Case {
    const char* marker;
    const char* version;
    int64_t today;
    bool rejected;
  };
  const Case cases[] = {
      {"0.7.0 20000", "0.7.0", 20000, true},
      {"0.7.0 20000", "0.7.0", 20001, true},
      {"0.7.0 20000", "0.7.0", 20002, true},
      {"0.7.0 20000", "0.7.0", 20003, false},
      {"0.7.0 20000", "0.7.1", 20000, false},
      {"0.7.0 20000", "v0.7.0", 20000, false},
      {"0.7.0 +20000", "0.7.0", 20001, true},
      {"0.7.0 20005", "0.7.0", 20000, true},  // a day in the future
      {"0.7.0 -5", "0.7.0", 0, false},
      {"0.7.0 -5", "0.7.0", -6, true},
      {"0.7.0", "0.7.0", 20000, false},
      {"0.7.0 soon", "0.7.0", 20000, false},
      {"0.7.0 20000x", "0.7.0", 20000, false},
      {"0.7.0 99999999999999999999", "0.7.0", 20000, false},
      {"0.7.0 -9223372036854775808", "0.7.0", 9223372036854775807, false},
      {"\n0.7.0\t20000\n", "0.7.0", 20000, true},
  };
  std::error_code ec;
  fs::remove_all(store::ToolchainDir(), ec);
  ASSERT_TRUE(base::MkdirAll(store::ToolchainDir()));
  EXPECT_FALSE(OllamaVersionRejected("0.7.0", 20000)) << "no marker";
  const std::string path = base::JoinPath(store::ToolchainDir(), "ollama-rejected");
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path, c.marker));
    EXPECT_EQ(OllamaVersionRejected(c.version, c.today), c.rejected)
        << "marker '" << c.marker << "', version " << c.version << ", day " << c.today;
  }
}

TEST(OllamaOutcomeTest, TextsAndToday) {
  EXPECT_EQ(Outcome{}.Text(), "UpToDate");
  EXPECT_EQ((Outcome{Outcome::Kind::kBusy, ""}).Text(), "Busy");
  EXPECT_EQ((Outcome{Outcome::Kind::kUpdated, "0.41.0"}).Text(), "Updated(\"0.41.0\")");
  const int64_t before = std::time(nullptr) / 86400;
  const int64_t today = DaysSinceEpoch();
  EXPECT_GE(today, before);
  EXPECT_LE(today, std::time(nullptr) / 86400);
}

TEST_F(OllamaUpdaterTest, NoServerInstalledFetchesNothing) {
  SetLatest("v0.41.0", kToday - 10);
  EXPECT_EQ(OllamaVersion(), std::nullopt);
  auto r = updater().Check(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, Outcome::Kind::kUpToDate);
  EXPECT_TRUE(host_.server().Requests().empty());
}

TEST_F(OllamaUpdaterTest, ReadsTheFeedWithItsHeaders) {
  InstallLive(Spec("0.40.11"));
  EXPECT_EQ(OllamaVersion(), "0.40.11");
  SetLatest("vv0.40.11", kToday - 10);
  auto r = updater().Check(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, Outcome::Kind::kUpToDate) << "the same version is not newer";
  auto reqs = host_.server().RequestsTo("GET", "/repos/ollama/ollama/releases/latest");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "quenlor-desktop");
}

TEST_F(OllamaUpdaterTest, WaitingPeriodAndRejectionMemory) {
  InstallLive(Spec("0.40.11"));
  struct Case {
    std::optional<int64_t> published;
    const char* marker;  // "" for none
    bool tried;
  };
  const Case cases[] = {
      {kToday, "", false},
      {kToday - 1, "", false},
      {kToday - 2, "", true},
      {std::nullopt, "", false},
      {kToday - 9, "0.41.0 19999", false},
      {kToday - 9, "0.41.0 19997", true},
      {kToday - 9, "0.41.1 20000", true},
  };
  const std::string marker = base::JoinPath(store::ToolchainDir(), "ollama-rejected");
  for (const Case& c : cases) {
    SetLatest("v0.41.0", c.published);
    ::unlink(marker.c_str());
    if (*c.marker) {
      ASSERT_TRUE(base::WriteFileAtomic(marker, c.marker));
    }
    auto r = updater().Check(false);
    if (c.tried) {
      EXPECT_TRUE(TriedToFetch(r, "0.41.0")) << (r ? r->Text() : r.error().message());
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->kind, Outcome::Kind::kUpToDate);
    }
  }
  // A forced check skips both.
  SetLatest("v0.41.0", kToday);
  EXPECT_TRUE(TriedToFetch(updater().Check(true), "0.41.0"));
  EXPECT_EQ(jobs_, 0);
}

TEST_F(OllamaUpdaterTest, FeedFallbacks) {
  InstallLive(Spec("0.40.11"));
  // The API fails: the web page's redirect names the version, without a day.
  for (bool redirect_only : {false, true}) {
    OllamaReleaseHost::Latest l;
    l.tag = "v0.41.0";
    l.published_at = PublishedOn(kToday - 9);
    l.api_status = 503;
    l.redirect_only = redirect_only;
    host_.SetLatest(l);
    auto r = updater().Check(false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, Outcome::Kind::kUpToDate) << "no release day";
    EXPECT_TRUE(TriedToFetch(updater().Check(true), "0.41.0"));
    EXPECT_FALSE(host_.server().RequestsTo("GET", "/ollama/ollama/releases/latest").empty());
  }
  // A 2xx answer that is not JSON ends the check.
  OllamaReleaseHost::Latest not_json;
  not_json.tag = "v0.41.0";
  not_json.api_not_json = true;
  host_.SetLatest(not_json);
  auto r = updater().Check(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read the latest Ollama release: the answer is not JSON");
}

TEST_F(OllamaUpdaterTest, VersionsThatCantNameAFolderAreRefused) {
  InstallLive(Spec("0.40.11"));
  const std::string long_tag = "9" + std::string(100, '.') + "x";
  for (const std::string& tag : {std::string("v0.41.0/../../evil"), std::string("v1.0 rm"), long_tag}) {
    SetLatest(tag, kToday - 9);
    auto r = updater().Check(true);
    ASSERT_FALSE(r) << tag;
    std::string shown = tag[0] == 'v' ? tag.substr(1) : tag;
    if (shown.size() > 64) shown.resize(64);
    EXPECT_EQ(r.error().message(), "the latest Ollama release has no usable version: " + shown);
  }
  EXPECT_TRUE(host_.server().RequestsTo("GET", "/compat/ollama.json").empty());
}

TEST_F(OllamaUpdaterTest, BusyWhileModelsAreLoaded) {
  InstallLive(Spec("0.40.11"));
  SetLatest("v0.41.0", kToday - 9);
  testsupport::OllamaStandinServer live(Spec("0.40.11", {"busy"}), store::OllamaModelsDir(), port_);
  ASSERT_TRUE(live.ok());
  auto r = updater().Check(false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, Outcome::Kind::kBusy);
  EXPECT_TRUE(TriedToFetch(updater().Check(true), "0.41.0"));
}

TEST_F(OllamaUpdaterTest, BusyWhileAModelDownloads) {
  InstallLive(Spec("0.40.11"));
  SetLatest("v0.41.0", kToday - 9);
  const std::string blob = base::JoinPath(store::OllamaModelsDir(), "blobs/sha256-0123-partial");
  ASSERT_TRUE(base::MkdirAll(base::DirName(blob)));
  ASSERT_TRUE(base::WriteFileAtomic(blob, "part"));
  struct Case {
    int64_t age_s;
    bool busy;
  };
  for (Case c : {Case{30, true}, Case{600, false}, Case{-600, false}}) {
    const time_t when = std::time(nullptr) - c.age_s;
    const utimbuf times{when, when};
    ASSERT_EQ(::utime(blob.c_str(), &times), 0);
    auto r = updater().Check(false);
    if (c.busy) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->kind, Outcome::Kind::kBusy) << c.age_s;
    } else {
      EXPECT_TRUE(TriedToFetch(r, "0.41.0")) << c.age_s;
    }
  }
}

TEST_F(OllamaUpdaterTest, CompatibilityList) {
  InstallLive(Spec("0.6.2"));
  SetLatest("v0.7.0", kToday - 9);
  host_.SetCompat(nlohmann::json{{"bad", {{"0.7.0", ""}, {"0.7.1", 3}}}});
  auto forced = updater().Check(true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().message(),
            "Ollama 0.7.0 is known to break Quenlor (failed Quenlor's checks); keeping 0.6.2");
  auto quiet = updater().Check(false);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(quiet->kind, Outcome::Kind::kUpToDate);

  host_.SetCompat(nlohmann::json{{"bad", {{"0.7.0", "it drops tools"}}}});
  forced = updater().Check(true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().message(), "Ollama 0.7.0 is known to break Quenlor (it drops tools); keeping 0.6.2");

  // A member that is not a text lists nothing, and a document that can't
  // be had stops no update.
  SetLatest("v0.7.1", kToday - 9);
  host_.SetCompat(nlohmann::json{{"bad", {{"0.7.0", ""}, {"0.7.1", 3}}}});
  EXPECT_TRUE(TriedToFetch(updater().Check(false), "0.7.1"));
  host_.SetCompat(std::nullopt);
  EXPECT_TRUE(TriedToFetch(updater().Check(false), "0.7.1"));
}

}  // namespace
}  // namespace quenlor::desktop::modelserver::testing
