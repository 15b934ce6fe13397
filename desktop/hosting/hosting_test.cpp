#include "desktop/hosting/hosting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/dispatch/runtime.h"
#include "desktop/testing/own_process.h"
#include "desktop/testing/session.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::hosting {
namespace {

using testing::InOwnProcess;

using testsupport::StandIn;
using Reply = StandIn::Reply;

std::string Outcome(const base::Status& st) { return st ? "ok" : st.error().message(); }

// A real Secret Service on a private bus, the stand-in as the service, a
// blocking pool, and a Hosting over them whose events are recorded.
struct World {
  std::unique_ptr<testing::PrivateBus> bus;
  std::optional<testsupport::ScopedEnv> address;
  std::unique_ptr<testing::Keyring> keyring;
  StandIn service;
  secure::SecureStore vault{"dev.quenlor.desktop.test"};
  dispatch::Runtime pool{{.workers = 2, .name = "blocking"}};
  std::string device_id = "dev1", device_token = "devtok";
  std::optional<std::string> access = "acc";
  std::mutex mu;
  std::vector<std::string> events;  // the ids of each hosting://pending
  std::unique_ptr<Hosting> h;

  explicit World(Hosting::Deps extra = {}) {
    auto b = testing::PrivateBus::Start();
    EXPECT_TRUE(b) << b.error().message();
    bus = std::move(*b);
    address.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address());
    auto k = testing::Keyring::Start(*bus);
    EXPECT_TRUE(k) << k.error().message();
    keyring = std::move(*k);
    Hosting::Deps d = std::move(extra);
    d.vault = &vault;
    d.blocking = pool.Poster();
    d.api_url = [this] { return service.URL(); };
    d.device_id = [this] { return device_id; };
    d.device_token = [this] { return device_token; };
    d.emit = [this](const std::string& event, const nlohmann::ordered_json& list) {
      EXPECT_EQ(event, kPendingEvent);
      std::string ids;
      for (const auto& e : list) ids += (ids.empty() ? "" : ",") + e["id"].get<std::string>();
      std::lock_guard lock(mu);
      events.push_back("[" + ids + "]");
    };
    h = std::make_unique<Hosting>(std::move(d));
  }
  std::string Raw() {
    auto v = vault.Get(kMinterKey);
    if (!v) return "error: " + v.error().message();
    return *v ? **v : "<none>";
  }
  void Store(const Stored& s) { ASSERT_TRUE(vault.Set(kMinterKey, EncodeStored(s))); }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  supervisor::TicketResult Ticket(std::string id, std::string slug = "site", bool auto_only = false) {
    supervisor::IpcRequest r;
    r.t = "hosting_ticket_request";
    r.id = std::move(id);
    r.slug = std::move(slug);
    r.chat = "Fix the header";
    r.auto_only = auto_only;
    return h->HandleTicket(r);
  }
};

std::string Line(const supervisor::TicketResult& r) { return supervisor::AnswerLine("t1", r); }

TEST(Hosting, TheStoredRecordAndThePromptTexts) {
  EXPECT_EQ(EncodeStored({"m", "http://x", true}), R"({"minter":"m","api":"http://x","auto_approve":true})");
  EXPECT_FALSE(DecodeStored("not json"));
  EXPECT_FALSE(DecodeStored(R"({"api":"http://x"})"));
  EXPECT_FALSE(DecodeStored(R"({"minter":"m","auto_approve":"yes"})"));
  auto s = DecodeStored(R"({"minter":"m","other":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->api, "");
  EXPECT_FALSE(s->auto_approve);

  PromptText bare = ApprovalPromptText("", "");
  EXPECT_EQ(bare.title, "Allow this website change?");
  EXPECT_EQ(bare.body, "An AI chat wants to change your website (deploy, settings, database, storage or domains).");
  EXPECT_EQ(ApprovalPromptText("shop", "Fix it").body,
            "The chat \u201cFix it\u201d wants to change your website \u201cshop\u201d (deploy, settings, database, "
            "storage or domains).");
}

TEST(Hosting, LinkingStoresOnlyAMinterTheServiceGave) {
  InOwnProcess([] {
    World w;
    w.service.Script("POST", "/v1/hosting/ticket-minters",
                     {Reply::JSON(200, R"({"minter":""})"), Reply(401), Reply::JSON(200, R"({"minter":"m1","x":1})")});
    struct Case {
      const char* what;
      std::optional<std::string> access;
      std::string device;
      std::string outcome;
    } cases[] = {
        {"no sign-in", std::nullopt, "dev1", "connect this computer first"},
        {"not paired", "acc", "", "connect this computer first"},
        {"an empty minter", "acc", "dev1", "the Quenlor server sent an empty minter"},
        {"refused", "acc", "dev1", "the Quenlor server refused (401)"},
        {"linked", "acc", "dev1", "ok"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      w.access = c.access;
      w.device_id = c.device;
      EXPECT_EQ(Outcome(w.h->LinkMinter(w.access.value_or(""))), c.outcome);
      auto got = w.h->ApprovalsGet();
      EXPECT_EQ(got["linked"], c.outcome == "ok");
      EXPECT_EQ(got["error"], c.outcome == "ok" ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.outcome));
    }
    auto calls = w.service.RequestsTo("POST", "/v1/hosting/ticket-minters");
    ASSERT_EQ(calls.size(), 3u) << "nothing is asked without a sign-in and a pairing";
    EXPECT_EQ(calls[0].Header("Authorization"), "Bearer acc");
    EXPECT_EQ(calls[0].body, R"({"device_id":"dev1"})");
    EXPECT_EQ(w.Raw(), R"({"minter":"m1","api":")" + w.service.URL() + R"(","auto_approve":false})");

    // The page's own link: trimmed, and a blank one changes nothing.
    EXPECT_EQ(Outcome(w.h->ApprovalsLink(" \t ")), "no minter");
    EXPECT_EQ(Outcome(w.h->ApprovalsLink("  m2 ")), "ok");
    EXPECT_EQ(w.Raw(), R"({"minter":"m2","api":")" + w.service.URL() + R"(","auto_approve":false})");
    // A record for another address counts as no link.
    w.Store({"m3", "http://elsewhere", true});
    EXPECT_EQ(w.h->ApprovalsGet().dump(), R"({"linked":false,"autoApprove":false,"error":null})");
    EXPECT_EQ(Outcome(w.h->ApprovalsSetAuto(true)), "set up hosting approvals on this computer first");
  });
}

TEST(Hosting, AutoApprovalAndDisabling) {
  InOwnProcess([] {
    World w;
    w.service.Route("DELETE", "/v1/hosting/ticket-minters/*", [](const StandIn::Request&) { return Reply(204); });
    EXPECT_EQ(Outcome(w.h->ApprovalsSetAuto(true)), "set up hosting approvals on this computer first");
    ASSERT_EQ(Outcome(w.h->ApprovalsLink("m1")), "ok");
    for (bool on : {true, false, true}) {
      ASSERT_EQ(Outcome(w.h->ApprovalsSetAuto(on)), "ok");
      EXPECT_EQ(w.h->ApprovalsGet()["autoApprove"], on);
    }
    ASSERT_EQ(Outcome(w.h->ApprovalsLink("m2")), "ok");
    EXPECT_EQ(w.h->ApprovalsGet()["autoApprove"], true) << "a relink keeps automatic approval";

    // A failed link stays visible after the computer is unlinked.
    w.access.reset();
    (void)w.h->LinkMinter(w.access.value_or(""));
    w.h->ApprovalsDisable();
    EXPECT_EQ(w.Raw(), "<none>");
    EXPECT_EQ(w.h->ApprovalsGet().dump(), R"({"linked":false,"autoApprove":false,"error":"connect this computer first"})");
    auto calls = w.service.RequestsTo("DELETE", "/v1/hosting/ticket-minters/*");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/v1/hosting/ticket-minters/dev1");
    EXPECT_EQ(calls[0].Header("Authorization"), "Bearer devtok");
    // Unpaired: the record goes, and nothing is sent.
    w.device_token.clear();
    w.h->ApprovalsDisable();
    EXPECT_EQ(w.service.RequestsTo("DELETE", "/v1/hosting/ticket-minters/*").size(), 1u);
  });
}

TEST(Hosting, TheAgentsApprovalQueries) {
  InOwnProcess([] {
    World w;
    auto ask = [&](const char* t, std::optional<std::string> minter, std::optional<bool> auto_approve) {
      supervisor::IpcRequest r;
      r.t = t;
      r.id = "a1";
      r.minter = std::move(minter);
      r.auto_approve = auto_approve;
      return supervisor::AnswerLine("a1", w.h->AnswerApprovals(r));
    };
    EXPECT_EQ(ask("hosting_approvals_set", std::nullopt, false),
              R"({"t":"hosting_approvals","id":"a1","linked":false,"auto_approve":false})");
    EXPECT_EQ(w.Raw(), "<none>");
    EXPECT_EQ(ask("hosting_approvals_set", std::nullopt, true),
              R"({"t":"hosting_approvals","id":"a1","linked":false,"auto_approve":false,)"
              R"("error":"this computer isn't set up to approve hosting changes"})");
    EXPECT_EQ(ask("hosting_approvals_set", " m1 ", false),
              R"({"t":"hosting_approvals","id":"a1","linked":true,"auto_approve":false})");
    EXPECT_EQ(w.Raw(), R"({"minter":" m1 ","api":")" + w.service.URL() + R"(","auto_approve":false})");
    w.access.reset();
    (void)w.h->LinkMinter(w.access.value_or(""));  // leaves a link error
    EXPECT_EQ(ask("hosting_approvals_get", std::nullopt, std::nullopt),
              R"({"t":"hosting_approvals","id":"a1","linked":true,"auto_approve":false})");
    EXPECT_EQ(ask("hosting_approvals_set", std::nullopt, true),
              R"({"t":"hosting_approvals","id":"a1","linked":true,"auto_approve":true})");
    EXPECT_EQ(w.h->ApprovalsGet()["error"], nullptr) << "a saved set empties the link error";
  });
}

TEST(Hosting, TicketsAreMintedWithoutAskingWhenApprovedAutomatically) {
  InOwnProcess([] {
    World w;
    EXPECT_EQ(Line(w.Ticket("t1")),
              "{\"t\":\"hosting_ticket\",\"id\":\"t1\",\"error\":\"this computer isn't set up to approve hosting "
              "changes (Quenlor desktop app \u2192 Settings \u2192 Hosting changes)\"}");
    w.Store({"m1", w.service.URL(), true});
    w.service.Script("POST", "/v1/hosting/deploy-tickets/desktop",
                     {Reply::JSON(200, R"({"ticket":"tk","expires_at":"2027-01-01T00:00:00Z","x":1})"),
                      Reply::JSON(200, R"({"ticket":""})"), Reply::JSON(403, R"({"error":"over quota"})"),
                      Reply::JSON(500, R"({"ticket":null})"), Reply(401)});
    struct Case {
      const char* what;
      std::string line;
    } cases[] = {
        {"granted", R"({"t":"hosting_ticket","id":"t1","ticket":"tk","expires_at":"2027-01-01T00:00:00Z"})"},
        {"no ticket", R"({"t":"hosting_ticket","id":"t1","error":"Quenlor answered 200"})"},
        {"settled", R"({"t":"hosting_ticket","id":"t1","error":"over quota","final":true})"},
        {"unreadable", R"({"t":"hosting_ticket","id":"t1","error":"Quenlor answered 500"})"},
        {"minter revoked",
         R"({"t":"hosting_ticket","id":"t1","error":"this computer's hosting approvals were turned off; sign in again in the Quenlor desktop app"})"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Line(w.Ticket("t1", "site", true)), c.line);
    }
    EXPECT_EQ(w.Raw(), "<none>") << "a revoked minter is deleted";
    EXPECT_EQ(w.Ticket("t2").error.rfind("this computer isn't set up", 0), 0u);
    auto calls = w.service.RequestsTo("POST", "/v1/hosting/deploy-tickets/desktop");
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].Header("Authorization"), "Bearer m1");
    EXPECT_EQ(calls[0].body, R"({"slug":"site"})");
    EXPECT_TRUE(w.Events().empty()) << "nothing is pending";
  });
}

// A prompt that nobody answers in its time (expire), or one that the
// dialog and the page answer (given all the time they need).
void UsersAnswer(bool expire) {
  {
    std::atomic<int> jobs{0}, prompts{0};
    std::mutex mu;
    std::vector<std::string> notes;
    std::vector<std::function<void(bool)>> dialogs;
    Hosting::Deps d;
    d.answer_wait = expire ? std::chrono::milliseconds(300) : std::chrono::milliseconds(120000);
    d.start_job = [&jobs] {
      ++jobs;
      return std::shared_ptr<void>(nullptr, [&jobs](void*) { --jobs; });
    };
    d.notify = [&](const PromptText& t) {
      std::lock_guard lock(mu);
      notes.push_back(t.body);
    };
    d.prompt = [&](const PendingChange& c, const PromptText& t, std::function<void(bool)> answer) {
      EXPECT_EQ(t.title, "Allow this website change?");
      std::lock_guard lock(mu);
      dialogs.push_back(std::move(answer));
      ++prompts;
      (void)c;
    };
    World w(std::move(d));
    w.Store({"m1", w.service.URL(), false});
    w.service.Route("POST", "/v1/hosting/deploy-tickets/desktop",
                    [](const StandIn::Request&) { return Reply::JSON(200, R"({"ticket":"tk","expires_at":"e"})"); });
    EXPECT_EQ(w.Ticket("t0", "site", true).error, "this computer doesn't approve hosting changes automatically");

    if (expire) {
      EXPECT_EQ(Line(w.Ticket("t1")),
                R"({"t":"hosting_ticket","id":"t1","error":"nobody answered on this computer in time"})");
      EXPECT_EQ(w.h->Pending().dump(), "[]");
      EXPECT_EQ(w.Events(), (std::vector<std::string>{"[t1]", "[]"}));
      EXPECT_EQ(jobs, 0);
      EXPECT_EQ(notes.size(), 1u);
      return;
    }

    // The dialog allows one, the page denies the other; a late click answers nothing.
    for (bool allow : {true, false}) {
      SCOPED_TRACE(allow);
      std::thread answerer([&] {
        ASSERT_TRUE(testsupport::WaitUntil([&] { return prompts > 0; }));
        EXPECT_EQ(jobs, 1) << "an open prompt counts as a desktop job";
        EXPECT_EQ(w.h->Pending().dump(), R"([{"id":"t1","slug":"site","chat":"Fix the header"}])");
        if (allow) {
          std::lock_guard lock(mu);
          dialogs.back()(true);
        } else {
          EXPECT_EQ(Outcome(w.h->Answer("t1", false)), "ok");
        }
        EXPECT_EQ(Outcome(w.h->Answer("t1", true)), kAlreadyAnswered);
      });
      auto r = w.Ticket("t1");
      answerer.join();
      prompts = 0;
      EXPECT_EQ(Line(r), allow ? R"({"t":"hosting_ticket","id":"t1","ticket":"tk","expires_at":"e"})"
                               : R"({"t":"hosting_ticket","id":"t1","error":"the user declined this change on their computer","final":true})");
      EXPECT_EQ(jobs, 0);
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], ApprovalPromptText("site", "Fix the header").body);
    EXPECT_EQ(w.Events(), (std::vector<std::string>{"[t1]", "[]", "[t1]", "[]"}));
  }
}

TEST(Hosting, TicketsWaitForTheUsersAnswer) {
  InOwnProcess([] { UsersAnswer(false); });
}

TEST(Hosting, ClosingEndsTheWaitsAtOnce) {
  InOwnProcess([] {
    std::atomic<int> prompts{0};
    Hosting::Deps d;
    d.answer_wait = std::chrono::hours(1);
    d.prompt = [&](const PendingChange&, const PromptText&, std::function<void(bool)>) { ++prompts; };
    World w(std::move(d));
    w.Store({"m1", w.service.URL(), false});
    std::thread closer([&] {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return prompts > 0; }));
      w.h->Close();
    });
    EXPECT_EQ(w.Ticket("t1").error, "nobody answered on this computer in time");
    closer.join();
    EXPECT_EQ(w.Ticket("t2").error, "nobody answered on this computer in time") << "no new wait starts";
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(w.service.Requests().empty());
  });
}

TEST(Hosting, APromptNobodyAnswersEndsInItsTime) {
  InOwnProcess([] { UsersAnswer(true); });
}

}  // namespace
}  // namespace quenlor::desktop::hosting
