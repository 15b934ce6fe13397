#include "pkg/httpc/download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::httpc {
namespace {

using testsupport::StandIn;

std::string Sha256Hex(std::string_view text) {
  base::Digester d(base::DigestKind::kSha256);
  d.Add(text);
  return base::HexEncode(d.Sum());
}

TEST(DownloadToFile, OnlyAWholeCheckedBodyTakesThePlaceOfTheTarget) {
  StandIn server;
  server.Route("GET", "/ok", [](const StandIn::Request&) { return StandIn::Reply(200, "fresh"); });
  server.Route("GET", "/gone", [](const StandIn::Request&) { return StandIn::Reply(410, "gone page"); });
  server.Script("GET", "/cut", {StandIn::Reply::CutOff("par", 100)});
  Client client(Client::Options{});
  auto send = [&client](Request r) { return client.Do(r); };

  struct Case {
    std::string what;
    std::string url;
    size_t cap = 1024;
    std::string want_sum = "";  ///< the digest verify accepts; empty: any
    std::string error = "";     ///< empty: the download takes the target's place
  } cases[] = {
      {"whole and checked", "/ok", 1024, Sha256Hex("fresh")},
      {"refused by the answer check", "/gone", 1024, "", "status 410"},
      {"refused by the digest", "/ok", 1024, std::string(64, '0'), "digest " + Sha256Hex("fresh")},
      {"cut off", "/cut", 1024, "", "wrapped: "},
      {"over the cap", "/ok", 3, "", "wrapped: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const std::string target = dir.Write("f", "old");
    Request req;
    req.url = server.URL() + c.url;
    req.maxResponseBytes = c.cap;
    req.sinkOnlySuccess = true;
    FileDownload to;
    to.path = target;
    to.sync = true;
    to.digest = base::DigestKind::kSha256;
    to.check_answer = [](const Response& resp) -> base::Status {
      if (resp.status != 200) return base::Fail("status " + std::to_string(resp.status));
      return base::Ok();
    };
    to.verify = [&c](std::string_view hex) -> base::Status {
      if (!c.want_sum.empty() && hex != c.want_sum) return base::Fail("digest " + std::string(hex));
      return base::Ok();
    };
    to.wrap = [](base::Error e) { return base::Error("wrapped: " + e.message()); };
    auto st = DownloadToFile(send, req, to);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(base::ReadFile(target).value(), "fresh");
    } else {
      ASSERT_FALSE(st);
      // The hooks' errors come back as they are; the download's own go
      // through wrap.
      EXPECT_EQ(st.error().message().substr(0, c.error.size()), c.error);
      EXPECT_EQ(base::ReadFile(target).value(), "old");
    }
    EXPECT_EQ(base::ListNames(dir.path()).value(), std::vector<std::string>{"f"});
  }

  // A file that cannot be made is named, and nothing is asked.
  testsupport::TempDir dir;
  FileDownload to;
  to.path = dir.Join("missing/f");
  Request req;
  req.url = server.URL() + "/ok";
  bool sent = false;
  auto st = DownloadToFile(
      [&](Request r) {
        sent = true;
        return client.Do(r);
      },
      req, to);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), base::PathError("open", dir.Join("missing/f.part"), ENOENT).message());
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace quenlor::httpc
