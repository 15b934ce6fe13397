// The HTTP probes that go through the HTTP client, for the readiness watch.
// Kept apart from the records and locks: the kept server's own check is one
// plain loopback request, and what only checks, starts or stops the kept
// server links no HTTP client library.
#include "agent/internal/warmmetro/warmmetro.h"

namespace quenlor::warmmetro {
namespace {

std::optional<httpc::Response> getOn(const httpc::Client& client, const std::string& host, int port,
                                     std::string_view path, std::chrono::milliseconds timeout) {
  httpc::Request req;
  req.url = "http://" + host + ":" + std::to_string(port) + std::string(path);
  // Dev servers that check the Host header all accept this one.
  req.headers = {{"Host", "localhost:" + std::to_string(port)}};
  req.timeout = timeout;
  req.maxResponseBytes = 64u << 20;
  auto r = client.Do(req);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::optional<httpc::Response> Get(int port, std::string_view path, std::chrono::milliseconds timeout) {
  httpc::Client client(httpc::Client::Options{.followRedirects = false});
  if (auto r = getOn(client, "127.0.0.1", port, path, timeout)) return r;
  return getOn(client, "[::1]", port, path, timeout);
}

bool Running(int port, std::chrono::milliseconds timeout) {
  auto r = Get(port, "/status", timeout);
  return r && r->status == 200 && r->body.find("packager-status:running") != std::string::npos;
}

}  // namespace quenlor::warmmetro
