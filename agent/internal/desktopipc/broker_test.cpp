#include "agent/internal/desktopipc/broker.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktopipc {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::WaitUntil;

// The desktop application's side of the link: a pipe the broker reads its
// replies from and a pipe whose lines (the broker's requests) are collected.
class Link {
 public:
  Link() {
    EXPECT_EQ(::pipe2(replies_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(requests_, O_CLOEXEC), 0);
    collector_ = std::thread([this] {
      char buf[8192];
      for (ssize_t n; (n = ::read(requests_[0], buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        seen_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Link() {
    broker.reset();
    CloseReplies();
    ::close(replies_[0]);
    ::close(requests_[1]);
    collector_.join();
    ::close(requests_[0]);
  }

  std::shared_ptr<Broker> Start(Options opts = {}) {
    opts.approvals = true;
    opts.updates = true;
    broker = Broker::New(replies_[0], requests_[1], std::move(opts));
    return broker;
  }
  int out() const { return requests_[1]; }

  /// Every complete line the broker wrote so far.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines = base::Split(seen_, '\n');
    lines.pop_back();  // what follows the last line end
    return lines;
  }
  std::string Raw() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  /// Waits for the n-th request line (from 1) and returns its JSON text.
  std::string Request(size_t n) {
    std::string got;
    EXPECT_TRUE(WaitUntil([&] {
      auto lines = Lines();
      if (lines.size() < n) return false;
      got = lines[n - 1];
      return true;
    })) << "request " << n << " never came; seen: " << Raw();
    EXPECT_TRUE(got.starts_with(kLinePrefix)) << got;
    return got.substr(std::min(got.size(), kLinePrefix.size()));
  }
  void Reply(std::string_view line) {
    std::string l(line);
    l += '\n';
    ASSERT_EQ(::write(replies_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  /// Ends the broker's input.
  void CloseReplies() {
    if (replies_[1] >= 0) ::close(replies_[1]);
    replies_[1] = -1;
  }

  std::shared_ptr<Broker> broker;

 private:
  int replies_[2] = {-1, -1};
  int requests_[2] = {-1, -1};
  std::thread collector_;
  std::mutex mu_;
  std::string seen_;
};

TEST(DesktopIPC, FromEnvReadsTheWholeValues) {
  struct Case {
    const char* ipc;
    const char* caps;
    bool broker, approvals, updates;
  } cases[] = {
      {nullptr, nullptr, false, false, false}, {"", "update", false, false, false},
      {"true", "update", false, false, false}, {"3", "update", false, false, false},
      {" 1", "update", false, false, false},   {"1", nullptr, true, false, false},
      {"2", "", true, true, false},            {"1", "check,update", true, false, true},
      {"2", "update", true, true, true},       {"1", "update ", true, false, false},
      {"1", "Update", true, false, false},     {"1", "check, update", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ipc=") + (c.ipc ? c.ipc : "<unset>") + " caps=" + (c.caps ? c.caps : "<unset>"));
    ScopedEnv ipc("QUENLOR_DESKTOP_IPC", c.ipc);
    ScopedEnv caps("QUENLOR_DESKTOP_CAPS", c.caps);
    std::shared_ptr<Broker> b = FromEnv();
    ASSERT_EQ(b != nullptr, c.broker);
    EXPECT_EQ(ApprovalsAvailable(b.get()), c.approvals);
    EXPECT_EQ(UpdatesAvailable(b.get()), c.updates);
  }
}

TEST(DesktopIPC, RequestsGoToTheNamedPipeWhichTheAgentsChildrenNeverGet) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // inherited as the desktop hands it: without close-on-exec
  int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ScopedEnv ipc("QUENLOR_DESKTOP_IPC", "2");
  {
    ScopedEnv fd("QUENLOR_DESKTOP_IPC_FD", std::to_string(pipe_fds[1]).c_str());
    std::shared_ptr<Broker> b = FromEnv();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(::fcntl(pipe_fds[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  // A number that names no pipe (or nothing, or the standard streams) is no
  // way to the desktop.
  for (std::string named : {std::to_string(file), std::string("99999"), std::string("2"), std::string("x")}) {
    SCOPED_TRACE(named);
    ScopedEnv fd("QUENLOR_DESKTOP_IPC_FD", named.c_str());
    EXPECT_EQ(FromEnv(), nullptr);
  }
  ::close(file);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(DesktopIPC, WithoutABrokerEveryOperationSaysSo) {
  base::Stop ctx;
  ReportBusy(nullptr, {"peer"});
  TicketResult t = RequestTicket(nullptr, ctx, "site", "chat", false);
  EXPECT_EQ(t.error, "no Quenlor desktop app is running on this computer");
  EXPECT_EQ(t.ticket, "");
  EXPECT_FALSE(t.final);
  for (auto a : {GetApprovals(nullptr, ctx), SetApprovals(nullptr, ctx, "m", true)}) {
    ASSERT_FALSE(a.Err);
    EXPECT_EQ(a.Err.error().message(), "the Quenlor desktop app on this computer can't hold approvals \u2014 update it");
    EXPECT_FALSE(a.Approvals.Linked);
  }
  auto u = DesktopUpdate(nullptr, ctx, "status", false);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "this Quenlor desktop app can't update from the phone: update it on the computer once");
}

TEST(DesktopIPC, RefusesWhatTheDesktopAppCannotDo) {
  Link link;
  link.broker = Broker::New(-1, link.out(), {});
  base::Stop ctx;
  EXPECT_EQ(GetApprovals(link.broker.get(), ctx).Err.error().message(),
            "the Quenlor desktop app on this computer can't hold approvals \u2014 update it");
  EXPECT_EQ(DesktopUpdate(link.broker.get(), ctx, "check", true).error().message(),
            "this Quenlor desktop app can't update from the phone: update it on the computer once");
}

TEST(DesktopIPC, RequestsAndRepliesRoundTrip) {
  Link link;
  auto b = link.Start();
  base::Stop ctx;

  auto get = std::async(std::launch::async, [&] { return b->GetApprovals(ctx); });
  EXPECT_EQ(link.Request(1), R"({"t":"hosting_approvals_get","id":"a1"})");
  link.Reply(R"({"t":"hosting_approvals","id":"a1","linked":true,"auto_approve":true})");
  auto a = get.get();
  ASSERT_TRUE(a.Err) << a.Err.error().message();
  EXPECT_TRUE(a.Approvals.Linked);
  EXPECT_TRUE(a.Approvals.AutoApprove);

  // The request kind sets auto_approve, so it is written also when false;
  // the desktop application's error comes with its values.
  auto set = std::async(std::launch::async, [&] { return b->SetApprovals(ctx, "phone-7", false); });
  EXPECT_EQ(link.Request(2), R"({"t":"hosting_approvals_set","id":"a2","minter":"phone-7","auto_approve":false})");
  link.Reply("{\"t\":\"hosting_approvals\",\"id\":\"a2\",\"linked\":true,\"error\":\"locked\"}\r");
  a = set.get();
  ASSERT_FALSE(a.Err);
  EXPECT_EQ(a.Err.error().message(), "locked");
  EXPECT_TRUE(a.Approvals.Linked);
  EXPECT_FALSE(a.Approvals.AutoApprove);

  auto ticket = std::async(std::launch::async, [&] { return b->RequestTicket(ctx, "my-site", "Ship it", true); });
  EXPECT_EQ(link.Request(3), R"({"t":"hosting_ticket_request","id":"t3","slug":"my-site","chat":"Ship it","auto_only":true})");
  link.Reply(R"({"t":"hosting_ticket","id":"t3","ticket":"tk","expires_at":"2026-12-27T10:00:00Z","final":true})");
  TicketResult t = ticket.get();
  EXPECT_EQ(t.ticket, "tk");
  EXPECT_EQ(t.expires_at, "2026-12-27T10:00:00Z");
  EXPECT_TRUE(t.final);
  EXPECT_EQ(t.error, "");

  // Empty and false keys stay out.
  auto bare = std::async(std::launch::async, [&] { return b->RequestTicket(ctx, "", "", false); });
  EXPECT_EQ(link.Request(4), R"({"t":"hosting_ticket_request","id":"t4"})");
  link.Reply(R"({"t":"hosting_ticket","id":"t4","error":"declined"})");
  EXPECT_EQ(bare.get().error, "declined");

  auto update = std::async(std::launch::async, [&] { return b->DesktopUpdate(ctx, "apply", true); });
  EXPECT_EQ(link.Request(5), R"({"t":"desktop_update","id":"u5","action":"apply","force":true})");
  link.Reply(R"({"t":"desktop_update","id":"u5","current":"1.2.0","ready":"1.3.0","checked_at":1766800000,)"
             R"("busy":["peer","agent"],"restarting":true,"last_outcome":"ok","error":"later"})");
  auto u = update.get();
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Current, "1.2.0");
  EXPECT_EQ(u->Ready, "1.3.0");
  EXPECT_EQ(u->CheckedAt, 1766800000);
  EXPECT_EQ(u->Busy, (std::vector<std::string>{"peer", "agent"}));
  EXPECT_TRUE(u->Restarting);
  EXPECT_EQ(u->LastOutcome, "ok");
  EXPECT_EQ(u->Error, "later");

  auto status = std::async(std::launch::async, [&] { return b->DesktopUpdate(ctx, "status", false); });
  EXPECT_EQ(link.Request(6), R"({"t":"desktop_update","id":"u6","action":"status"})");
  link.Reply(R"({"t":"desktop_update","id":"u6","checking":"yes"})");
  EXPECT_EQ(status.get().error().message(), "bad reply from the Quenlor desktop app");
}

TEST(DesktopIPC, TheIdAlonePicksTheWaiter) {
  Link link;
  auto b = link.Start();
  base::Stop ctx;
  auto update = std::async(std::launch::async, [&] { return b->DesktopUpdate(ctx, "check", false); });
  link.Request(1);
  auto get = std::async(std::launch::async, [&] { return b->GetApprovals(ctx); });
  link.Request(2);
  // Answers in the other order, one under another kind's name; lines for
  // ids nobody waits for, of unknown kinds or not JSON at all are skipped.
  link.Reply(R"({"t":"hosting_approvals","id":"a9","linked":true})");
  link.Reply(R"({"t":"busy","id":"a2","linked":true})");
  link.Reply("not json");
  link.Reply(R"(["hosting_approvals","a2"])");
  link.Reply(R"({"t":"hosting_approvals","id":2,"linked":true})");
  link.Reply(R"({"t":"hosting_approvals","id":"a2","linked":true})");
  link.Reply(R"({"t":"hosting_ticket","id":"u1","current":"2.0.0","ticket":"x"})");
  auto a = get.get();
  ASSERT_TRUE(a.Err);
  EXPECT_TRUE(a.Approvals.Linked);
  auto u = update.get();
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Current, "2.0.0");
  // A second answer to the same id finds nobody; the next request still works.
  link.Reply(R"({"t":"hosting_approvals","id":"a2","linked":false})");
  auto again = std::async(std::launch::async, [&] { return b->GetApprovals(ctx); });
  EXPECT_EQ(link.Request(3), R"({"t":"hosting_approvals_get","id":"a3"})");
  link.Reply(R"({"t":"hosting_approvals","id":"a3","auto_approve":true})");
  EXPECT_TRUE(again.get().Approvals.AutoApprove);
}

TEST(DesktopIPC, ChatTitlesAreCutAfterEightyCodePoints) {
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\u00e9";  // two bytes each
  EXPECT_EQ(ShortChat(eighty), eighty);
  EXPECT_EQ(ShortChat(eighty + "x"), eighty + "\u2026");
  EXPECT_EQ(ShortChat(std::string(81, 'a')), std::string(80, 'a') + "\u2026");
  EXPECT_EQ(ShortChat(""), "");

  Link link;
  auto b = link.Start();
  base::Stop ctx;
  auto ticket = std::async(std::launch::async, [&] { return b->RequestTicket(ctx, "s", std::string(81, 'c'), false); });
  EXPECT_EQ(link.Request(1), R"({"t":"hosting_ticket_request","id":"t1","slug":"s","chat":")" + std::string(80, 'c') +
                                 "\u2026\"}");
  link.Reply(R"({"t":"hosting_ticket","id":"t1","ticket":"k"})");
  EXPECT_EQ(ticket.get().ticket, "k");
}

TEST(DesktopIPC, BusyLinesCarryTheReasons) {
  Link link;
  auto b = link.Start();
  b->ReportBusy({});
  b->ReportBusy({"peer", "cpu"});
  EXPECT_EQ(link.Request(1), R"({"t":"busy","reasons":[]})");
  EXPECT_EQ(link.Request(2), R"({"t":"busy","reasons":["peer","cpu"]})");
  // Busy reports take no id: the next request is number 1.
  base::Stop ctx;
  auto get = std::async(std::launch::async, [&] { return b->GetApprovals(ctx); });
  EXPECT_EQ(link.Request(3), R"({"t":"hosting_approvals_get","id":"a1"})");
  link.Reply(R"({"t":"hosting_approvals","id":"a1"})");
  EXPECT_TRUE(get.get().Err);
}

TEST(DesktopIPC, TheEndOfTheInputEndsEveryWaitAtOnce) {
  Link link;
  auto b = link.Start();  // a ticket waits 600 seconds by default
  base::Stop ctx;
  auto ticket = std::async(std::launch::async, [&] { return b->RequestTicket(ctx, "s", "c", false); });
  auto update = std::async(std::launch::async, [&] { return b->DesktopUpdate(ctx, "check", false); });
  ASSERT_TRUE(WaitUntil([&] { return link.Lines().size() == 2; }));
  link.CloseReplies();
  ASSERT_EQ(ticket.wait_for(10s), std::future_status::ready);
  TicketResult t = ticket.get();
  EXPECT_EQ(t.error, "the Quenlor desktop app closed");
  EXPECT_FALSE(t.final);
  EXPECT_EQ(update.get().error().message(), "the Quenlor desktop app closed");
  EXPECT_TRUE(b->Closed());
  // Later requests fail at once and nothing more is written.
  EXPECT_EQ(b->GetApprovals(ctx).Err.error().message(), "the Quenlor desktop app closed");
  b->ReportBusy({"peer"});
  EXPECT_EQ(link.Lines().size(), 2u);
}

TEST(DesktopIPC, AnOverlongReplyLineEndsTheLinkAndFailsWhatWaits) {
  auto records = std::make_shared<testsupport::LogRecords>();
  Link link;
  Options opts;
  opts.log = base::Logger(records);
  auto b = link.Start(opts);
  base::Stop ctx;

  // A line that just fits, its line end included, is a reply.
  auto first = std::async(std::launch::async, [&] { return b->GetApprovals(ctx); });
  link.Request(1);
  std::string fits = R"({"t":"hosting_approvals","id":"a1","linked":true})";
  fits += std::string(kMaxReplyLine - 1 - fits.size(), ' ');
  link.Reply(fits);
  auto a = first.get();
  ASSERT_TRUE(a.Err) << a.Err.error().message();
  EXPECT_TRUE(a.Approvals.Linked);

  // A line of 70,000 bytes while a ticket (600 s) and an update (20 s) wait:
  // both end at once, as when the desktop app goes.
  auto ticket = std::async(std::launch::async, [&] { return b->RequestTicket(ctx, "s", "c", false); });
  auto update = std::async(std::launch::async, [&] { return b->DesktopUpdate(ctx, "check", false); });
  ASSERT_TRUE(WaitUntil([&] { return link.Lines().size() == 3; }));
  std::thread writer([&] { link.Reply(R"({"t":"hosting_ticket","id":"t2","ticket":")" + std::string(70000, 'x') + "\"}"); });
  ASSERT_EQ(ticket.wait_for(10s), std::future_status::ready);
  writer.join();
  EXPECT_EQ(ticket.get().error, "the Quenlor desktop app closed");
  ASSERT_EQ(update.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(update.get().error().message(), "the Quenlor desktop app closed");
  EXPECT_TRUE(b->Closed());
  EXPECT_EQ(b->GetApprovals(ctx).Err.error().message(), "the Quenlor desktop app closed");
  b->ReportBusy({"peer"});
  EXPECT_EQ(link.Lines().size(), 3u) << "nothing is written once the link has ended";
  auto warned = records->With("desktop reply line too long; the desktop link is closed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::Level::Warn);
}

TEST(DesktopIPC, WaitsEndOnTheirLimitOrTheContext) {
  Link link;
  Options opts;
  opts.approvals_wait = 50ms;
  opts.update_wait = 50ms;
  auto b = link.Start(opts);
  base::Stop ctx;
  EXPECT_EQ(b->GetApprovals(ctx).Err.error().message(), "no answer from the Quenlor desktop app");
  EXPECT_EQ(b->DesktopUpdate(ctx, "status", false).error().message(), "no answer from the Quenlor desktop app");
  // The late answer finds nobody waiting.
  link.Reply(R"({"t":"hosting_approvals","id":"a1","linked":true})");

  base::Stop cancel;
  auto ticket = std::async(std::launch::async, [&] { return b->RequestTicket(cancel, "s", "", false); });
  link.Request(3);
  cancel.Raise();
  ASSERT_EQ(ticket.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ticket.get().error, "nobody approved the change on this computer in time");
  EXPECT_FALSE(b->Closed());
}

TEST(DesktopIPC, AnUnwritableLinkIsReported) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int replies[2];
  ASSERT_EQ(::pipe2(replies, O_CLOEXEC), 0);
  ::close(p[0]);  // nobody reads the requests
  Options opts;
  opts.approvals = opts.updates = true;
  {
    auto b = Broker::New(replies[0], p[1], opts);
    base::Stop ctx;
    EXPECT_EQ(b->RequestTicket(ctx, "s", "", false).error, "couldn't reach the Quenlor desktop app");
    EXPECT_EQ(b->GetApprovals(ctx).Err.error().message(), "couldn't reach the Quenlor desktop app");
    EXPECT_EQ(b->DesktopUpdate(ctx, "status", false).error().message(), "couldn't reach the Quenlor desktop app");
    b->ReportBusy({"cpu"});  // ignored
  }
  ::close(p[1]);
  ::close(replies[0]);
  ::close(replies[1]);
}

// Request lines and log records share standard error; lines longer than a
// pipe writes in one piece, from many threads at once, must still arrive
// whole.
TEST(DesktopIPC, RequestLinesAndLogRecordsNeverMix) {
  Link link;
  auto b = link.Start();
  base::Logger log(std::make_shared<base::TextHandler>(link.out(), base::Level::Info));
  const std::string reason(3000, 'r');
  const std::string value(9000, 'v');
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        if (i % 2) {
          b->ReportBusy({reason, reason, reason});
        } else {
          log.Info("record", {{"v", value}});
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string busy = std::string(kLinePrefix) + R"({"t":"busy","reasons":[")" + reason + R"(",")" + reason +
                           R"(",")" + reason + R"("]})";
  ASSERT_TRUE(WaitUntil([&] { return link.Lines().size() == kThreads * kEach; })) << link.Lines().size();
  int busyLines = 0, records = 0;
  for (const std::string& line : link.Lines()) {
    if (line == busy) {
      ++busyLines;
    } else if (line.starts_with("time=") && line.ends_with(" level=INFO msg=record v=" + value)) {
      ++records;
    } else {
      ADD_FAILURE() << "mixed line of " << line.size() << " bytes: " << line.substr(0, 120);
      break;
    }
  }
  EXPECT_EQ(busyLines, kThreads / 2 * kEach);
  EXPECT_EQ(records, kThreads / 2 * kEach);
}

}  // namespace
}  // namespace quenlor::desktopipc
