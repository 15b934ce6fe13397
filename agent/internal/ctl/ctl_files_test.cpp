// The files group against a real files service on a temporary folder: the
// answer and error of every kind, the inline/stream rule of reads and the
// "file-" stream itself (order, back-pressure, a client that walks away,
// a channel that does not open), and the gate.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/files_requests_test.h"
#include "agent/internal/files/files.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

using peer::testing::FakeChannel;
using peer::testing::FakeOpener;
using peer::testing::RecordingHandler;
using testsupport::TempDir;
using testsupport::WaitUntil;
using R = v1::CtlRequest;
using testing::FilesList;
using testing::FilesStat;
using testing::FilesRead;
using testing::FilesMkdir;
using testing::FilesWrite;
using testing::FilesRemove;
using testing::Slurp;
using testing::Pattern;

/// A files root with a real service on it, and a "ctl" channel bound to a
/// control object made as the daemon makes one.
struct Harness {
  explicit Harness(bool filesFlag = true, bool withService = true, const std::string& folder = "") {
    root = std::make_unique<TempDir>();
    auto s = files::Service::New(folder.empty() ? root->path() : folder);
    EXPECT_TRUE(s) << s.error().message();
    if (s) svc = *s;
    Deps deps;
    deps.Features.Files = filesFlag;
    if (withService) deps.Files = svc;
    log = std::make_shared<RecordingHandler>();
    ch = std::make_shared<FakeChannel>("ctl");
    opener = std::make_shared<FakeOpener>();
    ctl = ServeCtl(ch, deps, opener, base::Logger(log), nullptr);
  }
  ~Harness() {
    (void)ch->Close();
    for (auto& o : opener->Opened()) (void)o->Close();
  }

  void Send(const R& req) { ch->Deliver(req.SerializeAsString()); }
  /// Sends the request and returns its answer (the next one on "ctl").
  v1::CtlResponse Call(R req) {
    req.set_req_id(++lastId);
    size_t before = ch->SentCount();
    Send(req);
    EXPECT_TRUE(WaitUntil([&] { return ch->SentCount() > before; }));
    auto sent = ch->Sent();
    v1::CtlResponse r;
    if (sent.size() > before) {
      EXPECT_TRUE(r.ParseFromString(sent[before]));
    }
    EXPECT_EQ(r.req_id(), lastId);
    return r;
  }
  /// The channel still serves: a ping gets its ok.
  void ExpectServing() {
    R p;
    p.mutable_ping();
    EXPECT_EQ(Call(p).body_case(), v1::CtlResponse::kOk);
  }

  std::unique_ptr<TempDir> root;
  std::shared_ptr<files::Service> svc;
  std::shared_ptr<RecordingHandler> log;
  std::shared_ptr<FakeChannel> ch;
  std::shared_ptr<FakeOpener> opener;
  std::shared_ptr<Ctl> ctl;
  uint64_t lastId = 0;
};


/// Descriptors of this process open on the file.
int OpenCount(const std::string& path) {
  int n = 0;
  const std::string want = std::filesystem::canonical(path).string();
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string() == want) n++;
  }
  return n;
}

void ExpectError(const v1::CtlResponse& r, int code, const std::string& msg, bool prefix = false) {
  ASSERT_EQ(r.body_case(), v1::CtlResponse::kError) << r.ShortDebugString();
  EXPECT_EQ(static_cast<int>(r.error().code()), code) << r.error().message();
  if (prefix)
    EXPECT_EQ(r.error().message().substr(0, msg.size()), msg) << r.error().message();
  else
    EXPECT_EQ(r.error().message(), msg);
}

TEST(CtlFiles, EveryKindAnswersThroughTheServiceAndEveryRefusalLeavesTheChannelServing) {
  Harness h;
  TempDir outside;
  outside.Write("secret.txt", "keep");
  std::filesystem::create_symlink(outside.path(), h.root->Join("out"));
  h.root->Write("app/main.c", "int main;");
  h.root->Write("app/lib/x.h", "");
  h.root->Write("notes.txt", "hello");

  // Listing: folders first, then files, by name.
  auto a = h.Call(FilesList("/app"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kFilesListResult) << a.ShortDebugString();
  EXPECT_EQ(a.files_list_result().path(), "/app");
  ASSERT_EQ(a.files_list_result().entries_size(), 2);
  EXPECT_EQ(a.files_list_result().entries(0).name(), "lib");
  EXPECT_TRUE(a.files_list_result().entries(0).is_dir());
  EXPECT_EQ(a.files_list_result().entries(1).name(), "main.c");
  EXPECT_EQ(a.files_list_result().entries(1).size(), 9);

  a = h.Call(FilesStat("/notes.txt"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kFilesStatResult) << a.ShortDebugString();
  EXPECT_EQ(a.files_stat_result().entry().name(), "notes.txt");
  EXPECT_EQ(a.files_stat_result().entry().size(), 5);
  EXPECT_FALSE(a.files_stat_result().entry().is_dir());

  EXPECT_EQ(h.Call(FilesMkdir("/made/deep")).body_case(), v1::CtlResponse::kOk);
  EXPECT_TRUE(std::filesystem::is_directory(h.root->Join("made/deep")));
  EXPECT_EQ(h.Call(FilesWrite("/made/deep/new.txt", "fresh")).body_case(), v1::CtlResponse::kOk);
  EXPECT_EQ(Slurp(h.root->Join("made/deep/new.txt")), "fresh");
  EXPECT_EQ(h.Call(FilesWrite("/made/deep/new.txt", "again", true)).body_case(), v1::CtlResponse::kOk);
  EXPECT_EQ(Slurp(h.root->Join("made/deep/new.txt")), "again");
  EXPECT_EQ(h.Call(FilesRemove("/made/deep/new.txt")).body_case(), v1::CtlResponse::kOk);
  EXPECT_FALSE(std::filesystem::exists(h.root->Join("made/deep/new.txt")));
  EXPECT_EQ(h.Call(FilesRemove("/made", true)).body_case(), v1::CtlResponse::kOk);
  EXPECT_FALSE(std::filesystem::exists(h.root->Join("made")));

  // Refusals, each followed by a request that must still be answered.
  struct Case {
    const char* name;
    R req;
    int code;
    std::string msg;
    bool prefix;
  };
  const Case cases[] = {
      {"list missing", FilesList("/nope"), kCodeNotFound, "files: not found", true},
      {"stat missing", FilesStat("/app/nope.c"), kCodeNotFound, "files: not found", true},
      {"read missing", FilesRead("/nope.txt"), kCodeNotFound, "files: not found", true},
      {"list through a link out", FilesList("/out"), kCodePermissionDenied, "files: path escapes root", true},
      {"stat through a link out", FilesStat("/out/secret.txt"), kCodePermissionDenied, "files: path escapes root", true},
      {"read through a link out", FilesRead("/out/secret.txt"), kCodePermissionDenied, "files: path escapes root", true},
      {"write through a link out", FilesWrite("/out/secret.txt", "gone", true), kCodePermissionDenied,
       "files: path escapes root", true},
      {"remove through a link out", FilesRemove("/out/secret.txt"), kCodePermissionDenied, "files: path escapes root",
       true},
      {"remove the root", FilesRemove("/", true), kCodeInvalidArgument,
       "files: invalid request: refusing to remove the files root", false},
      {"remove a full folder", FilesRemove("/app"), kCodeInvalidArgument,
       "files: invalid request: /app is a non-empty directory (pass recursive)", false},
      {"write without overwrite", FilesWrite("/notes.txt", "x"), kCodeInternal, "files: already exists: /notes.txt",
       false},
      {"write over the limit", FilesWrite("/big.bin", std::string(files::kMaxWriteBytes + 1, 'b')), kCodeInternal,
       "files: write of 4194305 bytes exceeds 4194304 limit", false},
      {"read a folder", FilesRead("/app"), kCodeInternal, "files: /app is a directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(h.Call(c.req), c.code, c.msg, c.prefix);
    h.ExpectServing();
  }
  EXPECT_EQ(Slurp(outside.Join("secret.txt")), "keep");
  EXPECT_EQ(Slurp(h.root->Join("notes.txt")), "hello");
  EXPECT_FALSE(std::filesystem::exists(h.root->Join("big.bin")));
  EXPECT_TRUE(h.opener->Labels().empty()) << "no refusal opens a channel";
}

TEST(CtlFiles, TheGateNeedsTheFlagAndTheService) {
  for (auto [flag, service] : {std::pair{false, true}, std::pair{true, false}}) {
    SCOPED_TRACE(std::string("flag ") + (flag ? "on" : "off") + ", service " + (service ? "present" : "absent"));
    Harness h(flag, service);
    h.root->Write("a.txt", "a");
    for (const R& req : {FilesList("/"), FilesStat("/a.txt"), FilesRead("/a.txt"), FilesMkdir("/d"), FilesWrite("/b.txt", "b"),
                         FilesRemove("/a.txt")}) {
      ExpectError(h.Call(req), kCodeFeatureDisabled, "files feature is disabled on this agent");
    }
    EXPECT_TRUE(std::filesystem::exists(h.root->Join("a.txt")));
    EXPECT_FALSE(std::filesystem::exists(h.root->Join("d")));
    EXPECT_FALSE(std::filesystem::exists(h.root->Join("b.txt")));
    h.ExpectServing();
  }
}

/// What a client gets for one read: the answer and, when it streams, every
/// message of its channel once the channel has closed.
struct ReadOutcome {
  v1::CtlResponse answer;
  std::shared_ptr<FakeChannel> ch;
  std::string bytes;
};

ReadOutcome DoRead(Harness& h, const R& req) {
  ReadOutcome out;
  size_t opened = h.opener->Opened().size();
  out.answer = h.Call(req);
  if (out.answer.body_case() != v1::CtlResponse::kFilesReadStart ||
      out.answer.files_read_start().channel_label().empty())
    return out;
  auto all = h.opener->Opened();
  EXPECT_EQ(all.size(), opened + 1);
  if (all.size() <= opened) return out;
  out.ch = all[opened];
  EXPECT_TRUE(WaitUntil([&] { return out.ch->Closed(); }, std::chrono::seconds(30)));
  for (const auto& m : out.ch->Sent()) {
    EXPECT_LE(m.size(), kFileStreamChunk);
    EXPECT_FALSE(m.empty());
    out.bytes += m;
  }
  return out;
}

TEST(CtlFiles, SmallWholeFilesComeInlineAndEverythingElseStreams) {
  Harness h;
  const std::string big = Pattern(3 * 1024 * 1024 + 123);
  h.root->Write("empty", "");
  h.root->Write("at-limit", Pattern(kFilesInlineMax));
  h.root->Write("over-limit", Pattern(kFilesInlineMax + 1));
  h.root->Write("five", "01234");
  h.root->Write("big", big);

  struct Case {
    const char* name;
    R req;
    bool inlined;
    uint64_t size;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty file", FilesRead("/empty"), true, 0, ""},
      {"exactly the limit", FilesRead("/at-limit"), true, kFilesInlineMax, Pattern(kFilesInlineMax)},
      {"one byte over", FilesRead("/over-limit"), false, kFilesInlineMax + 1, Pattern(kFilesInlineMax + 1)},
      {"a length streams", FilesRead("/five", 0, 10), false, 5, "01234"},
      {"an offset streams", FilesRead("/five", 1), false, 4, "1234"},
      {"offset and length", FilesRead("/five", 1, 3), false, 3, "123"},
      {"offset past the end", FilesRead("/five", 99), false, 0, ""},
      {"a large file", FilesRead("/big"), false, big.size(), big},
      {"a large file from the middle", FilesRead("/big", 20000, 40000), false, 40000, big.substr(20000, 40000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOutcome got = DoRead(h, c.req);
    ASSERT_EQ(got.answer.body_case(), v1::CtlResponse::kFilesReadStart) << got.answer.ShortDebugString();
    const auto& start = got.answer.files_read_start();
    EXPECT_EQ(start.size(), c.size);
    if (c.inlined) {
      EXPECT_TRUE(start.channel_label().empty());
      EXPECT_TRUE(start.inline_content() == c.bytes)
          << "inline content of " << start.inline_content().size() << " bytes";
      EXPECT_EQ(got.ch, nullptr);
    } else {
      EXPECT_EQ(start.channel_label(), "file-" + std::to_string(h.lastId));
      EXPECT_TRUE(start.inline_content().empty());
      ASSERT_NE(got.ch, nullptr);
      EXPECT_EQ(got.ch->Label(), start.channel_label());
      EXPECT_EQ(got.bytes.size(), c.bytes.size());
      EXPECT_TRUE(got.bytes == c.bytes) << "the streamed bytes differ";
    }
  }
  EXPECT_FALSE(h.log->Has(base::Level::Warn, "file stream aborted"));
  EXPECT_EQ(OpenCount(h.root->Join("big")), 0);
  h.ExpectServing();
}

TEST(CtlFiles, TheAnswerGoesFirstAndTheStreamWaitsForRoom) {
  Harness h;
  const std::string content = Pattern(200000);
  h.root->Write("f.bin", content);
  // The client's buffer is full from the start: not one byte may go until it drains.
  h.opener->bufferedOnOpen = kFileHighWater;
  auto a = h.Call(FilesRead("/f.bin"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kFilesReadStart) << a.ShortDebugString();
  EXPECT_EQ(a.files_read_start().size(), content.size());
  ASSERT_EQ(h.opener->Opened().size(), 1u);
  auto fch = h.opener->Opened()[0];
  // Taken while the request was handled: a client that stops sending right
  // after it finds the stream owed.
  EXPECT_EQ(fch->Holds(), 1);
  h.ExpectServing();  // the stream holds up no request
  EXPECT_EQ(fch->SentCount(), 0u);
  EXPECT_FALSE(fch->Closed());

  // A client that sees the channel close may take the file as released.
  // Counted on the stream's thread, beside other threads that open and close
  // descriptors: nothing in the count may throw.
  std::atomic<int> open_at_close = -1;
  const std::string want = std::filesystem::canonical(h.root->Join("f.bin")).string();
  fch->WhenClosed([&] {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(it->path(), link_ec);
      if (!link_ec && target.string() == want) n++;
    }
    open_at_close = n;
  });
  fch->SetBuffered(kFileLowWater);
  // The close's callback runs once the channel counts as closed: wait for it.
  ASSERT_TRUE(WaitUntil([&] { return fch->Closed() && open_at_close.load() != -1; }, std::chrono::seconds(30)));
  EXPECT_EQ(open_at_close.load(), 0) << "the file was still open when the channel closed";
  std::string got;
  for (const auto& m : fch->Sent()) got += m;
  EXPECT_TRUE(got == content);
  EXPECT_EQ(fch->Holds(), 0);
}

TEST(CtlFiles, AClientThatClosesTheFileChannelMidStreamEndsItQuietly) {
  Harness h;
  const std::string path = h.root->Write("f.bin", Pattern(1 << 20));
  h.opener->bufferedOnOpen = kFileHighWater;
  auto a = h.Call(FilesRead("/f.bin"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kFilesReadStart) << a.ShortDebugString();
  auto fch = h.opener->Opened().at(0);
  ASSERT_TRUE(WaitUntil([&] { return fch->Holds() == 1; })) << "the stream holds its channel while it waits";
  EXPECT_EQ(OpenCount(path), 1) << "and the file";

  (void)fch->Close();  // the client goes away while the writer waits for room
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(path) == 0 && fch->Holds() == 0; }, std::chrono::seconds(30)))
      << "the file and the channel's hold are released";
  EXPECT_EQ(fch->SentCount(), 0u);
  EXPECT_FALSE(h.log->Has(base::Level::Warn, "file stream aborted"));
  h.ExpectServing();
}

TEST(CtlFiles, AFileChannelThatFailsIsAnsweredAndLogged) {
  Harness h;
  const std::string path = h.root->Write("f.bin", Pattern(100000));

  // The channel does not open: code 4 with the opener's reason, file closed.
  h.opener->fail = true;
  ExpectError(h.Call(FilesRead("/f.bin")), kCodeInternal, "open file channel: data channel did not open in time");
  EXPECT_EQ(h.opener->Labels().back(), "file-" + std::to_string(h.lastId));
  EXPECT_EQ(OpenCount(path), 0);
  h.ExpectServing();

  // It opens but refuses to carry the bytes: the stream is cut short, said
  // so, and closed.
  h.opener->fail = false;
  h.opener->failSendsOnOpen = 1000;
  auto a = h.Call(FilesRead("/f.bin"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kFilesReadStart) << a.ShortDebugString();
  auto fch = h.opener->Opened().at(0);
  ASSERT_TRUE(WaitUntil([&] { return fch->Closed(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(WaitUntil([&] { return h.log->Has(base::Level::Warn, "file stream aborted"); }));
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(path) == 0; }));
  h.ExpectServing();
}

TEST(CtlFiles, AFileThatGivesLessThanItsSizeIsOpenedAgainAndStreamed) {
  // Kernel attribute files claim a whole page and give a few bytes: to the
  // read they look like a small file that shrank after it was opened.
  const std::string folder = "/sys/devices/system/cpu";
  const std::string content = Slurp(folder + "/online");
  std::error_code ec;
  const auto claimed = std::filesystem::file_size(folder + "/online", ec);
  if (ec || content.empty() || claimed <= content.size() || claimed > kFilesInlineMax)
    GTEST_SKIP() << "no attribute file that claims more than it gives";
  Harness h(true, true, folder);
  ReadOutcome got = DoRead(h, FilesRead("/online"));
  ASSERT_EQ(got.answer.body_case(), v1::CtlResponse::kFilesReadStart) << got.answer.ShortDebugString();
  EXPECT_EQ(got.answer.files_read_start().size(), claimed) << "the size of the second opening";
  EXPECT_TRUE(got.answer.files_read_start().inline_content().empty());
  ASSERT_NE(got.ch, nullptr) << "streamed, not answered inline";
  EXPECT_EQ(got.bytes, content);
  EXPECT_FALSE(h.log->Has(base::Level::Warn, "file stream aborted"));
  h.ExpectServing();
}

TEST(CtlFiles, WithoutAWayBackToTheClientAStreamedReadIsRefused) {
  TempDir root;
  root.Write("f.bin", Pattern(kFilesInlineMax + 1));
  root.Write("small", "s");
  auto svc = files::Service::New(root.path());
  ASSERT_TRUE(svc) << svc.error().message();
  Deps deps;
  deps.Files = *svc;
  auto log = std::make_shared<RecordingHandler>();
  auto ch = std::make_shared<FakeChannel>("ctl");
  auto ctl = ServeCtl(ch, deps, nullptr, base::Logger(log), nullptr);
  R req = FilesRead("/f.bin");
  req.set_req_id(7);
  ch->Deliver(req.SerializeAsString());
  req = FilesRead("/small");
  req.set_req_id(8);
  ch->Deliver(req.SerializeAsString());
  ASSERT_TRUE(WaitUntil([&] { return ch->SentCount() == 2; }));
  v1::CtlResponse a, b;
  ASSERT_TRUE(a.ParseFromString(ch->Sent()[0]));
  ASSERT_TRUE(b.ParseFromString(ch->Sent()[1]));
  EXPECT_EQ(a.req_id(), 7u);
  ExpectError(a, kCodeInternal, "open file channel: no way back to this client");
  EXPECT_EQ(b.req_id(), 8u);
  EXPECT_EQ(b.files_read_start().inline_content(), "s");
  (void)ch->Close();
}

}  // namespace
}  // namespace quenlor::ctl
