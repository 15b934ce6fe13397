// A hosting deploy ticket with automatic approval, from the agent's request
// line to its reply line: the supervisor reads the line from the agent's
// request pipe, the hosting service reads the minter record from a real
// Secret Service (gnome-keyring on a private bus) and mints the ticket with
// the service's stand-in over loopback HTTP, and the reply goes back on the
// agent's standard input. The agent here is a shell that relays lines
// between the benchmark and its two pipes. The anchor is one bare HTTP round
// trip to the same stand-in with a new client, as the minting call makes
// it. The figure to hold is the ratio ticket / bare: at most 3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/timings.h"
#include "desktop/dispatch/runtime.h"
#include "desktop/hosting/hosting.h"
#include "desktop/secure/secure.h"
#include "desktop/supervisor/supervisor.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace {

using quenlor::testsupport::StandIn;
namespace hosting = quenlor::desktop::hosting;
namespace supervisor = quenlor::desktop::supervisor;

constexpr const char* kAgent =
    "#!/bin/sh\n"
    "cat <\"$BENCH_REQUESTS\" >&\"$QUENLOR_DESKTOP_IPC_FD\" &\n"
    "exec cat >\"$BENCH_REPLIES\"\n";

struct World {
  quenlor::testsupport::TempDir dir;
  std::unique_ptr<quenlor::desktop::testing::PrivateBus> bus;
  std::unique_ptr<quenlor::desktop::testing::Keyring> keyring;
  StandIn service;
  std::unique_ptr<quenlor::desktop::secure::SecureStore> vault;
  std::unique_ptr<quenlor::desktop::dispatch::Runtime> runtime, pool;
  std::unique_ptr<hosting::Hosting> host;
  std::unique_ptr<supervisor::Supervisor> sup;
  int requests = -1, replies = -1;
  std::string buf;
  uint64_t next = 0;

  bool Start() {
    auto b = quenlor::desktop::testing::PrivateBus::Start();
    if (!b) return Fail(b.error().message());
    bus = std::move(*b);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    auto k = quenlor::desktop::testing::Keyring::Start(*bus);
    if (!k) return Fail(k.error().message());
    keyring = std::move(*k);
    service.Route("POST", "/v1/hosting/deploy-tickets/desktop", [](const StandIn::Request&) {
      return StandIn::Reply::JSON(200, R"({"ticket":"tk","expires_at":"2030-01-01T00:00:00Z"})");
    });
    ::setenv("QUENLOR_CONFIG_DIR", dir.Join("config").c_str(), 1);
    dir.Write("config/config.toml", "api_url = \"" + service.URL() + "\"\ndevice_id = \"d\"\ndevice_token = \"t\"\n");
    vault = std::make_unique<quenlor::desktop::secure::SecureStore>("dev.quenlor.bench");
    if (!vault->Set(hosting::kMinterKey, hosting::EncodeStored({"m1", service.URL(), true}))) return Fail("vault");

    runtime = std::make_unique<quenlor::desktop::dispatch::Runtime>(
        quenlor::desktop::dispatch::Runtime::Options{.workers = 8, .name = "runtime"});
    pool = std::make_unique<quenlor::desktop::dispatch::Runtime>(
        quenlor::desktop::dispatch::Runtime::Options{.workers = 4, .name = "blocking"});
    hosting::Hosting::Deps hd;
    hd.vault = vault.get();
    hd.blocking = pool->Poster();
    host = std::make_unique<hosting::Hosting>(std::move(hd));

    const std::string req_path = dir.Join("requests"), reply_path = dir.Join("replies");
    if (::mkfifo(req_path.c_str(), 0600) != 0 || ::mkfifo(reply_path.c_str(), 0600) != 0) return Fail("mkfifo");
    ::setenv("BENCH_REQUESTS", req_path.c_str(), 1);
    ::setenv("BENCH_REPLIES", reply_path.c_str(), 1);
    const std::string agent = dir.Write("agent.sh", kAgent);
    ::chmod(agent.c_str(), 0700);

    supervisor::Deps sd;
    sd.emit = [](const std::string&, const nlohmann::ordered_json&) {};
    sd.post = runtime->Poster();
    sd.post_after = runtime->DelayedPoster();
    sd.log_dir = [this]() -> quenlor::base::Result<std::string> { return dir.Join("logs"); };
    sd.agent_program = [agent]() -> quenlor::base::Result<std::string> { return agent; };
    sd.hosting_ticket = [this](const supervisor::IpcRequest& r) { return host->HandleTicket(r); };
    sup = std::make_unique<supervisor::Supervisor>(std::move(sd));
    sup->Start();
    requests = ::open(req_path.c_str(), O_WRONLY | O_CLOEXEC);
    replies = ::open(reply_path.c_str(), O_RDONLY | O_CLOEXEC);
    return requests >= 0 && replies >= 0;
  }
  static bool Fail(const std::string& why) {
    std::fprintf(stderr, "bench_hosting_ticket: %s\n", why.c_str());
    return false;
  }
  // One request line and its reply line.
  std::string Ticket() {
    const std::string id = "t" + std::to_string(++next);
    const std::string line = std::string(supervisor::kIpcPrefix) +
                             R"({"t":"hosting_ticket_request","id":")" + id + R"(","slug":"site"})" + "\n";
    if (!quenlor::base::WriteFull(requests, line)) return "";
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string reply = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return reply;
      }
      char chunk[4096];
      ssize_t n = ::read(replies, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
};

World& TheWorld() {
  static World* w = [] {
    auto* world = new World();
    if (!world->Start()) std::exit(1);
    return world;
  }();
  return *w;
}

void BM_TicketAutoApproved(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    std::string reply = w.Ticket();
    if (reply.find("\"ticket\":\"tk\"") == std::string::npos) {
      state.SkipWithError(("no ticket: " + reply).c_str());
      break;
    }
  }
}
BENCHMARK(BM_TicketAutoApproved)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_BareHttpRoundTrip(benchmark::State& state) {
  World& w = TheWorld();
  quenlor::httpc::Request req;
  req.method = "POST";
  req.url = w.service.URL() + "/v1/hosting/deploy-tickets/desktop";
  req.headers = {{"Authorization", "Bearer m1"}, {"Content-Type", "application/json"}};
  req.body = R"({"slug":"site"})";
  for (auto _ : state) {
    auto resp = quenlor::httpc::Client().Do(req);
    if (!resp || resp->status != 200) {
      state.SkipWithError("the stand-in did not answer");
      break;
    }
  }
}
BENCHMARK(BM_BareHttpRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void PrintRatio(const quenlor::benchsupport::Timings& t) {
  const double ticket = t.Seconds("BM_TicketAutoApproved"), bare = t.Seconds("BM_BareHttpRoundTrip");
  if (ticket > 0 && bare > 0) {
    std::printf("\nHosting ticket with automatic approval %8.1f us   bare HTTP round trip %8.1f us   ratio %5.2f "
                "(target 3.00 or less)\n",
                ticket * 1e6, bare * 1e6, ticket / bare);
  }
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatio); }
