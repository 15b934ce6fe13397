#include "agent/internal/keys/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include "pkg/base/file.h"
#include "pkg/base/base64.h"
#include "testsupport/standin.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::keys {
namespace {

using testsupport::StandIn;
using testsupport::TempDir;
using Reply = StandIn::Reply;

using RecordingHandler = testsupport::LogRecords;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Key(char fill) { return std::string(32, fill); }
std::string B64(const std::string& s) { return base::Base64Encode(s); }
std::string KeyAnswer(const std::string& key) { return R"({"public_key":")" + B64(key) + R"(","device_id":"x"})"; }

struct Fixture {
  TempDir tmp;
  StandIn api;
  std::shared_ptr<RecordingHandler> logs = std::make_shared<RecordingHandler>();
  std::string path = tmp.Join("cfg/peer-keys.json");
  std::unique_ptr<PinnedResolver> resolver;

  Fixture() { Reset(); }
  void Reset() { resolver = NewPinnedResolver(api.URL(), "device-secret-token", path, base::Logger(logs)); }
  void NoTokenInLogs() {
    for (const auto& e : logs->Entries()) {
      for (const auto& [k, v] : e.attrs) EXPECT_EQ(v.find("device-secret-token"), std::string::npos) << e.msg;
    }
  }
};

TEST(PinnedResolver, PinnedKeyIsUsedWithoutAsking) {
  Fixture f;
  f.tmp.Write("cfg/peer-keys.json", R"({"dev-a": ")" + B64(Key('a')) + R"("})");
  auto key = f.resolver->ResolveKey("dev-a");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, Key('a'));
  EXPECT_TRUE(f.api.Requests().empty());
}

TEST(PinnedResolver, FirstUseFetchesPinsAndWritesTheFile) {
  Fixture f;
  f.tmp.Write("cfg/peer-keys.json", R"({"dev-z": ")" + B64(Key('z')) + R"("})");
  f.api.Route("GET", "/v1/agent/peer-keys/*", [](const auto&) { return Reply::JSON(200, KeyAnswer(Key('b'))); });
  auto key = f.resolver->ResolveKey("dev-b");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, Key('b'));
  auto reqs = f.api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/agent/peer-keys/dev-b");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer device-secret-token");
  EXPECT_EQ(Slurp(f.path), "{\n  \"dev-b\": \"" + B64(Key('b')) + "\",\n  \"dev-z\": \"" + B64(Key('z')) + "\"\n}");
  struct stat st {};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.logs->With("pinned new peer key").size(), 1u);

  ASSERT_TRUE(f.resolver->ResolveKey("dev-b"));
  EXPECT_EQ(f.api.Requests().size(), 1u);
  f.Reset();  // a new process reads the pin
  ASSERT_EQ(f.resolver->ResolveKey("dev-b").value_or(""), Key('b'));
  EXPECT_EQ(f.api.Requests().size(), 1u);
  f.NoTokenInLogs();
}

TEST(PinnedResolver, BadAnswersAreNotFoundAndPinNothing) {
  Fixture f;
  struct Case {
    const char* name;
    Reply reply;
    std::string err;
  } cases[] = {
      {"404", Reply::JSON(404, R"({"error":"no such device"})"), "status 404"},
      {"500", Reply(500, "oops"), "status 500"},
      {"31 bytes", Reply::JSON(200, R"({"public_key":")" + B64(std::string(31, 'x')) + R"("})"),
       "malformed public key in response"},
      {"not base64", Reply::JSON(200, R"({"public_key":"not base64!"})"), "malformed public key in response"},
      {"url alphabet", Reply::JSON(200, R"({"public_key":"____________________________________________"})"),
       "malformed public key in response"},
      {"missing", Reply::JSON(200, R"({"other":1})"), "malformed public key in response"},
      {"number", Reply::JSON(200, R"({"public_key":5})"), "decode key answer: public_key is not a string"},
      {"not json", Reply(200, "<html>"), "decode key answer: *"},
      {"too large", Reply::JSON(200, std::string(kMaxKeyAnswerBytes + 10, ' ') + "{}"), "GET *"},
      {"cut off", Reply::CutOff(R"({"public_key":")"), "GET *"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.api.Script("GET", "/v1/agent/peer-keys/*", {c.reply});
    size_t before = f.logs->With("peer key fetch failed").size();
    EXPECT_FALSE(f.resolver->ResolveKey("dev-c"));
    auto recs = f.logs->With("peer key fetch failed");
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_EQ(recs.back().level, base::Level::Warn);
    EXPECT_EQ(recs.back().attrs["device_id"], "dev-c");
    std::string err = recs.back().attrs["err"];
    if (c.err.back() == '*') {
      EXPECT_EQ(err.substr(0, c.err.size() - 1), c.err.substr(0, c.err.size() - 1)) << err;
    } else {
      EXPECT_EQ(err, c.err);
    }
  }
  EXPECT_FALSE(base::FileExists(f.path));
  EXPECT_TRUE(f.logs->With("pinned new peer key").empty());
  f.NoTokenInLogs();
}

TEST(PinnedResolver, FirstJSONValueOfTheAnswerCounts) {
  Fixture f;
  f.api.Script("GET", "/v1/agent/peer-keys/*", {Reply::JSON(200, KeyAnswer(Key('q')) + "\ntrailing junk")});
  EXPECT_EQ(f.resolver->ResolveKey("dev-q").value_or(""), Key('q'));
}

TEST(PinnedResolver, DeviceIdIsEscapedInThePath) {
  Fixture f;
  f.api.Route("GET", "/v1/agent/peer-keys/*", [](const auto&) { return Reply::JSON(200, KeyAnswer(Key('e'))); });
  ASSERT_TRUE(f.resolver->ResolveKey("../x/y?z=1#f %"));
  ASSERT_EQ(f.api.Requests().size(), 1u);
  EXPECT_EQ(f.api.Requests()[0].target, "/v1/agent/peer-keys/..%2Fx%2Fy%3Fz%3D1%23f%20%25");
  EXPECT_EQ(httpc::EscapePathSegment("Ab-9._~"), "Ab-9._~");
  // An empty id never reaches the service.
  EXPECT_FALSE(f.resolver->ResolveKey(""));
  EXPECT_EQ(f.api.Requests().size(), 1u);
}

TEST(PinnedResolver, RefreshRepinsOnlyARotatedKey) {
  Fixture f;
  f.tmp.Write("cfg/peer-keys.json", R"({"dev-r": ")" + B64(Key('r')) + R"("})");
  f.api.Script("GET", "/v1/agent/peer-keys/dev-r", {Reply::JSON(200, KeyAnswer(Key('r')))});
  std::string before = Slurp(f.path);
  EXPECT_EQ(f.resolver->RefreshKey("dev-r").value_or(""), Key('r'));
  EXPECT_EQ(Slurp(f.path), before);  // the hand-written layout is untouched: no write
  EXPECT_TRUE(f.logs->Entries().empty());

  f.api.Script("GET", "/v1/agent/peer-keys/dev-r", {Reply::JSON(200, KeyAnswer(Key('s')))});
  EXPECT_EQ(f.resolver->RefreshKey("dev-r").value_or(""), Key('s'));
  EXPECT_EQ(f.resolver->ResolveKey("dev-r").value_or(""), Key('s'));
  EXPECT_EQ(Slurp(f.path), "{\n  \"dev-r\": \"" + B64(Key('s')) + "\"\n}");
  auto recs = f.logs->With("re-pinned rotated peer key");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, base::Level::Warn);

  f.api.Script("GET", "/v1/agent/peer-keys/dev-r", {Reply(503)});
  EXPECT_FALSE(f.resolver->RefreshKey("dev-r"));
  EXPECT_EQ(f.resolver->ResolveKey("dev-r").value_or(""), Key('s'));
  ASSERT_EQ(f.logs->With("peer key refresh failed").size(), 1u);
  EXPECT_EQ(f.logs->With("peer key refresh failed")[0].attrs["err"], "status 503");
}

TEST(PinnedResolver, CorruptPinFilesAreIgnoredAndReplaced) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"not json", "{nope"},
      {"number member", R"({"dev-a": ")" + B64(Key('a')) + R"(", "dev-n": 5})"},
      {"array", "[]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.tmp.Write("cfg/peer-keys.json", c.content);
    f.api.Route("GET", "/v1/agent/peer-keys/*", [](const auto&) { return Reply::JSON(200, KeyAnswer(Key('b'))); });
    ASSERT_TRUE(f.resolver->ResolveKey("dev-a"));  // fetched: nothing of the file was loaded
    ASSERT_TRUE(f.resolver->ResolveKey("dev-b"));
    EXPECT_EQ(f.api.Requests().size(), 2u);
    auto recs = f.logs->With("pin store corrupt; ignoring");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, base::Level::Error);
    EXPECT_EQ(recs[0].attrs["path"], f.path);
    EXPECT_EQ(Slurp(f.path), "{\n  \"dev-a\": \"" + B64(Key('b')) + "\",\n  \"dev-b\": \"" + B64(Key('b')) + "\"\n}");
  }
}

TEST(PinnedResolver, BadEntriesAreDroppedGoodOnesKept) {
  Fixture f;
  f.tmp.Write("cfg/peer-keys.json", R"({"good": ")" + B64(Key('g')) + R"(", "short": ")" + B64(std::string(31, 's')) +
                                        R"(", "junk": "%%%"})");
  f.api.Route("GET", "/v1/agent/peer-keys/*", [](const auto&) { return Reply::JSON(200, KeyAnswer(Key('n'))); });
  EXPECT_EQ(f.resolver->ResolveKey("good").value_or(""), Key('g'));
  auto recs = f.logs->With("pin store entry invalid; ignoring");
  ASSERT_EQ(recs.size(), 2u);
  std::set<std::string> ids{recs[0].attrs["device_id"], recs[1].attrs["device_id"]};
  EXPECT_EQ(ids, (std::set<std::string>{"junk", "short"}));
  ASSERT_TRUE(f.resolver->ResolveKey("new"));
  EXPECT_EQ(Slurp(f.path), "{\n  \"good\": \"" + B64(Key('g')) + "\",\n  \"new\": \"" + B64(Key('n')) + "\"\n}");
}

TEST(PinnedResolver, UnwritablePinFileKeepsThePinInMemory) {
  Fixture f;
  f.tmp.Write("cfg", "a file where the folder should be");
  f.api.Route("GET", "/v1/agent/peer-keys/*", [](const auto&) { return Reply::JSON(200, KeyAnswer(Key('m'))); });
  EXPECT_EQ(f.resolver->ResolveKey("dev-m").value_or(""), Key('m'));
  EXPECT_EQ(f.resolver->ResolveKey("dev-m").value_or(""), Key('m'));
  EXPECT_EQ(f.api.Requests().size(), 1u);
  EXPECT_EQ(f.logs->With("pin store mkdir failed").size(), 1u);
}

TEST(PinnedResolver, ASlowFetchDoesNotHoldUpOtherLookups) {
  Fixture f;
  f.tmp.Write("cfg/peer-keys.json", R"({"dev-fast": ")" + B64(Key('f')) + R"("})");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  f.api.Route("GET", "/v1/agent/peer-keys/dev-slow", [&](const auto&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    return Reply::JSON(200, KeyAnswer(Key('s')));
  });
  auto slow = std::async(std::launch::async, [&] { return f.resolver->ResolveKey("dev-slow"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  // While dev-slow's request is held by the service, a pinned key resolves.
  EXPECT_EQ(f.resolver->ResolveKey("dev-fast").value_or(""), Key('f'));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.get().value_or(""), Key('s'));
}

}  // namespace
}  // namespace quenlor::keys
