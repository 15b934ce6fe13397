#include "agent/cmd/quenlor/holders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/stop.h"

namespace quenlor::cmd {
namespace {

// A service that records each stop into a shared journal.
struct Recorded {
  std::string name;
  std::vector<std::string>* journal;
  void Close() { journal->push_back(name); }
};

void closeRecorded(Recorded& r) { r.journal->push_back(r.name + " by function"); }

using Held = Handle<Recorded, &Recorded::Close>;

TEST(Holders, EachPartEndsOnceAsItsHolderGoesOrIsGivenAnother) {
  std::vector<std::string> journal;
  {
    Held a(std::make_shared<Recorded>(Recorded{"a", &journal}));
    Handle<Recorded, &closeRecorded> b;
    b = std::make_shared<Recorded>(Recorded{"b", &journal});
    Held empty;
    Held moved(std::move(a));  // a is empty now and stops nothing
    EXPECT_FALSE(a);
    moved = std::make_shared<Recorded>(Recorded{"c", &journal});  // a's service ends here
    EXPECT_EQ(journal, std::vector<std::string>{"a"});
    OnExit undo([&] { journal.push_back("undo"); });
    OnExit later(std::move(undo));
  }
  // Members and locals end in the reverse order of their making.
  EXPECT_EQ(journal, (std::vector<std::string>{"a", "undo", "c", "b by function"}));
}

TEST(Holders, AServiceHeldElsewhereStillStopsWithItsHolder) {
  std::vector<std::string> journal;
  auto shared = std::make_shared<Recorded>(Recorded{"shared", &journal});
  { Held held(shared); }
  EXPECT_EQ(journal, std::vector<std::string>{"shared"});
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(Holders, AThreadIsJoinedAsItsHolderGoesOrIsGivenAnother) {
  base::Stop stop;
  std::atomic<int> ended{0};
  auto task = [&] {
    stop.Wait();
    ended++;
  };
  {
    JoinedThread t(std::thread{task});
    JoinedThread none;
    none.Join();  // nothing to wait for
    stop.Raise();
    t = std::thread(task);  // the first one is joined here
    EXPECT_GE(ended.load(), 1);
  }
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace quenlor::cmd
