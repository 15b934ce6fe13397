// The MCP credential proxy beside direct requests to the same loopback MCP
// server in the same run: one small JSON-RPC POST at a time through the
// agent's HTTP client, answered by the test stand-in. The requests per
// second of both and the proxy's added latency are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/mcpproxy/mcpproxy.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace {

using namespace quenlor;

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})";

struct World {
  testsupport::TempDir dir;
  testsupport::StandIn upstream;
  std::unique_ptr<mcpproxy::Server> proxy;
  httpc::Client client;

  World() {
    upstream.Route("POST", "/mcp", [](const testsupport::StandIn::Request&) {
      return testsupport::StandIn::Reply::JSON(200, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
    });
    nlohmann::json vault;
    vault["providers"]["bench"]["fields"] = {
        {"__mcp", R"({"transport":"http","url":")" + upstream.URL() + R"(/mcp","auth":{"type":"bearer"}})"},
        {"access_token", "bench-token"}};
    const std::string path = dir.Write("integrations-credentials.json", vault.dump());
    proxy = std::move(*mcpproxy::Server::Start(path));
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

void BM_Direct(benchmark::State& state) {
  Post(state, world().upstream.URL() + "/mcp",
       {{"Authorization", "Bearer bench-token"}, {"Content-Type", "application/json"}});
}

void BM_Proxy(benchmark::State& state) {
  Post(state, world().proxy->BaseURL() + "/mcp/bench",
       {{std::string(mcpproxy::kTokenHeader), world().proxy->Token()}, {"Content-Type", "application/json"}});
}

BENCHMARK(BM_Direct)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Proxy)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double direct = t.ItemsPerSecond("BM_Direct"), proxy = t.ItemsPerSecond("BM_Proxy");
    if (direct > 0 && proxy > 0)
      std::printf("MCP POST, one in flight: direct %.0f/s, through the proxy %.0f/s, ratio %.2f; added latency %.1f us\n",
                  direct, proxy, proxy / direct, 1e6 / proxy - 1e6 / direct);
  });
}
