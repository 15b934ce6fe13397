#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/internal/telemetry/sender.h"
#include "agent/internal/telemetry/test_peer.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::telemetry {
namespace {

using testsupport::TempDir;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void SetAge(const std::string& path, int seconds_ago) {
  struct timeval t[2] = {{time(nullptr) - seconds_ago, 0}, {time(nullptr) - seconds_ago, 0}};
  ASSERT_EQ(utimes(path.c_str(), t), 0);
}

std::string Line(const std::string& kind, const std::string& session, const std::string& event_json,
                 const std::string& version = "") {
  return R"({"client":{"kind":")" + kind + R"(","install_id":"theirs","session_id":")" + session +
         R"(","version":")" + version + R"(","build":"","platform":"","os_version":"","locale":"de-DE"},"event":)" +
         event_json + "}\n";
}

std::string EventJSONText(const std::string& name, const std::string& t = "event") {
  return R"({"t":")" + t + R"(","name":")" + name + R"(","ts":1700000000000,"seq":1})";
}

/// The staged batches, in name order, parsed.
std::vector<nlohmann::json> Batches(const std::string& folder) {
  std::vector<nlohmann::json> out;
  for (const auto& n : Names(folder))
    if (base::HasPrefix(n, "out-") && base::HasSuffix(n, ".batch"))
      out.push_back(*base::ParseJSON(*base::ReadFile(base::JoinPath(folder, n))));
  return out;
}

TEST(Spool, StagingKeepsEveryValidLineAndSkipsTheRest) {
  TempDir dir;
  Options o;
  o.dir = dir.path();
  o.version = "0.9.0";
  auto u = Uploader::New(o);
  UploaderPeer peer(*u);
  peer.setSettle(std::chrono::milliseconds(0));
  std::string content;
  content += Line("desktop", "s-a", EventJSONText("app.open"));                       // kept, session A
  content += "garbage that is not json\n";                                              // skipped
  content += Line("desktop", "s-b", EventJSONText("app.open"), "2.0.0");              // kept, session B
  content += Line("", "s-a", EventJSONText("app.open"));                              // empty kind
  content += Line("desktop", "s-a", EventJSONText("App.Open"));                       // capital letters
  content += Line("desktop", "s-a", EventJSONText("app.crash", "error"));             // error without record
  content += Line("desktop", "s-a", EventJSONText("app.log", "log"));                 // t "log"
  content += "\n   \n";                                                               // blank
  content += R"({"client":{"kind":"desktop"}})" "\n";                                 // no event
  content += Line("desktop", "s-a", R"({"t":"event","name":"app.pad","props":{"p":")" + std::string(600000, 'p') + "\"}}");
  content += Line("desktop", "s-a", EventJSONText("app.close"));                      // kept, session A
  content += Line("desktop", "s-a", R"({"t":"metric","name":"app.ms","value":12.5})");  // kept
  content += R"({"client":{"kind":"desktop","session_id":"s-a"},"event":{"t":"event","na)";  // cut-off last line
  dir.Write("spool/desktop-1.jsonl", content);

  ASSERT_TRUE(peer.buildOutbox());
  auto batches = Batches(dir.Join("spool"));
  ASSERT_EQ(batches.size(), 2u);
  const auto& a = batches[0];
  EXPECT_EQ(a["client"]["session_id"], "s-a");
  EXPECT_EQ(a["client"]["kind"], "desktop");
  EXPECT_EQ(a["client"]["install_id"], u->client().install_id);  // always the owner's
  EXPECT_EQ(a["client"]["version"], "0.9.0");                    // empty: the owner's
  EXPECT_EQ(a["client"]["build"], u->client().build);
  EXPECT_EQ(a["client"]["platform"], "linux");
  EXPECT_EQ(a["client"]["os_version"], u->client().os_version);
  EXPECT_EQ(a["client"]["locale"], "de-DE");  // stays as written
  ASSERT_EQ(a["events"].size(), 3u);
  EXPECT_EQ(a["events"][0]["name"], "app.open");
  EXPECT_EQ(a["events"][1]["name"], "app.close");
  EXPECT_EQ(a["events"][2]["value"], 12.5);
  const auto& b = batches[1];
  EXPECT_EQ(b["client"]["session_id"], "s-b");
  EXPECT_EQ(b["client"]["version"], "2.0.0");
  EXPECT_EQ(b["client"]["build"], "");
  EXPECT_EQ(b["events"].size(), 1u);
  // The claimed file is gone; only the staged batches remain.
  for (const auto& n : Names(dir.Join("spool"))) EXPECT_TRUE(base::HasPrefix(n, "out-")) << n;
}

TEST(Spool, OneRunClaimsAtMostTheClaimLimit) {
  TempDir dir;
  Options o;
  o.dir = dir.path();
  o.claim_limit = 20000;
  auto u = Uploader::New(o);
  UploaderPeer peer(*u);
  peer.setSettle(std::chrono::milliseconds(0));
  auto fill = [&](const std::string& name, size_t bytes, int age) {
    std::string content;
    std::string line = Line("desktop", "s-" + name, EventJSONText("app.tick"));
    while (content.size() + line.size() <= bytes) content += line;
    std::string p = dir.Write("spool/" + name, content);
    SetAge(p, age);
  };
  fill("desktop-1.jsonl", 10000, 30);
  fill("desktop-2.jsonl", 10000, 20);
  fill("desktop-3.jsonl", 10000, 10);
  ASSERT_TRUE(peer.buildOutbox());
  auto names = Names(dir.Join("spool"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "desktop-3.jsonl.up"), 1);  // moved, left for later
  std::set<std::string> sessions;
  for (const auto& b : Batches(dir.Join("spool"))) sessions.insert(b["client"]["session_id"]);
  EXPECT_EQ(sessions, (std::set<std::string>{"s-desktop-1.jsonl", "s-desktop-2.jsonl"}));

  for (const auto& n : names)
    if (base::HasPrefix(n, "out-")) unlink(dir.Join("spool/" + n).c_str());
  ASSERT_TRUE(peer.buildOutbox());
  EXPECT_EQ(Batches(dir.Join("spool")).back()["client"]["session_id"], "s-desktop-3.jsonl");

  // A single large file is claimed alone and whole.
  for (const auto& n : Names(dir.Join("spool"))) unlink(dir.Join("spool/" + n).c_str());
  fill("desktop-big.jsonl", 50000, 5);
  ASSERT_TRUE(peer.buildOutbox());
  size_t events = 0;
  for (const auto& b : Batches(dir.Join("spool"))) events += b["events"].size();
  EXPECT_EQ(events, 50000 / Line("desktop", "s-desktop-big.jsonl", EventJSONText("app.tick")).size());
  for (const auto& n : Names(dir.Join("spool"))) EXPECT_TRUE(base::HasPrefix(n, "out-")) << n;
}

TEST(Spool, TrimKeepsTheLimitOldestGoFirst) {
  TempDir dir;
  const std::string spool = dir.Join("spool");
  for (int i = 0; i < 9; ++i) {
    std::string p = dir.Write("spool/desktop-" + std::to_string(i) + ".jsonl", std::string(1024, 'x'));
    SetAge(p, 1000 - i);
  }
  SetAge(dir.Write("spool/out-1.tmp", std::string(100, 't')), 30);        // young: stays, counts
  SetAge(dir.Write("spool/out-0.tmp", std::string(100, 't')), 2 * 3600);  // old: goes
  trimSpool(spool, 8 * 1024);
  auto names = Names(spool);
  EXPECT_EQ(names, (std::vector<std::string>{"desktop-2.jsonl", "desktop-3.jsonl", "desktop-4.jsonl",
                                             "desktop-5.jsonl", "desktop-6.jsonl", "desktop-7.jsonl",
                                             "desktop-8.jsonl", "out-1.tmp"}));
}

TEST(Spool, InvalidStagedBatchesAreDeletedUnsent) {
  TempDir dir;
  Options o;
  o.dir = dir.path();
  auto u = Uploader::New(o);
  dir.Write("spool/out-1-000000.batch", "{broken");
  dir.Write("spool/out-1-000001.batch", "");
  EXPECT_TRUE(UploaderPeer(*u).sendOutbox());
  EXPECT_TRUE(Names(dir.Join("spool")).empty());
  EXPECT_FALSE(UploaderPeer(*u).pinned());
}

TEST(Spool, ANonOwnerDropsItsEventsWhileSwitchedOff) {
  TempDir dir;
  Options o;
  o.dir = dir.path();
  auto owner = Uploader::New(o);
  auto other = Uploader::New(o);
  ASSERT_FALSE(other->owns());
  other->enqueue(Ev("ev.a"));
  dir.Write("disabled", "2026-01-01T00:00:00Z\n");
  other->Persist();
  EXPECT_TRUE(Names(dir.Join("spool")).empty());
  EXPECT_TRUE(UploaderPeer(*other).disabled());
  other->enqueue(Ev("ev.b"));
  EXPECT_TRUE(UploaderPeer(*other).queue().empty());
}

}  // namespace
}  // namespace quenlor::telemetry
