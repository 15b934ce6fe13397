#include "desktop/kv/kv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::kv {
namespace {

using testsupport::TempDir;
using Values = std::vector<std::optional<std::string>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class KvStoreTest : public ::testing::Test {
 protected:
  KvStoreTest() : dir_(tmp_.Join("data/dev.quenlor.desktop/kv")), store_({.dir = [this] { return dir_; }}) {}

  std::string Entry(const std::string& name) const { return base::JoinPath(dir_, name); }
  std::vector<std::string> Names() const { return *base::ReadNames(dir_); }
  std::vector<std::string> Keys() {
    auto k = store_.Keys();
    EXPECT_TRUE(k) << k.error().message();
    return k ? Sorted(*k) : std::vector<std::string>{};
  }
  void Plant(const std::string& name, const std::string& contents) {
    ASSERT_TRUE(base::MkdirAll(dir_));
    ASSERT_TRUE(base::WriteFileVia(Entry(name) + ".planting", Entry(name), contents));
  }

  TempDir tmp_;
  std::string dir_;
  Store store_;
};

TEST_F(KvStoreTest, EntriesAreNamedByTheKeysBytesAndHoldTheValue) {
  const std::string k125(125, 'k'), k126(126, 'k');
  const std::string hashed = "L" + base::HexEncode(base::Sha256(k126));
  struct Case {
    std::string key;
    std::string value;
    std::string file;      // the entry's file name
    std::string contents;  // what the file holds
  } cases[] = {
      {"ab", "value", "6162", "value"},
      {"é", "ü", "c3a9", "ü"},
      {"a/../b", "not a path", "612f2e2e2f62", "not a path"},
      {"ab", "", "6162", ""},
      {"lf", "one\ntwo\n", "6c66", "one\ntwo\n"},
      {k125, "plain", base::HexEncode(k125), "plain"},
      {k126, "hashed", hashed, k126 + "\nhashed"},
      {k126, "", hashed, k126 + "\n"},
      {k126, "one\ntwo\n", hashed, k126 + "\none\ntwo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 10) + " (" + std::to_string(c.key.size()) + " bytes) = " + c.value);
    EXPECT_EQ(EntryNameOf(c.key).name, c.file);
    EXPECT_EQ(EntryNameOf(c.key).hashed, c.file.starts_with("L"));
    ASSERT_TRUE(store_.Set({{c.key, c.value}}));
    EXPECT_EQ(*base::ReadFile(Entry(c.file)), c.contents);
    EXPECT_EQ(ModeOf(Entry(c.file)), 0600u);
    EXPECT_EQ(*store_.Get({c.key}), Values{c.value});
    auto keys = Keys();
    EXPECT_NE(std::find(keys.begin(), keys.end(), c.key), keys.end());
  }
  EXPECT_EQ(base::HexEncode(k125).size(), 250u);
  EXPECT_EQ(hashed.size(), 65u);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(tmp_.Join("data/dev.quenlor.desktop")), 0700u);
  EXPECT_EQ(Names().size(), 6u) << "temporary files left";
}

TEST_F(KvStoreTest, GetSetAndRemoveFollowTheListsTheyAreGiven) {
  // Empty lists: only the folder is made.
  EXPECT_EQ(*store_.Get({}), Values{});
  EXPECT_TRUE(base::IsDir(dir_));
  ASSERT_TRUE(store_.Set({}));
  EXPECT_EQ(Keys(), std::vector<std::string>{});

  ASSERT_TRUE(store_.Set({{"a", "va"}, {"k", "1"}, {"k", "2"}}));
  EXPECT_EQ(*store_.Get({"a", "missing", "a", "k"}), (Values{"va", std::nullopt, "va", "2"}));
  EXPECT_TRUE(store_.Remove({"never-stored", "k"}));
  EXPECT_EQ(*store_.Get({"k", "a"}), (Values{std::nullopt, "va"}));
  EXPECT_EQ(Keys(), std::vector<std::string>{"a"});
}

TEST_F(KvStoreTest, KeysComeFromEntryNamesAndSkipEverythingElse) {
  const std::string long_key(130, 'x');
  ASSERT_TRUE(store_.Set({{"ab", "1"}, {long_key, "2"}}));
  const std::string l64(64, 'f');
  struct Case {
    std::string name;
    std::string contents;
  } planted[] = {
      {"6162.tmp", "leftover of the entry ab"},
      {".0123456789abcdef.tmp", "leftover of a write"},
      {"L" + l64 + ".tmp", "x\ny"},
      {"zz", "not hexadecimal"},
      {"616", "odd length"},
      {"c3", "a lone UTF-8 lead byte"},
      {"\xff\xfe", "a name that is not UTF-8"},
      {"L" + std::string(63, 'f'), "short\nvalue"},
      {"L" + std::string(66, 'f'), "long\nvalue"},
      {"L" + std::string(32, 'f') + "." + std::string(31, 'f'), "dotted\nvalue"},
      {"L" + std::string(63, 'e') + "d", "no line feed"},
      {"L" + std::string(63, 'e') + "c", "\xff\nnot UTF-8"},
      {"4A", "upper case"},
      {"L" + std::string(64, 'E'), "first line\nrest"},
  };
  for (const auto& p : planted) Plant(p.name, p.contents);
  EXPECT_EQ(Keys(), Sorted({"ab", long_key, "J", "first line"}));
  // Both are read under the names the store writes ("4a", the hash of the
  // first line), which these files do not have.
  EXPECT_EQ(*store_.Get({"J", "first line"}), (Values{std::nullopt, std::nullopt}));
}

TEST_F(KvStoreTest, AnEditedOrBrokenHashedFileReadsAsNoValue) {
  const std::string key(200, 'h');
  const std::string file = Entry(EntryNameOf(key).name);
  struct Case {
    const char* name;
    std::string contents;
    std::vector<std::string> keys;
  } cases[] = {
      {"another first line", "other key\nvalue", {"other key"}},
      {"the key as a prefix of the first line", key + "x\nvalue", {key + "x"}},
      {"no line feed", key, {}},
      {"not UTF-8", key + "\n\xff", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_.Set({{key, "value"}}));
    ASSERT_TRUE(base::WriteFileVia(file + ".edit", file, c.contents));
    EXPECT_EQ(*store_.Get({key}), Values{std::nullopt});
    EXPECT_EQ(Keys(), c.keys);
  }
  // A plain entry that is not UTF-8, or a folder in an entry's place, is no value either.
  Plant("6869", "\xc3");
  ASSERT_TRUE(base::MkdirAll(Entry("6a6b")));
  EXPECT_EQ(*store_.Get({"hi", "jk"}), (Values{std::nullopt, std::nullopt}));
}

TEST_F(KvStoreTest, TheEmptyKeyTouchesNeitherTheFolderNorAnyEntry) {
  ASSERT_TRUE(store_.Set({{"a", "1"}}));
  auto st = store_.Set({{"b", "2"}, {"", "x"}, {"c", "3"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + dir_ + ": is a directory");
  // The pairs before the failure stay written, those after it are not tried.
  EXPECT_EQ(*store_.Get({"a", "b", "c", ""}), (Values{"1", "2", std::nullopt, std::nullopt}));
  EXPECT_TRUE(store_.Remove({""}));
  EXPECT_TRUE(store_.Remove({"", "c"}));
  EXPECT_TRUE(base::IsDir(dir_));
  EXPECT_EQ(Names(), (std::vector<std::string>{"61", "62"}));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(KvStoreTest, AFailedWriteStopsTheListAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(store_.Set({{"x", "old"}}));
  // A folder with something in it where the entry "b" goes: the rename fails.
  ASSERT_TRUE(base::MkdirAll(Entry("62/inside")));
  auto st = store_.Set({{"a", "1"}, {"b", "2"}, {"x", "new"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename " + dir_ + "/.")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(".tmp: is a directory")) << st.error().message();
  EXPECT_EQ(*store_.Get({"a", "x"}), (Values{"1", "old"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"61", "62", "78"}));
}

TEST_F(KvStoreTest, AnEntryLargerThanAReadTakesIsRefusedAndTheOldValueStays) {
  constexpr size_t kMax = 64u << 20;
  const std::string key(200, 'h');  // a hashed entry: its file holds the key and a line feed too
  ASSERT_TRUE(store_.Set({{"big", "old"}, {key, "old"}}));
  struct Case {
    std::string key;
    size_t size;
    bool kept;
  } cases[] = {
      {"big", kMax + 1, false}, {key, kMax - key.size(), false}, {"big", kMax, true}, {key, kMax - key.size() - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.key.size()) + "-byte key, " + std::to_string(c.size) + "-byte value");
    const std::string before = *(*store_.Get({c.key}))[0];
    auto st = store_.Set({{"first", "1"}, {c.key, std::string(c.size, 'x')}, {"after", "2"}});
    EXPECT_EQ(*store_.Get({"first"}), Values{"1"});
    if (c.kept) {
      ASSERT_TRUE(st) << st.error().message();
      auto got = *store_.Get({c.key, "after"});
      EXPECT_EQ(got[0].value_or("").size(), c.size);
      EXPECT_EQ(got[1], "2");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "write " + Entry(EntryNameOf(c.key).name) + ": the entry is larger than " +
                                          std::to_string(kMax) + " bytes");
      EXPECT_EQ(*store_.Get({c.key, "after"}), (Values{before, std::nullopt}));
    }
    ASSERT_TRUE(store_.Remove({"first", "after"}));
    EXPECT_EQ(Names().size(), 2u) << "temporary files left";
  }
}

TEST_F(KvStoreTest, AnEntryThatIsALinkIsNoValueAndIsReplacedNotFollowed) {
  const std::string key(130, 'x');
  const std::string outside = tmp_.Write("outside.txt", "outside value");
  const std::string outside_hashed = tmp_.Write("outside-hashed.txt", key + "\nhashed outside");
  ASSERT_TRUE(store_.Set({{"real", "real value"}}));
  struct Case {
    std::string key;
    std::string target;
  } cases[] = {
      {"ab", outside}, {"cd", Entry(EntryNameOf("real").name)}, {key, outside_hashed}, {"ef", "dangling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 10) + " -> " + c.target);
    const std::string entry = Entry(EntryNameOf(c.key).name);
    ASSERT_EQ(::symlink(c.target.c_str(), entry.c_str()), 0);
    EXPECT_EQ(*store_.Get({c.key}), Values{std::nullopt});
    // A plain entry's name is its key; a hashed one's link is not read for it.
    EXPECT_EQ(Keys(), c.key == key ? std::vector<std::string>{"real"} : Sorted({c.key, "real"}));
    // A write puts the entry in the link's place; the file it led to stays.
    ASSERT_TRUE(store_.Set({{c.key, "own"}}));
    EXPECT_EQ(*store_.Get({c.key}), Values{"own"});
    ASSERT_TRUE(store_.Remove({c.key}));
  }
  EXPECT_EQ(*base::ReadFile(outside), "outside value");
  EXPECT_EQ(*base::ReadFile(outside_hashed), key + "\nhashed outside");
  EXPECT_EQ(*store_.Get({"real"}), Values{"real value"});
}

TEST(KvStore, AFolderThatCannotBeMadeFailsEveryCommandBeforeAnyEntry) {
  TempDir tmp;
  const std::string file = tmp.Write("plain-file", "x");
  struct Case {
    const char* name;
    std::function<base::Result<std::string>()> dir;
    std::string error;
  } cases[] = {
      {"under a file", [&]() -> base::Result<std::string> { return file + "/kv"; }, "not a directory"},
      {"no data folder", []() -> base::Result<std::string> { return base::Fail("unknown path"); }, "unknown path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store({.dir = c.dir});
    std::vector<std::string> errors;
    if (auto r = store.Keys(); !r) errors.push_back(r.error().message());
    if (auto r = store.Get({"a"}); !r) errors.push_back(r.error().message());
    if (auto r = store.Set({{"a", "1"}}); !r) errors.push_back(r.error().message());
    if (auto r = store.Remove({"a"}); !r) errors.push_back(r.error().message());
    ASSERT_EQ(errors.size(), 4u);
    for (const auto& e : errors) EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }
  EXPECT_EQ(*base::ReadFile(file), "x");
}

TEST(KvStore, TheDefaultFolderIsInTheUsersDataFolder) {
  TempDir tmp;
  testsupport::ScopedEnv data("XDG_DATA_HOME", tmp.Join("data"));
  EXPECT_EQ(*DefaultDir(), tmp.Join("data") + "/dev.quenlor.desktop/kv");
  Store store;
  ASSERT_TRUE(store.Set({{"k", "v"}}));
  EXPECT_EQ(*base::ReadFile(tmp.Join("data/dev.quenlor.desktop/kv/6b")), "v");
}

TEST_F(KvStoreTest, WritesOfOneKeyAtOnceLeaveAWholeEntryAndNoStrayFile) {
  // With one temporary name per key, one write's rename could move another
  // write's half-written file into place, or fail because the file is gone.
  const std::string plain = "same key", hashed(300, 's');
  constexpr int kWriters = 8, kWrites = 20;
  std::vector<std::string> values;
  for (int w = 0; w < kWriters; ++w) values.push_back(std::string(30000 + 1111 * w, static_cast<char>('a' + w)));
  auto whole = [&](const std::optional<std::string>& v) {
    return !v || std::find(values.begin(), values.end(), *v) != values.end();
  };
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.wait();
      for (int i = 0; i < kWrites; ++i) {
        auto st = store_.Set({{plain, values[w]}, {hashed, values[(w + i) % kWriters]}});
        EXPECT_TRUE(st) << st.error().message();
      }
    });
  }
  go.set_value();
  for (int i = 0; i < kWriters * kWrites; ++i) {
    auto got = store_.Get({plain, hashed});
    ASSERT_TRUE(got);
    EXPECT_TRUE(whole((*got)[0]) && whole((*got)[1])) << "a partial value";
  }
  for (auto& t : threads) t.join();
  auto got = *store_.Get({plain, hashed});
  EXPECT_TRUE(got[0] && got[1] && whole(got[0]) && whole(got[1]));
  EXPECT_EQ(Names(), Sorted({EntryNameOf(plain).name, EntryNameOf(hashed).name}));
  EXPECT_EQ(Keys(), Sorted({plain, hashed}));
}

}  // namespace
}  // namespace quenlor::desktop::kv
