// The sealed credentials vault in use, each beside an anchor in the same run:
// - an MCP request through the credential proxy, whose upstream and token
//   are resolved from the sealed vault on every request, beside the same
//   request straight to the loopback upstream (target: at most 1.3x the
//   latency);
//   (and beside the proxy over a plain vault, which tells the sealing's
//   share of it from the proxy's own);
// - one user secret read from the sealed vault in a warm process (its key
//   already in memory) beside `secret-tool lookup` of a value kept by
//   gnome-keyring under a session bus of its own (left out, with a message,
//   where those programs are missing).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/vault.h"
#include "agent/internal/mcpproxy/mcpproxy.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace {

using namespace quenlor;

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})";

base::Command Cmd(std::string program, std::vector<std::string> args, std::optional<std::vector<std::string>> env) {
  base::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.env = std::move(env);
  return c;
}

/// A session bus with gnome-keyring on it, started by this program and
/// ended with it.
struct Keyring {
  std::string error;  ///< why there is none
  std::vector<std::string> env;
  pid_t busPid = 0;

  explicit Keyring(const std::string& home) {
    auto bus = base::RunCapture(
        Cmd("dbus-daemon", {"--session", "--fork", "--nopidfile", "--print-address=1", "--print-pid=1"}, std::nullopt),
        std::chrono::seconds(10));
    if (!bus || !bus->status.ok()) {
      error = "dbus-daemon can't be started";
      return;
    }
    auto lines = base::Split(std::string(base::TrimSpace(bus->out)), '\n');
    if (lines.size() < 2) {
      error = "dbus-daemon gave no address";
      return;
    }
    busPid = static_cast<pid_t>(base::ParseInt(base::TrimSpace(lines[1])).value_or(0));
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      if (!base::HasPrefix(kv, "HOME=") && !base::HasPrefix(kv, "XDG_DATA_HOME=") &&
          !base::HasPrefix(kv, "XDG_RUNTIME_DIR="))
        env.push_back(kv);
    }
    (void)base::MkdirAll(home + "/run", 0700);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + std::string(base::TrimSpace(lines[0])));
    env.push_back("HOME=" + home);
    env.push_back("XDG_DATA_HOME=" + home + "/data");
    env.push_back("XDG_RUNTIME_DIR=" + home + "/run");
    auto ring = base::RunCapture(
        Cmd("/bin/sh", {"-c", "printf '\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                              "printf 'keyring-bench-value' | secret-tool store --label=bench quenlor bench"},
            env),
        std::chrono::seconds(30));
    if (!ring || !ring->status.ok()) {
      error = "gnome-keyring-daemon or secret-tool can't be used: " +
              (ring ? ring->status.ToString() + " " + std::string(base::TrimSpace(ring->err)) : ring.error().message());
    }
  }
  ~Keyring() {
    if (busPid > 0) ::kill(busPid, SIGTERM);  // gnome-keyring leaves with its bus
  }
};

struct World {
  testsupport::TempDir dir;
  testsupport::StandIn upstream;
  std::unique_ptr<mcpproxy::Server> proxy;
  std::unique_ptr<mcpproxy::Server> plainProxy;  ///< over a vault of plain values, as older agents wrote it
  httpc::Client client;
  std::unique_ptr<Keyring> keyring;

  World() {
    upstream.Route("POST", "/mcp", [](const testsupport::StandIn::Request&) {
      return testsupport::StandIn::Reply::JSON(200, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
    });
    // The key file in this run's folder, not the user's own state folder.
    ::setenv("XDG_STATE_HOME", dir.Join("state").c_str(), 1);
    // Sealed as the agent seals it: written through the Manager.
    integrations::Manager m(dir.Join(std::string(integrations::kVaultFile)));
    v1::SetIntegrationCredential mcp;
    mcp.mutable_credential()->set_provider("bench");
    (*mcp.mutable_credential()->mutable_fields())["__mcp"] =
        R"({"transport":"http","url":")" + upstream.URL() + R"(/mcp","auth":{"type":"bearer"}})";
    (*mcp.mutable_credential()->mutable_fields())["access_token"] = "bench-token";
    v1::SetIntegrationCredential secret;
    secret.mutable_credential()->set_provider("secret:BENCH");
    (*secret.mutable_credential()->mutable_fields())["value"] = "vault-bench-value";
    if (!m.SetCredential(mcp) || !m.SetCredential(secret)) std::fprintf(stderr, "can't write the vault\n");
    proxy = std::move(*mcpproxy::Server::Start(m.VaultPath()));
    nlohmann::json plain;
    plain["providers"]["bench"]["fields"] = mcp.credential().fields();
    plainProxy = std::move(*mcpproxy::Server::Start(dir.Write("plain-vault.json", plain.dump())));
    keyring = std::make_unique<Keyring>(dir.Join("keyring-home"));
  }
};

World& world() {
  static World w;
  return w;
}

void Post(benchmark::State& state, const std::string& url, const httpc::Headers& headers) {
  httpc::Request req{.method = "POST", .url = url, .headers = headers, .body = kBody};
  for (auto _ : state) {
    auto res = world().client.Do(req);
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectToUpstream(benchmark::State& state) {
  Post(state, world().upstream.URL() + "/mcp",
       {{"Authorization", "Bearer bench-token"}, {"Content-Type", "application/json"}});
}

/// Direct, but over a new connection each time, as the proxy reaches its upstream.
void BM_DirectFreshConnection(benchmark::State& state) {
  httpc::Request req{.method = "POST",
                     .url = world().upstream.URL() + "/mcp",
                     .headers = {{"Authorization", "Bearer bench-token"}, {"Content-Type", "application/json"}},
                     .body = kBody};
  for (auto _ : state) {
    httpc::Client fresh;
    auto res = fresh.Do(req);
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProxySealedVault(benchmark::State& state) {
  Post(state, world().proxy->BaseURL() + "/mcp/bench",
       {{std::string(mcpproxy::kTokenHeader), world().proxy->Token()}, {"Content-Type", "application/json"}});
}

void BM_ProxyPlainVault(benchmark::State& state) {
  Post(state, world().plainProxy->BaseURL() + "/mcp/bench",
       {{std::string(mcpproxy::kTokenHeader), world().plainProxy->Token()}, {"Content-Type", "application/json"}});
}

void BM_ReadSecretWarm(benchmark::State& state) {
  const std::string dir = world().dir.path();
  if (integrations::ReadSecret(dir, "BENCH") != "vault-bench-value") {  // also warms the key
    state.SkipWithError("the vault doesn't give the secret");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(integrations::ReadSecret(dir, "BENCH"));
  state.SetItemsProcessed(state.iterations());
}

void BM_SecretToolLookup(benchmark::State& state) {
  const auto& k = *world().keyring;
  if (!k.error.empty()) {
    state.SkipWithError(k.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = base::RunCapture(Cmd("secret-tool", {"lookup", "quenlor", "bench"}, k.env), std::chrono::seconds(30));
    if (!r || r->out != "keyring-bench-value") {
      state.SkipWithError("secret-tool lookup failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DirectToUpstream)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectFreshConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProxySealedVault)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProxyPlainVault)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSecretWarm)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SecretToolLookup)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Sealed with the key file, as a process without a session bus does.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double direct = t.ItemsPerSecond("BM_DirectToUpstream"), proxy = t.ItemsPerSecond("BM_ProxySealedVault");
    if (direct > 0 && proxy > 0) {
      std::printf("MCP POST through the proxy from the sealed vault: %.1f us vs %.1f us direct, latency ratio %.2f "
                  "(target at most 1.30)\n",
                  1e6 / proxy, 1e6 / direct, direct / proxy);
    }
    if (const double fresh = t.ItemsPerSecond("BM_DirectFreshConnection"); fresh > 0) {
      std::printf("direct over a new connection each time: %.1f us\n", 1e6 / fresh);
    }
    if (const double plain = t.ItemsPerSecond("BM_ProxyPlainVault"); plain > 0 && proxy > 0) {
      std::printf("the same through the proxy from a plain vault: %.1f us (sealing adds %.1f us, ratio %.2f)\n",
                  1e6 / plain, 1e6 / proxy - 1e6 / plain, plain / proxy);
    }
    const double vault = t.ItemsPerSecond("BM_ReadSecretWarm"), tool = t.ItemsPerSecond("BM_SecretToolLookup");
    if (vault > 0 && tool > 0) {
      std::printf("one secret: ReadSecret (warm) %.1f us vs secret-tool lookup %.1f us, ratio %.4f (below 1 is "
                  "faster than the anchor)\n",
                  1e6 / vault, 1e6 / tool, tool / vault);
    } else if (vault > 0) {
      std::printf("one secret: ReadSecret (warm) %.1f us; secret-tool lookup not measured (%s)\n", 1e6 / vault,
                  world().keyring->error.c_str());
    }
  });
}
