#include "agent/internal/hosting/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/hosting_service.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

using testsupport::HostingService;
using testsupport::StandIn;
using Reply = StandIn::Reply;

Options OptionsFor(const HostingService& svc, std::string slug = "site", std::string ticket = "") {
  Options o;
  o.Slug = std::move(slug);
  o.APIURL = svc.URL();
  o.DeviceToken = "dev-token";
  o.DeployTicket = std::move(ticket);
  return o;
}

// A file of the size without its blocks: boundary sizes cost no disk.
std::string SparseFile(const testsupport::TempDir& dir, const std::string& name, uint64_t size) {
  std::string path = dir.Join(name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  return path;
}

TEST(HostingClient, SignsServiceRequestsAndSendsTheTicketOnlyWhenHeld) {
  testsupport::TempDir dir;
  std::string body = dir.Write("pkg", "abc");
  for (std::string ticket : {"", "ticket-1"}) {
    SCOPED_TRACE("ticket " + ticket);
    HostingService svc;
    svc.AddSite("site");  // a 409 on creation, so the site list is read too
    Options opts = OptionsFor(svc, "site", ticket);
    base::Stop stop;
    ASSERT_TRUE(EnsureSite(stop, opts));
    ASSERT_TRUE(DirectUpload(stop, opts, "large", body, 3));
    auto reqs = svc.server().Requests();
    ASSERT_EQ(reqs.size(), 4u);  // create, list, upload request, storage
    for (const auto& r : reqs) {
      SCOPED_TRACE(r.method + " " + r.path);
      bool storage = r.path.starts_with("/storage/");
      EXPECT_EQ(r.Header("Authorization"), storage ? "" : "Bearer dev-token");
      bool hasTicket = false;
      for (const auto& [k, v] : r.headers) hasTicket |= base::ToLower(k) == "x-quenlor-deploy-ticket";
      EXPECT_EQ(hasTicket, !storage && !ticket.empty());
      if (hasTicket) {
        EXPECT_EQ(r.Header("X-Quenlor-Deploy-Ticket"), ticket);
      }
    }
    EXPECT_EQ(reqs[3].Header("Content-Type"), "");
    EXPECT_EQ(reqs[3].body, "abc");
  }
}

TEST(HostingClient, SiteCreationAndItsConflicts) {
  struct Case {
    std::string name;
    std::function<void(HostingService&)> setup;
    std::string slug;
    std::string error;  // "" for success
    int status = 0;
    std::string code;
  } cases[] = {
      {"new site", [](HostingService&) {}, "fresh", "", 0, ""},
      {"own site in another letter case", [](HostingService& s) { s.AddSite("MySite"); }, "mysite", "", 0, ""},
      {"own site with a non-ASCII letter in another case", [](HostingService& s) { s.AddSite("CAFÉ"); }, "café", "", 0, ""},
      {"renamed", [](HostingService& s) { s.RenameSite("old", "This website is now called new."); }, "old",
       "This website is now called new.", 409, "site_renamed"},
      {"another account's", [](HostingService& s) { s.AddForeignSite("taken"); }, "taken",
       "The name taken is taken by another account — pick another slug for this website.", 409, "slug_taken"},
      {"list unreadable",
       [](HostingService& s) {
         s.AddForeignSite("taken");
         s.server().Script("GET", "/v1/hosting/sites", {Reply(500, "oops")});
       },
       "taken", "", 0, ""},
      {"list not JSON",
       [](HostingService& s) {
         s.AddForeignSite("taken");
         s.server().Script("GET", "/v1/hosting/sites", {Reply(200, "<html>")});
       },
       "taken", "", 0, ""},
      {"refused", [](HostingService& s) { s.server().Script("POST", "/v1/hosting/sites", {Reply::JSON(403, R"({"error":"not allowed","code":"forbidden"})")}); },
       "x", "could not create the website: not allowed", 403, "forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostingService svc;
    c.setup(svc);
    base::Stop stop;
    auto st = EnsureSite(stop, OptionsFor(svc, c.slug));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    auto ce = AsControlError(st.error());
    ASSERT_TRUE(ce);
    EXPECT_EQ(ce->Status, c.status);
    EXPECT_EQ(ce->Code, c.code);
  }
}

TEST(HostingClient, UnreachableServiceIsNamed) {
  testsupport::ClosedPort closed;
  Options opts;
  opts.Slug = "site";
  opts.APIURL = closed.URL();
  base::Stop stop;
  auto st = EnsureSite(stop, opts);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("could not reach Quenlor hosting: POST ")) << st.error().message();
  EXPECT_TRUE(st.error().Is(httpc::kTransport));
  EXPECT_FALSE(AsControlError(st.error()));
  EXPECT_EQ(OwnsSite(stop, opts).known, false);
}

TEST(HostingClient, PackagesUpToTheThresholdGoInlineLargerOnesDirect) {
  testsupport::TempDir dir;
  for (uint64_t size : {kDirectUploadThreshold, kDirectUploadThreshold + 1}) {
    SCOPED_TRACE(size);
    HostingService svc({.keepBodies = 1024});
    svc.SetChecking(true);
    TarGz pkg(SparseFile(dir, "pkg" + std::to_string(size), size), size);
    base::Stop stop;
    Options opts = OptionsFor(svc, "site");
    opts.Env = "preview";
    auto r = Upload(stop, opts, false, pkg, "My App");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->URL, "https://site.quenlor.test");
    EXPECT_TRUE(r->Checking);
    EXPECT_FALSE(r->DeploymentID.empty());

    auto packages = svc.Packages();
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].size, size);
    auto deploys = svc.server().RequestsTo("POST", "/v1/hosting/sites/site/deployments");
    ASSERT_EQ(deploys.size(), 1u);
    EXPECT_EQ(deploys[0].Header("Content-Type"), "application/gzip");
    auto uploads = svc.server().RequestsTo("POST", "/v1/hosting/sites/site/uploads");
    if (size == kDirectUploadThreshold) {
      EXPECT_TRUE(uploads.empty());
      EXPECT_EQ(deploys[0].query, "app_name=My+App&env=preview");
      EXPECT_EQ(deploys[0].bodySize, size);
    } else {
      ASSERT_EQ(uploads.size(), 1u);
      EXPECT_EQ(uploads[0].body, R"({"purpose":"deployment","size":94371841})");
      EXPECT_EQ(deploys[0].query, "app_name=My+App&env=preview&upload_id=" + packages[0].uploadID);
      EXPECT_EQ(deploys[0].bodySize, 0u);
      EXPECT_EQ(deploys[0].Header("Content-Length"), "0");
    }
  }
}

TEST(HostingClient, ServerRenderedDeploysHaveTheirPathAndNoPreview) {
  testsupport::TempDir dir;
  HostingService svc;
  TarGz pkg(dir.Write("pkg", "gzip bytes"), 10);
  Options opts = OptionsFor(svc, "site");
  opts.Env = "preview";
  base::Stop stop;
  ASSERT_TRUE(Upload(stop, opts, true, pkg, ""));
  auto packages = svc.Packages();
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_TRUE(packages[0].ssr);
  EXPECT_EQ(packages[0].query, "");
  EXPECT_EQ(packages[0].bytes, "gzip bytes");
  EXPECT_EQ(svc.server().Requests().back().target, "/v1/hosting/sites/site/deployments/ssr");
}

TEST(HostingClient, NoDirectUploadsFallsBackInline) {
  testsupport::TempDir dir;
  uint64_t size = kDirectUploadThreshold + 1;
  TarGz pkg(SparseFile(dir, "pkg", size), size);
  for (int status : {404, 405, 501}) {
    SCOPED_TRACE(status);
    HostingService svc({.keepBodies = 1024});
    svc.SetDirectUploadStatus(status);
    base::Stop stop;
    auto r = Upload(stop, OptionsFor(svc), false, pkg, "");
    ASSERT_TRUE(r) << r.error().message();
    auto packages = svc.Packages();
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].uploadID, "");
    EXPECT_EQ(packages[0].size, size);
    EXPECT_EQ(packages[0].query, "");
  }
}

TEST(HostingClient, FailedUploadsSayWhere) {
  testsupport::TempDir dir;
  uint64_t big = kDirectUploadThreshold + 1;
  TarGz large(SparseFile(dir, "large", big), big);
  TarGz small(dir.Write("small", "x"), 1);
  struct Case {
    std::string name;
    std::function<void(HostingService&)> setup;
    const TarGz* pkg;
    std::string error;
  } cases[] = {
      {"upload request refused",
       [](HostingService& s) { s.server().Script("POST", "/v1/hosting/sites/*", {Reply::JSON(500, R"({"error":"no space"})")}); },
       &large, "upload failed: no space"},
      {"upload request unreadable",
       [](HostingService& s) { s.server().Script("POST", "/v1/hosting/sites/*", {Reply::JSON(200, R"({"upload_id":"u"})")}); },
       &large, "upload failed: upload request returned an unreadable response"},
      {"storage refused", [](HostingService& s) { s.server().Script("PUT", "/storage/*", {Reply(503, "  busy, try later \n")}); },
       &large, "upload failed: upload to storage failed (503): busy, try later"},
      {"deployment refused",
       [](HostingService& s) { s.server().Script("POST", "/v1/hosting/sites/*", {Reply::JSON(422, R"({"message":"bad package","code":"bad_tar"})")}); },
       &small, "deploy failed (422): bad package"},
      {"answer unreadable", [](HostingService& s) { s.server().Script("POST", "/v1/hosting/sites/*", {Reply(200, "<html>")}); },
       &small, "deploy succeeded but the response was unreadable: "},
      {"answer of the wrong type",
       [](HostingService& s) { s.server().Script("POST", "/v1/hosting/sites/*", {Reply::JSON(200, R"({"url":7})")}); }, &small,
       "deploy succeeded but the response was unreadable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostingService svc({.keepBodies = 1024});
    c.setup(svc);
    base::Stop stop;
    auto r = Upload(stop, OptionsFor(svc), false, *c.pkg, "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

// What the deploy pipeline reads back from a refusal, also through errors
// that wrap it.
TEST(HostingClient, ErrorBodiesGiveMessageAndCode) {
  std::string longText(9000, 'a');
  struct Case {
    std::string name;
    Reply reply;
    std::string msg, code;
  } cases[] = {
      {"error and code", Reply::JSON(400, R"({"error":"bad slug","message":"ignored","code":"slug_invalid"})"), "bad slug",
       "slug_invalid"},
      {"message only", Reply::JSON(400, R"({"message":"try later"})"), "try later", ""},
      {"code only", Reply::JSON(400, " {\"code\": \"x\"} \n"), R"({"code": "x"})", ""},
      {"empty 502", Reply(502, ""), "status 502", ""},
      {"plain text", Reply(500, "\n upstream down \n"), "upstream down", ""},
      {"a key of the wrong type", Reply::JSON(500, R"({"error":5,"message":"m"})"), R"({"error":5,"message":"m"})", ""},
      {"JSON cut by the limit", Reply::JSON(500, R"({"error":")" + longText + R"("})"),
       R"({"error":")" + longText.substr(0, 8192 - 10), ""},
  };
  testsupport::TempDir dir;
  TarGz pkg(dir.Write("pkg", "x"), 1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostingService svc;
    int status = c.reply.status;
    svc.server().Script("POST", "/v1/hosting/sites/*", {std::move(c.reply)});
    base::Stop stop;
    auto r = Upload(stop, OptionsFor(svc), false, pkg, "");
    ASSERT_FALSE(r);
    base::Error wrapped = base::Errorf("deploy: %w", r.error());
    auto ce = AsControlError(wrapped);
    ASSERT_TRUE(ce);
    EXPECT_EQ(ce->Status, status);
    EXPECT_EQ(ce->Msg, c.msg);
    EXPECT_EQ(ce->Code, c.code);
    EXPECT_EQ(ce->Text, base::Format("deploy failed (%d): ", status) + c.msg);
    EXPECT_EQ(r.error().message(), ce->Text);
  }
}

TEST(HostingClient, SlugIsOnePathSegmentAndPlainInTheBody) {
  testsupport::TempDir dir;
  HostingService svc;
  Options opts = OptionsFor(svc, "a b/c?d%");
  base::Stop stop;
  ASSERT_TRUE(EnsureSite(stop, opts));
  auto create = svc.server().RequestsTo("POST", "/v1/hosting/sites");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].body, R"({"slug":"a b/c?d%"})");
  TarGz pkg(dir.Write("pkg", "x"), 1);
  ASSERT_TRUE(Upload(stop, opts, false, pkg, ""));
  EXPECT_EQ(svc.server().Requests().back().target, "/v1/hosting/sites/a%20b%2Fc%3Fd%25/deployments");
  EXPECT_EQ(svc.Packages().at(0).slug, "a b/c?d%");
}

TEST(HostingClient, RaisedStopEndsTheCall) {
  HostingService svc;
  svc.server().Script("POST", "/v1/hosting/sites", {Reply(201, "").After(std::chrono::seconds(30))});
  base::Stop stop;
  std::thread raiser([&] {
    testsupport::WaitUntil([&] { return !svc.server().Requests().empty(); });
    stop.Raise();
  });
  auto st = EnsureSite(stop, OptionsFor(svc));
  raiser.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(httpc::kCanceled));
  EXPECT_TRUE(st.error().message().starts_with("could not reach Quenlor hosting: ")) << st.error().message();
}

}  // namespace
}  // namespace quenlor::hosting
