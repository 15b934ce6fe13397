// The storage collector over a real workspaces service: real repositories
// with chat worktrees and helper copies made by git, disk figures and the
// clock through the collector's hooks, the state file and the space reserve
// as real files.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/storagegc/storagegc.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/tempdir.h"

namespace quenlor::storagegc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git::testing::Git;
using git::testing::WriteFile;

constexpr uint64_t kGB = 1'000'000'000;

bool Exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

/// A sparse file of the size: its size counts, nothing is written.
void Big(const std::string& path, uint64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

struct Note {
  std::string title, body, link;
};

class StorageTest : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    repo_ = Folder("proj", true);
    WriteFile(repo_ + "/.gitignore", "node_modules/\nbig/\n");
    Git(repo_, {"add", ".gitignore"});
    Git(repo_, {"commit", "-q", "-m", "ignore build output"});
    // A month after the worktrees' files are written.
    nowMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                 (std::chrono::system_clock::now() + std::chrono::days(30)).time_since_epoch())
                 .count();
    auto now = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs_.load())); };
    wsDeps_.Root = root_;
    wsDeps_.StatePath = tmp_.Join("cfg/workspaces.json");
    wsDeps_.Now = now;
    wsDeps_.Worktrees = [this](const std::string&) {
      std::lock_guard l(mu_);
      return wts_;
    };
    wsDeps_.OpenUnder = [](const std::vector<std::string>&) { return workspaces::OpenAnswer{{}, true}; };
    statePath_ = tmp_.Join("cfg/storage-gc.json");
    gcDeps_.StatePath = statePath_;
    gcDeps_.DeviceID = "dev1";
    gcDeps_.Now = now;
    gcDeps_.Disk = [this]() -> base::Result<sysinfo::Disk> {
      ++diskReads_;
      if (!diskOk_) return base::Fail("no disk");
      uint64_t free = free_;
      if (roomWhenGone_ && !Exists(*roomWhenGone_)) free += 50 * kGiB;
      return sysinfo::Disk{total_.load(), free};
    };
    gcDeps_.Track = [this](std::string_view name, telemetry::Props p) {
      std::lock_guard l(mu_);
      events_.emplace_back(std::string(name), std::move(p));
    };
    gcDeps_.Notify = [this](const std::string& t, const std::string& b, const std::string& link) {
      std::lock_guard l(mu_);
      notes_.push_back({t, b, link});
    };
    RemakeBoth();
  }

  /// gc_ made again from gcDeps_ after a test changed them; what it stored
  /// comes back from its state file.
  void RemakeGC() { gc_ = std::make_shared<GC>(gcDeps_); }
  /// ws_ made again from wsDeps_, and gc_ over it.
  void RemakeBoth() {
    ws_ = std::make_shared<workspaces::Service>(wsDeps_);
    gcDeps_.Workspaces = ws_;
    RemakeGC();
  }
  /// gc_ made again without the workspaces service.
  void WithoutWorkspaces() {
    gcDeps_.Workspaces = nullptr;
    RemakeGC();
  }

  /// A chat worktree of the project with installed packages, merged when asked.
  std::string Chat(const std::string& name, bool merged) {
    std::string abs = root_ + "/.quenlor/worktrees/proj/" + name;
    Git(repo_, {"worktree", "add", "-q", "-b", "chat/" + name, abs});
    WriteFile(abs + "/node_modules/pkg/index.js", std::string(300, 'n'));
    if (merged) {
      std::string head = git::testing::Trim(Git(abs, {"rev-parse", "HEAD"}));
      Git(repo_, {"update-ref", "refs/quenlor/last-merged/chat/" + name, head});
    }
    std::lock_guard l(mu_);
    wts_[abs] = repo_;
    return abs;
  }

  State Stored() {
    auto text = base::ReadFile(statePath_);
    return text ? DecodeState(*text) : State{};
  }
  size_t Events() {
    std::lock_guard l(mu_);
    return events_.size();
  }
  std::vector<Note> Notes() {
    std::lock_guard l(mu_);
    return notes_;
  }

  std::string repo_;
  std::atomic<int64_t> nowMs_{0};
  std::mutex mu_;
  std::map<std::string, std::string> wts_;
  workspaces::Deps wsDeps_;
  std::shared_ptr<workspaces::Service> ws_;
  std::string statePath_;
  Deps gcDeps_;
  std::shared_ptr<GC> gc_;
  std::atomic<uint64_t> total_{100 * kGiB};
  std::atomic<uint64_t> free_{60 * kGiB};
  std::atomic<bool> diskOk_{true};
  std::atomic<int> diskReads_{0};
  std::optional<std::string> roomWhenGone_;
  std::vector<std::pair<std::string, telemetry::Props>> events_;
  std::vector<Note> notes_;
  base::Stop ctx_;
};

TEST(StorageRules, WarnPercentLowAndFloors) {
  GC gc(Deps{});
  EXPECT_EQ(gc.WarnPercent(), 85);
  struct Set {
    int64_t give;
    int stored;
  } sets[] = {{10, 50}, {50, 50}, {96, 95}, {99, 95}, {95, 95}, {70, 70}};
  for (const auto& s : sets) {
    EXPECT_EQ(gc.SetWarnPercent(s.give), s.stored) << s.give;
    EXPECT_EQ(gc.WarnPercent(), s.stored) << s.give;
  }
  gc.SetWarnPercent(85);
  struct LowCase {
    uint64_t total, free;
    bool low;
  } lows[] = {{0, 0, false},           {100 * kGB, 200 * kGB, false}, {100 * kGB, 15 * kGB, false},
              {100 * kGB, 14'900'000'000, true}, {100 * kGB, 10 * kGB, true}};
  for (const auto& c : lows) EXPECT_EQ(gc.Low(c.total, c.free), c.low) << c.total << " " << c.free;

  struct Floor {
    uint64_t total;
    bool managed;
    uint64_t floor;
  } floors[] = {{8 * kGiB, true, 8 * kGiB / 5},   {4 * kGiB, true, kGiB},        {100 * kGiB, true, 25 * kGiB},
                {10 * kGiB, true, 3 * kGiB},      {50 * kGiB, false, 10 * kGiB}, {30 * kGiB, false, 30 * kGiB / 4},
                {1024 * kGiB, false, 40 * kGiB}};
  for (const auto& f : floors) EXPECT_EQ(pressureFloor(f.total, f.managed), f.floor) << f.total << f.managed;
}

TEST(StorageState, FileIsPrivateOrderedAndACorruptOneStartsEmpty) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("storage-gc.json");
  WriteFile(path, "{\"warnPercent\": 7");  // cut short
  {
    GC gc({.StatePath = path});
    EXPECT_EQ(gc.WarnPercent(), 85);
    gc.MarkModels({"llama3"});
    EXPECT_EQ(gc.SetWarnPercent(99), 95);
    EXPECT_GT(gc.modelUsed("llama3"), 0);
    EXPECT_EQ(gc.modelUsed("other"), 0);
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  auto j = base::ParseOrderedJSON(*text);
  ASSERT_TRUE(j) << *text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"models", "lastNotify", "warnPercent"}));
  GC again({.StatePath = path});
  EXPECT_EQ(again.WarnPercent(), 95);
}

TEST_F(StorageTest, SweepRemovesAnIdleMergedWorkspaceAndRecordsIt) {
  std::string done = Chat("done", true);
  std::string open = Chat("open", false);
  auto r = gc_->Sweep(ctx_, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->manual);
  EXPECT_EQ(r->at, nowMs_.load());
  std::map<std::string, Action> by;
  for (const auto& a : r->actions) by[a.what] = a;
  ASSERT_EQ(r->actions.size(), 2u) << ToJSON(*r).dump();
  EXPECT_TRUE(by.contains("Removed chat workspace /.quenlor/worktrees/proj/done"));
  const Action& cleared = by["Cleared build files in chat workspace /.quenlor/worktrees/proj/open"];
  EXPECT_EQ(cleared.freed, 300u);
  EXPECT_EQ(r->freed, by["Removed chat workspace /.quenlor/worktrees/proj/done"].freed + 300);
  EXPECT_FALSE(Exists(done));
  EXPECT_FALSE(Exists(open + "/node_modules"));
  EXPECT_TRUE(Exists(open));

  auto last = gc_->LastSweep();
  ASSERT_TRUE(last);
  EXPECT_EQ(ToJSON(*last), ToJSON(*r));
  auto stored = Stored().lastSweep;
  ASSERT_TRUE(stored);
  EXPECT_EQ(ToJSON(*stored), ToJSON(*r));
  ASSERT_EQ(Events(), 1u);
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(events_[0].first, "storage_cleanup");
    EXPECT_EQ(events_[0].second.at("reason"), telemetry::Value("sweep"));
    EXPECT_EQ(events_[0].second.at("met"), telemetry::Value(true));
    EXPECT_EQ(events_[0].second.at("free_pct"), telemetry::Value(uint64_t{60}));
  }

  // With automatic clean-up off only a manual sweep runs; one that does
  // nothing is still the last sweep.
  ws_->SetAuto(false);
  EXPECT_FALSE(gc_->Sweep(ctx_, false));
  EXPECT_EQ(Events(), 1u);
  auto manual = gc_->Sweep(ctx_, true);
  ASSERT_TRUE(manual);
  EXPECT_TRUE(manual->manual);
  EXPECT_EQ(ToJSON(*manual).dump(), "{\"at\":" + std::to_string(nowMs_.load()) +
                                        ",\"manual\":true,\"freed\":0,\"actions\":[]}");
  EXPECT_EQ(ToJSON(*gc_->LastSweep()), ToJSON(*manual));
}

TEST_F(StorageTest, ReliefStopsAtItsTargetAndKeepsWhatItDid) {
  // Target already met: nothing runs, nothing is stored, nothing reported.
  free_ = 20 * kGiB;  // floor of a 100 GiB volume: 10 GiB
  EXPECT_FALSE(gc_->Relieve(ctx_, 0, "low-space"));
  EXPECT_FALSE(Exists(statePath_));
  EXPECT_EQ(Events(), 0u);

  // Low: the packages of the oldest idle workspace beyond the three most
  // recent are cleared, after which the disk has room.
  std::string a = Chat("a", false);
  for (const char* name : {"b", "c", "d"}) {
    std::string w = Chat(name, false);
    std::lock_guard l(ws_->mu);
    ws_->load().used[w] = nowMs_ - 2 * 86'400'000LL;
  }
  free_ = 2 * kGiB;
  roomWhenGone_ = a + "/node_modules";
  auto r = gc_->Relieve(ctx_, 0, "low-space");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->met);
  EXPECT_EQ(r->reason, "low-space");
  EXPECT_EQ(r->freeAfter, 52 * kGiB);
  ASSERT_EQ(r->actions.size(), 1u);
  EXPECT_EQ(r->actions[0].what, "Cleared build files in chat workspace /.quenlor/worktrees/proj/a");
  EXPECT_EQ(r->freed, 300u);
  State st = Stored();
  ASSERT_TRUE(st.lastRelieve && st.lastSweep);
  EXPECT_EQ(ToJSON(*st.lastSweep), ToJSON(*r));

  // A relief that frees nothing is the last relief but not the last sweep.
  roomWhenGone_.reset();
  nowMs_ += 60'000;
  auto none = gc_->Relieve(ctx_, 0, "low-space");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->met);
  EXPECT_EQ(none->freed, 0u);
  st = Stored();
  EXPECT_EQ(st.lastRelieve->at, nowMs_.load());
  EXPECT_EQ(ToJSON(*st.lastSweep), ToJSON(*r));
  EXPECT_EQ(Events(), 2u);

  // With automatic clean-up off no relief runs.
  ws_->SetAuto(false);
  EXPECT_FALSE(gc_->MakeRoom(ctx_, 0));
}

TEST_F(StorageTest, LastResortClearsRecentBuildFilesOnlyWhenTheDiskIsNearlyFull) {
  std::string older = Chat("older", true);
  std::string newer = Chat("newer", false);
  {
    std::lock_guard l(ws_->mu);
    ws_->load().used[newer] = nowMs_ - 3'600'000 * 5;
    ws_->load().used[older] = nowMs_ - 3'600'000 * 10;
  }
  // Both are among the three most recent: the ordinary step keeps them.
  free_ = 1536 * kMiB;
  auto r = gc_->Relieve(ctx_, 0, "low-space");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->actions.empty()) << ToJSON(*r).dump();
  free_ = 1023 * kMiB;
  r = gc_->Relieve(ctx_, 0, "low-space");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->actions.size(), 1u) << ToJSON(*r).dump();
  EXPECT_EQ(r->actions[0].what,
            "Cleared build files in chat workspace /.quenlor/worktrees/proj/older (disk nearly full)");
  EXPECT_FALSE(Exists(older + "/node_modules"));
  EXPECT_TRUE(Exists(older));
  EXPECT_TRUE(Exists(newer + "/node_modules/pkg/index.js"));
}

TEST_F(StorageTest, MakeRoomCleansCacheKindsInOrderUntilTheDiskHasRoom) {
  gcDeps_.Workspaces = nullptr;
  std::vector<std::string> cleaned;
  gcDeps_.Env.KindLabel = [](const std::string& kind) -> std::optional<std::string> {
    if (kind == "metro-cache") return std::nullopt;  // not a kind of this system
    return "the " + kind;
  };
  uint64_t roomFrom = 0;  // the kind whose cleaning makes room, if any
  std::string roomKind;
  gcDeps_.Env.CleanKind = [&](const base::Stop&, const std::string& kind, const ModelUsedFunc&) {
    cleaned.push_back(kind);
    if (kind == roomKind) {
      free_ += roomFrom;
      return std::vector<CleanResult>{{roomFrom, "", ""}};
    }
    return std::vector<CleanResult>{{0, "nothing to clean", ""}};
  };
  RemakeGC();
  // Need 0 aims for 1.5 GiB plus 1 GiB free.
  free_ = kGiB;
  roomKind = "temp-files";
  roomFrom = 1536 * kMiB - 1;
  auto r = gc_->MakeRoom(ctx_, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "make-room");
  EXPECT_FALSE(r->met);
  EXPECT_EQ(cleaned, (std::vector<std::string>{"npm-cache", "yarn-pnpm-cache", "temp-files", "simulator-logs",
                                               "python-cache", "go-build-cache"}));
  ASSERT_EQ(r->actions.size(), 1u);
  EXPECT_EQ(ToJSON(r->actions[0]).dump(), "{\"what\":\"Cleared the temp-files\",\"freed\":1610612735}");

  // One byte more is enough: the kinds after it are left alone.
  cleaned.clear();
  free_ = kGiB;
  roomFrom = 1536 * kMiB;
  r = gc_->MakeRoom(ctx_, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->met);
  EXPECT_EQ(r->freeAfter, 2560 * kMiB);
  EXPECT_EQ(cleaned, (std::vector<std::string>{"npm-cache", "yarn-pnpm-cache", "temp-files"}));

  // On a managed computer an npm cache over 2 GiB is cleared first; here
  // that alone makes the room, so no relief runs.
  gcDeps_.Managed = true;
  gcDeps_.NpmCache = tmp_.Join("npm");
  RemakeGC();
  Big(gcDeps_.NpmCache + "/_cacache/blob", 2 * kGiB);
  cleaned.clear();
  free_ = kGiB;
  roomKind = "npm-cache";
  gc_->capNpmCache(ctx_);
  EXPECT_TRUE(cleaned.empty());  // at the cap, not over it
  Big(gcDeps_.NpmCache + "/_cacache/more", 1);
  EXPECT_FALSE(gc_->MakeRoom(ctx_, 0));
  EXPECT_EQ(cleaned, (std::vector<std::string>{"npm-cache"}));
}

TEST_F(StorageTest, PressureCheckBacksOffAfterAReliefThatFellShort) {
  free_ = 3 * kGiB;
  gc_->checkPressure(ctx_);
  const int64_t first = nowMs_;
  ASSERT_TRUE(Stored().lastRelieve);
  EXPECT_EQ(Stored().lastRelieve->at, first);
  EXPECT_EQ(Stored().lastRelieve->freeAfter, 3 * kGiB);
  struct Step {
    int64_t later;
    uint64_t free;
    bool runs;
  } steps[] = {
      {60'000, 3 * kGiB, false},        // the same free space within 6 hours
      {60'000, 2600 * kMiB, false},     // fell by less than 512 MiB
      {60'000, 2560 * kMiB, true},      // fell by 512 MiB
      {6 * 3'600'000, 2560 * kMiB, true},  // 6 hours after the last relief
      {60'000, 20 * kGiB, false},       // above the floor
  };
  for (const auto& s : steps) {
    nowMs_ += s.later;
    free_ = s.free;
    const int64_t before = Stored().lastRelieve->at;
    gc_->checkPressure(ctx_);
    EXPECT_EQ(Stored().lastRelieve->at != before, s.runs) << s.free;
    if (s.runs) {
      EXPECT_EQ(Stored().lastRelieve->at, nowMs_.load());
    }
  }
  // Unmanaged computers get no notice from the pressure check.
  EXPECT_TRUE(Notes().empty());
}

TEST_F(StorageTest, LowSpaceNoticesComeAtMostOnceADay) {
  gcDeps_.Managed = true;
  WithoutWorkspaces();
  free_ = 2 * kGiB;  // managed 100 GiB: floor 25 GiB
  gc_->checkPressure(ctx_);
  auto notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Your cloud desktop is low on space");
  EXPECT_EQ(notes[0].body, "2 GB free. Free up space, or add storage under Manage cloud desktop.");
  EXPECT_EQ(notes[0].link, "quenlor://device/dev1/storage");
  EXPECT_EQ(Stored().lastNotify, nowMs_.load());

  nowMs_ += 23 * 3'600'000;
  gc_->notifyLow(ctx_, kGB);
  gc_->checkLow(ctx_);
  EXPECT_EQ(Notes().size(), 1u);

  nowMs_ += 3'600'000;
  gcDeps_.Managed = false;
  RemakeGC();
  gc_->checkLow(ctx_);
  notes = Notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].title, "This computer is low on space");
  EXPECT_EQ(notes[1].body, "2 GB free. Open Free up space to see what can go.");

  // What may go adds up to exactly 1 GiB (what is in use does not count).
  gcDeps_.Env.Suggest = [](const base::Stop&, const ModelUsedFunc&) {
    Suggestion free, busy;
    free.id = "a";
    free.bytes = kGiB;
    busy.id = "b";
    busy.bytes = 5 * kGiB;
    busy.inUse = "A build is running";
    return std::vector<Suggestion>{free, busy};
  };
  RemakeGC();
  nowMs_ += 24 * 3'600'000;
  gc_->notifyLow(ctx_, 5 * kGB);
  notes = Notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2].body, "5 GB free. You can free up about 1 GB in Free up space.");
}

TEST_F(StorageTest, SuggestionsOfHelperCopiesAndApply) {
  // Helper copies are in use only for the chat that made them; the real clock.
  wsDeps_.Now = nullptr;
  gcDeps_.Now = nullptr;
  RemakeBoth();
  std::string small = repo_ + "/helpers/small";
  std::string exact = repo_ + "/helpers/exact";
  Git(repo_, {"worktree", "add", "-q", "-b", "small", small});
  Git(repo_, {"worktree", "add", "-q", "-b", "exact", exact});
  Git(exact, {"commit", "-q", "--allow-empty", "-m", "helper work"});
  Big(small + "/big/blob", kHelperMinBytes - 1 - workspaces::TreeBytes(ctx_, small).bytes);
  Big(exact + "/big/blob", kHelperMinBytes - workspaces::TreeBytes(ctx_, exact).bytes);

  auto list = gc_->Suggestions(ctx_, false);
  std::vector<Suggestion> helpers;
  for (const auto& s : list)
    if (s.group == "helper-copies") helpers.push_back(s);
  ASSERT_EQ(helpers.size(), 1u) << ToJSON(list).dump();
  EXPECT_EQ(helpers[0].id, "helper:" + exact);
  EXPECT_EQ(helpers[0].label, "proj \u00b7 exact");
  EXPECT_EQ(helpers[0].bytes, kHelperMinBytes);
  EXPECT_EQ(helpers[0].detail,
            "A copy of proj a helper agent made for a chat. Removing it keeps its saved history, so nothing in it is "
            "lost for good. 1 saved change in it aren't in the project; they stay in its history.");
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.bytes > b.bytes; }));

  // Within 10 minutes the list comes from the cache; fresh measures again.
  WriteFile(small + "/notes.txt", "0123456789");
  EXPECT_EQ(ToJSON(gc_->Suggestions(ctx_, false)), ToJSON(list));
  EXPECT_EQ(gc_->Suggestions(ctx_, true).size(), list.size() + 1);

  auto results = gc_->Apply(ctx_, {"helper:" + exact, "output:/nowhere", "xcode-derived"});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].error, "");
  EXPECT_EQ(results[0].freed, kHelperMinBytes);
  EXPECT_FALSE(Exists(exact));
  EXPECT_EQ(results[1].error, "not a project in the files root");
  EXPECT_EQ(results[2].error, std::string(kNoEngine));
  EXPECT_EQ(ToJSON(results[2]).dump(),
            "{\"id\":\"xcode-derived\",\"freed\":0,\"error\":\"" + std::string(kNoEngine) + "\"}");

  WithoutWorkspaces();
  results = gc_->Apply(ctx_, {"output:" + repo_, "other:" + repo_ + "|big"});
  EXPECT_EQ(results[0].error, std::string(kNoProjects));
  EXPECT_EQ(results[1].error, std::string(kNoProjects));
  EXPECT_TRUE(gc_->Suggestions(ctx_, true).empty());
}

TEST_F(StorageTest, ReserveIsReleasedWhenFullAndHeldAgainWithRoom) {
  gcDeps_.Managed = true;
  gcDeps_.ReservePath = tmp_.Join("home/.quenlor/space-reserve");
  fs::create_directories(fs::path(gcDeps_.ReservePath).parent_path());
  std::vector<bool> paused;
  gcDeps_.OnFull = [&](bool on) { paused.push_back(on); };
  RemakeGC();
  const std::string reserve = gcDeps_.ReservePath;

  free_ = 64 * kMiB;  // not under 64 MiB; too little to hold the reserve
  EXPECT_FALSE(gc_->checkReserve());
  EXPECT_FALSE(gc_->Full());
  EXPECT_FALSE(Exists(reserve));

  free_ = 2 * kGiB;  // room: the reserve is written
  EXPECT_FALSE(gc_->checkReserve());
  struct stat st{};
  ASSERT_EQ(::stat(reserve.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kReserveBytes);
  // Real blocks, not a sparse or compressed file.
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kReserveBytes);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Exists(reserve + ".tmp"));

  free_ = 63 * kMiB;
  EXPECT_TRUE(gc_->checkReserve());
  EXPECT_FALSE(Exists(reserve));
  EXPECT_TRUE(gc_->Full());
  EXPECT_TRUE(Stored().full);
  EXPECT_EQ(paused, std::vector<bool>{true});
  ASSERT_EQ(Notes().size(), 1u);
  EXPECT_EQ(Notes()[0].title, "Your cloud computer is full");

  // After a restart the pause is applied again at once.
  std::vector<bool> again;
  Deps restart = gcDeps_;
  restart.OnFull = [&](bool on) { again.push_back(on); };
  auto restarted = std::make_shared<GC>(std::move(restart));
  restarted->ApplyFull();
  EXPECT_EQ(again, std::vector<bool>{true});

  free_ = 711 * kMiB;
  EXPECT_FALSE(gc_->checkReserve());
  EXPECT_TRUE(gc_->Full());
  free_ = 712 * kMiB;
  EXPECT_FALSE(gc_->checkReserve());
  EXPECT_FALSE(gc_->Full());
  EXPECT_FALSE(Stored().full);
  EXPECT_EQ(paused, (std::vector<bool>{true, false}));
  ASSERT_EQ(::stat(reserve.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kReserveBytes);

  // A disk that cannot be read changes nothing.
  diskOk_ = false;
  EXPECT_FALSE(gc_->checkReserve());
  EXPECT_TRUE(Exists(reserve));
}

TEST_F(StorageTest, RunLoopSweepsAndChecksPressureOnItsTimers) {
  std::string done = Chat("done", true);
  Timers quiet;
  quiet.lowFirst = quiet.sweepFirst = quiet.modelEvery = quiet.pressureEvery = quiet.reserveEvery = 1h;

  // Inactive: the timers fire, but no job runs.
  std::atomic<int> asked{0};
  gcDeps_.Periods = quiet;
  gcDeps_.Periods.sweepFirst = gcDeps_.Periods.sweepIdle = 20ms;
  gcDeps_.Periods.pressureEvery = 20ms;
  RemakeGC();
  gc_->SetActive([&] {
    ++asked;
    return false;
  });
  base::Stop stop;
  std::thread loop([&] { gc_->Run(stop); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return asked >= 6; }, 30s));
  stop.Raise();
  loop.join();
  EXPECT_EQ(diskReads_, 0);
  EXPECT_TRUE(Exists(done));
  EXPECT_FALSE(gc_->LastSweep());

  // Active: the sweep timer's sweep removes the idle workspace.
  gcDeps_.Periods = quiet;
  gcDeps_.Periods.sweepFirst = 20ms;
  RemakeGC();
  base::Stop stop2;
  std::thread loop2([&] { gc_->Run(stop2); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return gc_->LastSweep().has_value(); }, 30s));
  stop2.Raise();
  loop2.join();
  EXPECT_FALSE(Exists(done));

  // The pressure timer's check reads the disk on every period and relieves.
  gcDeps_.Periods = quiet;
  gcDeps_.Periods.pressureEvery = 20ms;
  RemakeGC();
  free_ = 50 * kGiB;
  diskReads_ = 0;
  base::Stop stop3;
  std::thread loop3([&] { gc_->Run(stop3); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return diskReads_ >= 3; }, 30s));
  free_ = 1 * kGiB;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Stored().lastRelieve.has_value(); }, 30s));
  const auto raised = std::chrono::steady_clock::now();
  stop3.Raise();
  loop3.join();
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 10s);
  EXPECT_EQ(Stored().lastRelieve->reason, "low-space");
}

/// Runs fn on a thread of its own mount namespace in which a tmpfs of the
/// given size is mounted on dir; why it could not, or "".
std::string OnSmallVolume(const std::string& dir, const std::string& size, const std::function<void()>& fn) {
  std::string why;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      why = "unshare: " + base::ErrnoError(errno).message();
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      why = "mount: " + base::ErrnoError(errno).message();
      return;
    }
    fn();
    ::umount2(dir.c_str(), MNT_DETACH);
  }).join();
  return why;
}

// A volume that is really full: the reserve cannot be written and leaves
// nothing behind, and the collector, reading the volume's own figures,
// releases the reserve that is there and pauses chats and terminals.
TEST_F(StorageTest, OnARealFullVolumeTheReserveFailsAndIsReleased) {
  const std::string vol = tmp_.Join("vol");
  fs::create_directories(vol);
  const std::string why = OnSmallVolume(vol, "32m", [&] {
    const std::string reserve = vol + "/space-reserve";
    auto w = writeReserve(reserve, kReserveBytes);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), base::PathError("allocate", reserve + ".tmp", ENOSPC).message());
    EXPECT_FALSE(Exists(reserve + ".tmp"));
    auto d = sysinfo::DiskAt(vol);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_GT(d->FreeBytes, 30 * kMiB);  // the failed write's blocks are free again

    ASSERT_TRUE(base::WriteFileAtomic(reserve, "a smaller reserve of an earlier run"));
    std::vector<bool> paused;
    gcDeps_.Managed = true;
    gcDeps_.ReservePath = reserve;
    gcDeps_.Disk = [&] { return sysinfo::DiskAt(vol); };
    gcDeps_.OnFull = [&](bool on) { paused.push_back(on); };
    RemakeGC();
    EXPECT_TRUE(gc_->checkReserve());
    EXPECT_FALSE(Exists(reserve));
    EXPECT_TRUE(gc_->Full());
    EXPECT_EQ(paused, std::vector<bool>{true});
  });
  if (!why.empty()) GTEST_SKIP() << "this machine lets the test mount no volume of its own: " << why;
}

}  // namespace
}  // namespace quenlor::storagegc
