#include "agent/internal/integrations/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/seal.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::integrations {
namespace {

using Fields = std::map<std::string, std::string>;

v1::SetIntegrationCredential Cred(const std::string& provider, const Fields& fields, const std::string& label = "") {
  v1::SetIntegrationCredential req;
  auto* c = req.mutable_credential();
  c->set_provider(provider);
  c->set_label(label);
  for (const auto& [k, v] : fields) (*c->mutable_fields())[k] = v;
  return req;
}

std::string Read(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : std::string("<missing>");
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/// A plain vault as older agents wrote it.
std::string PlainVault(const std::map<std::string, Fields>& providers) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, fields] : providers) doc["providers"][name] = {{"fields", fields}, {"updated_at_unix", 7}};
  return doc.dump(2);
}

std::string KeyFile() { return base::JoinPath(*base::UserStateDir(), "quenlor/vault.key"); }

/// Every test here seals with the key file unless it says otherwise: no
/// session bus, and no key left in memory by an earlier test.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override { sealtest::ForgetKeys(); }
  testsupport::ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  testsupport::TempDir dir_;
  std::string path_ = dir_.Join(std::string(kVaultFile));
  Manager m_{path_};
};

TEST_F(VaultTest, SetCredentialStoresRecordsWhole) {
  ASSERT_TRUE(m_.SetCredential(Cred("linear", {{"__mcp", "{}"}, {"token", "t1"}}, "Linear")));
  ASSERT_TRUE(m_.SetCredential(Cred("openai", {{"api_key", "sk-1"}, {"org", ""}})));
  // Replaced whole: the reserved field the request doesn't carry is gone.
  ASSERT_TRUE(m_.SetCredential(Cred("linear", {{"token", "t2"}})));
  auto v = LoadVault(path_);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->at("linear").fields, (Fields{{"token", "t2"}}));
  EXPECT_EQ(v->at("linear").label, "");
  EXPECT_EQ(v->at("openai").fields, (Fields{{"api_key", "sk-1"}, {"org", ""}}));
  EXPECT_GT(v->at("openai").updatedAt, 1700000000);
}

TEST_F(VaultTest, RefusedRequestsLeaveTheFileAlone) {
  struct Case {
    const char* name;
    v1::SetIntegrationCredential req;
    const char* error;
  };
  const Case cases[] = {
      {"no credential", v1::SetIntegrationCredential{}, "provider is required"},
      {"empty provider", Cred("", {{"k", "v"}}), "provider is required"},
      {"only empty values", Cred("p", {{"a", ""}, {"b", ""}}), "at least one non-empty field is required"},
      {"no fields", Cred("p", {}), "at least one non-empty field is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m_.SetCredential(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(IsInvalidArg(r.error()));
    EXPECT_FALSE(base::FileExists(path_));
  }
  auto d = m_.DeleteCredential("");
  ASSERT_FALSE(d);
  EXPECT_TRUE(IsInvalidArg(d.error()));
}

TEST_F(VaultTest, DeleteCredential) {
  ASSERT_TRUE(m_.SetCredential(Cred("a", {{"k", "v"}})));
  const auto before = Read(path_);
  const auto inode = Inode(path_);
  ASSERT_TRUE(m_.DeleteCredential("missing"));
  EXPECT_EQ(Inode(path_), inode) << "deleting what isn't stored must not rewrite the file";
  EXPECT_EQ(Read(path_), before);
  ASSERT_TRUE(m_.DeleteCredential("a"));
  EXPECT_EQ(Read(path_), "{}");
}

TEST_F(VaultTest, ListNamesFieldsWithoutValues) {
  ASSERT_TRUE(m_.SetCredential(Cred("zeta", {{"__mcp", "{}"}, {"__mcp_oauth", "{}"}, {"refresh_token", "r"},
                                             {"access_token", "a"}}, "Zeta")));
  ASSERT_TRUE(m_.SetCredential(Cred("secret:GITHUB_TOKEN", {{"value", "ghp"}})));
  auto list = m_.List();
  ASSERT_EQ(list.integrations_size(), 2);
  const auto& s = list.integrations(0);
  EXPECT_EQ(s.provider(), "secret:GITHUB_TOKEN");
  EXPECT_TRUE(s.connected());
  EXPECT_EQ(std::vector<std::string>(s.field_names().begin(), s.field_names().end()),
            std::vector<std::string>{"value"});
  const auto& z = list.integrations(1);
  EXPECT_EQ(z.provider(), "zeta");
  EXPECT_EQ(z.label(), "Zeta");
  EXPECT_EQ(std::vector<std::string>(z.field_names().begin(), z.field_names().end()),
            (std::vector<std::string>{"access_token", "refresh_token"}));
  EXPECT_GT(z.updated_at_unix(), 0);
}

TEST_F(VaultTest, CorruptVault) {
  const std::string garbage = "this is not json";
  base::WriteFileAtomic(path_, garbage, 0600);
  EXPECT_EQ(m_.List().integrations_size(), 0);
  auto d = m_.DeleteCredential("a");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "integrations vault is unreadable");
  EXPECT_FALSE(IsInvalidArg(d.error()));
  EXPECT_EQ(Read(path_), garbage);
  EXPECT_FALSE(ReadSecret(dir_.path(), "K"));
  EXPECT_TRUE(SecretValues(dir_.path(), 1).empty());
  EXPECT_EQ(m_.Test("a").message(), "not connected");

  ASSERT_TRUE(m_.SetCredential(Cred("new", {{"k", "value-1"}})));
  auto v = LoadVault(path_);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ(v->at("new").fields.at("k"), "value-1");
}

TEST_F(VaultTest, ReadErrorOtherThanMissingIsNotAnEmptyVault) {
  ASSERT_TRUE(base::MkdirAll(path_));  // a folder where the vault should be
  auto v = LoadVault(path_);
  ASSERT_FALSE(v);
  EXPECT_FALSE(v.error().Is(kCorruptVault));
  EXPECT_FALSE(m_.SetCredential(Cred("a", {{"k", "v"}})));
  auto missing = LoadVault(dir_.Join("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(LoadVaultFile(dir_.Join("none.json")));
}

TEST_F(VaultTest, UserSecrets) {
  ASSERT_TRUE(m_.SetCredential(Cred("secret:KEY", {{"value", ""}, {"KEY", "from-named-field"}})));
  ASSERT_TRUE(m_.SetCredential(Cred("secret:ONCE", {{"value", "take-me"}})));
  ASSERT_TRUE(m_.SetCredential(Cred("secret:EMPTY", {{"value", ""}, {"other", "x"}})));
  ASSERT_TRUE(m_.SetCredential(Cred("KEY", {{"value", "not a secret provider"}})));

  EXPECT_EQ(ReadSecret(dir_.path(), "  KEY \t"), "from-named-field");
  EXPECT_FALSE(ReadSecret(dir_.path(), "EMPTY"));
  EXPECT_FALSE(ReadSecret(dir_.path(), "   "));
  EXPECT_FALSE(ReadSecret(dir_.path(), "MISSING"));

  EXPECT_EQ(TakeSecret(dir_.path(), " ONCE "), "take-me");
  EXPECT_FALSE(TakeSecret(dir_.path(), "ONCE"));
  auto v = LoadVault(path_);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->contains("secret:ONCE"));
  EXPECT_TRUE(v->contains("secret:KEY"));
}

TEST_F(VaultTest, SecretValuesTrimsAndFiltersByLength) {
  const std::string spec = R"({"transport":"http","url":"https://mcp.example/","auth":{"type":"bearer"}})";
  ASSERT_TRUE(m_.SetCredential(Cred("p", {{"eight", "  12345678 "}, {"seven", "1234567"}, {"__mcp", spec}})));
  auto values = SecretValues(dir_.path(), 8);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"12345678", spec}));
  EXPECT_TRUE(SecretValues(dir_.Join("nowhere"), 1).empty());
}

TEST_F(VaultTest, ValuesAreSealedInTheFile) {
  const Fields fields = {{"access_token", "plain-access-token-value"}, {"__mcp", R"({"url":"https://x.example"})"}};
  ASSERT_TRUE(m_.SetCredential(Cred("prov", fields, "Shown Label")));
  const auto text = Read(path_);
  for (const auto& [k, v] : fields) {
    EXPECT_EQ(text.find(v), std::string::npos) << k << " stands in plain text: " << text;
  }
  EXPECT_EQ(text.find("x.example"), std::string::npos);
  // Names, labels and times stay readable; values name their key store.
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["providers"]["prov"]["label"], "Shown Label");
  EXPECT_TRUE(base::HasPrefix(doc["providers"]["prov"]["fields"]["access_token"].get<std::string>(),
                              "quenlor-sealed:1:file:"));
  EXPECT_NE(text.find("\n  \"providers\": {\n    \"prov\": {\n      \"fields\": {"), std::string::npos) << text;

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(base::FileExists(path_ + ".tmp"));
  EXPECT_EQ(LoadVault(path_)->at("prov").fields, fields);
}

TEST_F(VaultTest, PlainValuesOfAnOlderVaultAreReadAndSealedAtTheNextWrite) {
  base::WriteFileAtomic(path_, PlainVault({{"old", {{"api_key", "old-plain-key"}}}, {"secret:S", {{"value", "sv"}}}}));
  EXPECT_EQ(ReadSecret(dir_.path(), "S"), "sv");
  EXPECT_EQ(LoadVault(path_)->at("old").fields.at("api_key"), "old-plain-key");
  ASSERT_TRUE(m_.SetCredential(Cred("new", {{"k", "new-value"}})));
  const auto text = Read(path_);
  EXPECT_EQ(text.find("old-plain-key"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"sv\""), std::string::npos) << text;
  EXPECT_EQ(LoadVault(path_)->at("old").fields.at("api_key"), "old-plain-key");
}

TEST_F(VaultTest, KeyIsFetchedOncePerProcess) {
  ASSERT_TRUE(m_.SetCredential(Cred("a", {{"x", "1"}, {"y", "2"}, {"z", "3"}})));
  sealtest::ForgetKeys();  // as a new process
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(LoadVault(path_));
    ASSERT_TRUE(m_.SetCredential(Cred("b" + std::to_string(i), {{"v", "w"}})));
  }
  EXPECT_EQ(sealtest::KeyFetches(), 1);
}

TEST_F(VaultTest, ValueThatWontUnsealLocksTheVaultButNeverWipesIt) {
  ASSERT_TRUE(m_.SetCredential(Cred("secret:KEEP", {{"value", "precious"}})));
  const auto stored = Read(path_);
  struct Case {
    const char* name;
    std::function<void()> breakIt;
  };
  const Case cases[] = {
      {"another key in the key file",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(KeyFile(), std::string(64, 'a') + "\n", 0600)); }},
      {"key file gone", [&] { ASSERT_EQ(::unlink(KeyFile().c_str()), 0); }},
      {"value moved to another field", [&] {
         auto doc = nlohmann::json::parse(stored);
         auto& f = doc["providers"]["secret:KEEP"]["fields"];
         f["other"] = f["value"];
         f.erase("value");
         ASSERT_TRUE(base::WriteFileAtomic(path_, doc.dump(2), 0600));
       }},
  };
  const auto key = Read(KeyFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(path_, stored, 0600));
    ASSERT_TRUE(base::WriteFileAtomic(KeyFile(), key, 0600));
    c.breakIt();
    sealtest::ForgetKeys();
    const auto before = Read(path_);

    auto v = LoadVault(path_);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(kVaultLocked)) << v.error().message();
    EXPECT_FALSE(v.error().Is(kCorruptVault));
    EXPECT_TRUE(base::HasPrefix(v.error().message(), "integrations vault is locked: ")) << v.error().message();
    EXPECT_EQ(v.error().message().find("precious"), std::string::npos);

    EXPECT_FALSE(m_.SetCredential(Cred("other", {{"k", "v"}})));
    EXPECT_FALSE(m_.DeleteCredential("secret:KEEP"));
    EXPECT_FALSE(ReadSecret(dir_.path(), "KEEP"));
    EXPECT_FALSE(TakeSecret(dir_.path(), "KEEP"));
    EXPECT_EQ(m_.List().integrations_size(), 0);
    EXPECT_EQ(Read(path_), before) << "the stored credentials must survive";
  }
  // With its key back the vault opens again.
  ASSERT_TRUE(base::WriteFileAtomic(path_, stored, 0600));
  ASSERT_TRUE(base::WriteFileAtomic(KeyFile(), key, 0600));
  sealtest::ForgetKeys();
  EXPECT_EQ(ReadSecret(dir_.path(), "KEEP"), "precious");
}

// ---- the secret service ----

constexpr const char* kKeyringChild = "QUENLOR_VAULT_KEYRING_CHILD";

bool OnPath(const std::string& program) {
  base::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "command -v " + program};
  auto r = base::RunCapture(std::move(c), std::chrono::seconds(10));
  return r && r->status.code == 0;
}

/// Runs this program's test `filter` inside a session bus with an unlocked
/// keyring of this test's home; the child's output when it fails.
std::optional<std::string> UnderKeyring(const std::string& vault_dir, const std::string& filter) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.push_back(std::string(kKeyringChild) + "=" + vault_dir);
  env.push_back("ASAN_OPTIONS=detect_leaks=0");  // GLib keeps its singletons until exit
  base::Command c;
  c.program = "dbus-run-session";
  c.args = {"--", "/bin/sh", "-c",
            "printf '\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
            "exec \"$0\" --gtest_filter=\"$1\"",
            *base::ExecutablePath(), filter};
  c.env = env;
  auto r = base::RunCapture(std::move(c), std::chrono::seconds(120));
  if (!r) return r.error().message();
  if (r->status.code != 0) return r->out + r->err;
  return std::nullopt;
}

TEST(VaultKeyringChild, SealsWithTheSecretService) {
  const char* dir = std::getenv(kKeyringChild);
  if (!dir) GTEST_SKIP() << "run by VaultKeyring under a session bus";
  ASSERT_FALSE(base::Getenv("DBUS_SESSION_BUS_ADDRESS").empty());
  Manager m(base::JoinPath(dir, std::string(kVaultFile)));
  const bool keyFile = base::FileExists(KeyFile());
  ASSERT_TRUE(m.SetCredential(Cred("secret:RING", {{"value", "kept-by-the-keyring"}})));
  const auto text = Read(m.VaultPath());
  EXPECT_NE(text.find("quenlor-sealed:1:keyring:"), std::string::npos) << text;
  EXPECT_EQ(text.find("kept-by-the-keyring"), std::string::npos);
  EXPECT_EQ(base::FileExists(KeyFile()), keyFile) << "no key file where the secret service keeps the key";
  sealtest::ForgetKeys();
  for (int i = 0; i < 3; i++) EXPECT_EQ(ReadSecret(dir, "RING"), "kept-by-the-keyring");
  EXPECT_EQ(sealtest::KeyFetches(), 1);
}

TEST(VaultKeyringChild, ReadsAgainInANewSession) {
  const char* dir = std::getenv(kKeyringChild);
  if (!dir) GTEST_SKIP() << "run by VaultKeyring under a session bus";
  EXPECT_EQ(ReadSecret(dir, "RING"), "kept-by-the-keyring");
}

TEST(VaultKeyring, KeyringSealedVaultIsLockedWithoutTheBusAndSurvives) {
  if (!OnPath("dbus-run-session") || !OnPath("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  testsupport::TempDir dir;
  const auto path = dir.Join(std::string(kVaultFile));
  auto failed = UnderKeyring(dir.path(), "VaultKeyringChild.SealsWithTheSecretService");
  ASSERT_FALSE(failed) << *failed;
  ASSERT_TRUE(base::FileExists(path));
  const auto stored = Read(path);

  {  // as mcp-exec run from an assistant: no session bus
    testsupport::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    sealtest::ForgetKeys();
    Manager m(path);
    auto v = LoadVault(path);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(kVaultLocked)) << v.error().message();
    EXPECT_FALSE(ReadSecret(dir.path(), "RING"));
    EXPECT_FALSE(m.SetCredential(Cred("other", {{"k", "v"}})));
    EXPECT_EQ(Read(path), stored);
  }
  // The keyring (on disk in this test's home) still opens it later.
  failed = UnderKeyring(dir.path(), "VaultKeyringChild.ReadsAgainInANewSession");
  ASSERT_FALSE(failed) << *failed;
}

}  // namespace
}  // namespace quenlor::integrations
