#include "agent/internal/automations/approvals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::automations {
namespace {

using testsupport::TempDir;

const char* const turnedOff = "automation changed outside the Quenlor app; turned off until approved";

Automation automation(std::string id, std::string name) {
  Automation a;
  a.ID = std::move(id);
  a.Name = std::move(name);
  a.Enabled = true;
  a.CreatedBy = "user";
  a.Src.Type = "schedule";
  a.Src.Cron = "@hourly";
  Action act;
  act.Type = "notify";
  act.Title = "{{summary}}";
  a.Actions.push_back(act);
  return a;
}

Automation signedWith(const std::string& key, Automation a) {
  a.NeedsApproval = false;
  a.Previous.reset();
  a.Approval = signature(key, a);
  return a;
}

std::string testKey(char fill) { return std::string(approvalKeySize, fill); }

TEST(Approvals, TheKeyIsMadeOnceOwnerOnlyAndReplacedWhenItHasTheWrongLength) {
  TempDir dir;
  std::string folder = dir.Join("state");
  auto k = loadApprovalKey(folder);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_TRUE(k->Created);
  EXPECT_EQ(k->Key.size(), 32u);
  std::string path = folder + "/automations-approval.key";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ReadFile(path).value(), k->Key);

  auto again = loadApprovalKey(folder);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->Key, k->Key);

  for (size_t size : {size_t{31}, size_t{33}, size_t{5000}}) {
    SCOPED_TRACE(size);
    dir.Write("state/automations-approval.key", std::string(size, 'k'));
    auto replaced = loadApprovalKey(folder);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(replaced->Created);
    EXPECT_EQ(replaced->Key.size(), 32u);
    EXPECT_EQ(base::ReadFile(path).value(), replaced->Key);
    EXPECT_EQ(base::ListNames(folder).value(), std::vector<std::string>{"automations-approval.key"});
  }

  // A key that can't be read (here: a folder in its place) is an error.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  EXPECT_FALSE(loadApprovalKey(folder));
}

TEST(Approvals, TheFingerprintIsTheDigestOfTheRecordFormWithoutRunTimeFields) {
  Automation a = automation("a_12345678", "Disk <full> & co");
  a.Filt.Match["subject"] = {"x"};
  a.Lim.CooldownSec = 60;
  a.Chat.ChatID = "c1";
  a.MutedUntil = 5;
  a.St.Status = "watching";
  a.Approval = "zz";
  a.NeedsApproval = true;
  a.Previous.set(automation("a_12345678", "Old"));
  const std::string want =
      R"({"id":"a_12345678","name":"Disk \u003cfull\u003e \u0026 co","enabled":true,"createdBy":"user",)"
      R"("source":{"type":"schedule","cron":"@hourly"},"filter":{"match":{"subject":"x"}},)"
      R"("actions":[{"type":"notify","title":"{{summary}}"}],"limits":{"cooldownSec":60},"chat":{},"state":{}})";
  EXPECT_EQ(Fingerprint(a), base::HexEncode(base::Sha256(want)));

  // Members outside the fingerprint leave it alone; every member inside changes it.
  const std::string base = Fingerprint(a);
  struct Case {
    const char* name;
    std::function<void(Automation&)> change;
    bool changes;
  };
  const Case cases[] = {
      {"chat", [](Automation& x) { x.Chat.Resume = "r"; }, false},
      {"state", [](Automation& x) { x.St.LastRunAt = 9; }, false},
      {"mute", [](Automation& x) { x.MutedUntil = 0; }, false},
      {"approval", [](Automation& x) { x.Approval.clear(); }, false},
      {"waiting", [](Automation& x) { x.NeedsApproval = false; }, false},
      {"previous", [](Automation& x) { x.Previous.reset(); }, false},
      {"enabled", [](Automation& x) { x.Enabled = false; }, true},
      {"name", [](Automation& x) { x.Name = "Disk"; }, true},
      {"creator", [](Automation& x) { x.CreatedBy = "llm"; }, true},
      {"project", [](Automation& x) { x.Project = "/p"; }, true},
      {"source", [](Automation& x) { x.Src.Cron = "@daily"; }, true},
      {"filter", [](Automation& x) { x.Filt.RequireAuth = true; }, true},
      {"actions", [](Automation& x) { x.Actions[0].Title = "t"; }, true},
      {"limits", [](Automation& x) { x.Lim.MaxRunsPerHour = 1; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Automation b = a;
    c.change(b);
    EXPECT_EQ(Fingerprint(b) != base, c.changes);
  }
  EXPECT_EQ(base.size(), 64u);
}

TEST(Approvals, ASignatureHoldsOnlyForItsKeyAndExactText) {
  const std::string key = testKey('a');
  Automation a = signedWith(key, automation("a_1", "One"));
  EXPECT_EQ(a.Approval.size(), 64u);
  EXPECT_EQ(a.Approval, base::HexEncode(*base::HexDecode(a.Approval)));  // lower-case hex
  EXPECT_TRUE(approved(key, a));
  EXPECT_FALSE(approved(testKey('b'), a));
  EXPECT_FALSE(approved("", a));
  EXPECT_EQ(signature("", a), "");

  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
  };
  const Case cases[] = {
      {"upper case", [](std::string& s) {
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"one digit", [](std::string& s) { s[10] = s[10] == '0' ? '1' : '0'; }},
      {"shorter", [](std::string& s) { s.pop_back(); }},
      {"longer", [](std::string& s) { s += "0"; }},
      {"empty", [](std::string& s) { s.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Automation b = a;
    c.change(b.Approval);
    ASSERT_NE(b.Approval, a.Approval);
    EXPECT_FALSE(approved(key, b));
  }
}

TEST(Approvals, PreviousKeepsTheNewestApprovedVersionAndRevertGoesBackToIt) {
  const std::string key = testKey('p');
  Automation v1 = signedWith(key, automation("a_1", "Approved"));
  v1.Chat.ChatID = "chat-old";
  v1.St.Status = "watching";
  v1.MutedUntil = 77;

  // Two unapproved AI edits in a row.
  Automation v2 = v1;
  v2.Name = "Widened once";
  v2.Approval.clear();
  v2.NeedsApproval = true;
  keepPrevious(key, v2, v1);
  ASSERT_TRUE(v2.Previous);
  EXPECT_EQ(v2.Previous->Name, "Approved");
  EXPECT_TRUE(v2.Previous->Chat.ChatID.empty());
  EXPECT_TRUE(v2.Previous->St.Status.empty());
  EXPECT_EQ(v2.Previous->MutedUntil, 77);
  EXPECT_TRUE(approved(key, *v2.Previous));
  EXPECT_FALSE(v2.Previous->Previous);

  Automation v3 = v2;
  v3.Name = "Widened twice";
  keepPrevious(key, v3, v2);
  ASSERT_TRUE(v3.Previous);
  EXPECT_EQ(v3.Previous->Name, "Approved");

  // Nothing approved behind: no previous version, and revert fails.
  Automation lone = automation("a_2", "Never approved");
  Automation lone2 = lone;
  lone2.Previous.set(lone);
  keepPrevious(key, lone2, lone);
  EXPECT_FALSE(lone2.Previous);
  auto st = revert(key, lone2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "there is no approved version of this automation to go back to");
  EXPECT_FALSE(revert("", v3));

  // Revert keeps the current chat, state and mute and is approved again.
  v3.Chat.ChatID = "chat-now";
  v3.St.Status = "error";
  v3.MutedUntil = 99;
  ASSERT_TRUE(revert(key, v3));
  EXPECT_EQ(v3.Name, "Approved");
  EXPECT_EQ(v3.Chat.ChatID, "chat-now");
  EXPECT_EQ(v3.St.Status, "error");
  EXPECT_EQ(v3.MutedUntil, 99);
  EXPECT_FALSE(v3.Previous);
  EXPECT_FALSE(v3.NeedsApproval);
  EXPECT_TRUE(approved(key, v3));
}

// automations.json as the test edits it by hand between two starts.
nlohmann::ordered_json readFileJSON(const std::string& dir) {
  return base::ParseOrderedJSON(base::ReadFile(dir + "/automations.json").value()).value();
}
void writeFileJSON(const std::string& dir, const nlohmann::ordered_json& j) {
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/automations.json", base::EncodeJSON(j, {.indent = 2})));
}

struct Started {
  std::unique_ptr<Store> store;
  std::shared_ptr<testsupport::LogRecords> records;
};

// One start of the engine as far as approvals go: the store is read, the
// key loaded from its folder, and the approvals checked.
Started start(const std::string& dir, const std::string& keyDir) {
  auto records = std::make_shared<testsupport::LogRecords>();
  base::Logger log{records};
  auto s = Store::Open(dir, log);
  EXPECT_TRUE(s);
  auto key = loadApprovalKey(keyDir);
  EXPECT_TRUE(key);
  verifyApprovals(**s, key->Key, key->Created, log);
  return {std::move(*s), records};
}

TEST(Approvals, HandEditsOfBehaviourTurnAutomationsOffAtTheNextStart) {
  TempDir dir;
  std::string cfg = dir.Join("config");
  std::string keyDir = dir.Join("state");
  std::string key = loadApprovalKey(keyDir).value().Key;
  {
    auto s = Store::Open(cfg, {}).value();
    ASSERT_TRUE(s->Update([&](File& f) {
      f.Automations.push_back(signedWith(key, automation("a_name", "Renamed by hand")));
      f.Automations.push_back(signedWith(key, automation("a_runtime", "Only run-time edits")));
      Automation waiting = automation("a_wait", "Waiting");
      waiting.Enabled = false;
      waiting.CreatedBy = "llm";
      waiting.NeedsApproval = true;
      f.Automations.push_back(waiting);
      return base::Ok();
    }));
  }
  auto j = readFileJSON(cfg);
  j["automations"][0]["name"] = "Sneaky";
  j["automations"][1]["state"]["status"] = "error";
  j["automations"][1]["chat"]["chatId"] = "c9";
  j["automations"][1]["mutedUntil"] = 123;
  writeFileJSON(cfg, j);

  auto started = start(cfg, keyDir);
  File f = started.store->Snapshot();
  ASSERT_EQ(f.Automations.size(), 3u);
  const Automation& renamed = f.Automations[0];
  EXPECT_FALSE(renamed.Enabled);
  EXPECT_TRUE(renamed.NeedsApproval);
  EXPECT_TRUE(renamed.Approval.empty());
  EXPECT_EQ(renamed.Name, "Sneaky");
  const Automation& runtime = f.Automations[1];
  EXPECT_TRUE(runtime.Enabled);
  EXPECT_TRUE(approved(key, runtime));
  EXPECT_EQ(runtime.Chat.ChatID, "c9");
  EXPECT_EQ(runtime.MutedUntil, 123);
  EXPECT_FALSE(f.Automations[2].Enabled);
  EXPECT_TRUE(f.Automations[2].NeedsApproval);
  auto warned = started.records->Attrs(turnedOff);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("id"), "a_name");
  EXPECT_EQ(warned[0].at("name"), "Sneaky");
  // The change was saved, so the next start sees it.
  EXPECT_EQ(Encode(Store::Open(cfg, {}).value()->Snapshot()), Encode(f));

  // A start with nothing to change writes nothing and warns of nothing.
  struct stat before {};
  stat((cfg + "/automations.json").c_str(), &before);
  auto quiet = start(cfg, keyDir);
  struct stat after {};
  stat((cfg + "/automations.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(quiet.records->Entries().empty());
}

TEST(Approvals, ANewKeyTrustsNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& keyPath)> change;
  };
  const Case cases[] = {
      {"deleted key file", [](const std::string& p) { std::filesystem::remove(p); }},
      {"replaced key", [](const std::string& p) { ASSERT_TRUE(base::WriteFileAtomic(p, testKey('z'))); }},
      {"truncated key", [](const std::string& p) { ASSERT_TRUE(base::WriteFileAtomic(p, "short")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string cfg = dir.Join("config");
    std::string keyDir = dir.Join("state");
    std::string key = loadApprovalKey(keyDir).value().Key;
    {
      auto s = Store::Open(cfg, {}).value();
      ASSERT_TRUE(s->Update([&](File& f) {
        f.Automations.push_back(signedWith(key, automation("a_signed", "Signed")));
        f.Automations.push_back(automation("a_unsigned", "Unsigned"));  // written by hand, never approved
        Automation llm = automation("a_llm", "Made by a chat");
        llm.Enabled = false;
        llm.CreatedBy = "llm";
        f.Automations.push_back(llm);
        return base::Ok();
      }));
    }
    c.change(keyDir + "/automations-approval.key");

    auto started = start(cfg, keyDir);
    for (const Automation& a : started.store->Snapshot().Automations) {
      SCOPED_TRACE(a.ID);
      EXPECT_FALSE(a.Enabled);
      EXPECT_TRUE(a.NeedsApproval);
      EXPECT_TRUE(a.Approval.empty());
    }
    EXPECT_EQ(started.records->Count(base::Level::Warn, turnedOff), 3);
  }
}

TEST(Approvals, TheStartDropsPreviousVersionsThatAreNotApprovedOrBelongElsewhere) {
  TempDir dir;
  std::string cfg = dir.Join("config");
  std::string keyDir = dir.Join("state");
  std::string key = loadApprovalKey(keyDir).value().Key;
  {
    auto s = Store::Open(cfg, {}).value();
    ASSERT_TRUE(s->Update([&](File& f) {
      // Waiting after an AI edit, with its approved version kept.
      Automation kept = automation("a_kept", "Widened");
      kept.Enabled = false;
      kept.NeedsApproval = true;
      kept.Previous.set(signedWith(key, automation("a_kept", "Narrow")));
      f.Automations.push_back(kept);
      // An approved automation carrying another one's approved version.
      Automation foreign = signedWith(key, automation("a_foreign", "Own"));
      foreign.Previous.set(signedWith(key, automation("a_other", "Other")));
      f.Automations.push_back(foreign);
      // A previous version that was never approved.
      Automation unsigned_ = signedWith(key, automation("a_unsig", "Own"));
      unsigned_.Previous.set(automation("a_unsig", "Forged"));
      f.Automations.push_back(unsigned_);
      return base::Ok();
    }));
  }
  auto started = start(cfg, keyDir);
  File f = started.store->Snapshot();
  ASSERT_EQ(f.Automations.size(), 3u);
  ASSERT_TRUE(f.Automations[0].Previous);
  EXPECT_FALSE(f.Automations[1].Previous);
  EXPECT_TRUE(f.Automations[1].Enabled);
  EXPECT_FALSE(f.Automations[2].Previous);
  EXPECT_TRUE(f.Automations[2].Enabled);
  EXPECT_TRUE(started.records->Entries().empty());

  // The kept version still takes the automation back.
  Automation back = f.Automations[0];
  ASSERT_TRUE(revert(key, back));
  EXPECT_EQ(back.Name, "Narrow");
  EXPECT_TRUE(approved(key, back));
}

TEST(Approvals, WithoutAKeyNothingIsChecked) {
  TempDir dir;
  auto s = Store::Open(dir.path(), {}).value();
  ASSERT_TRUE(s->Update([](File& f) {
    f.Automations.push_back(automation("a_1", "Unsigned"));
    return base::Ok();
  }));
  auto records = std::make_shared<testsupport::LogRecords>();
  verifyApprovals(*s, "", true, base::Logger(records));
  EXPECT_TRUE(s->Get("a_1")->Enabled);
  EXPECT_TRUE(records->Entries().empty());
}

}  // namespace
}  // namespace quenlor::automations
