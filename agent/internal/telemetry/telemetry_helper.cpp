// A second process for the telemetry tests.
//   telemetry_helper own <dir>
//     builds an uploader over dir, prints "owner" or "not-owner", and holds
//     on until its standard input closes.
//   telemetry_helper crash <dir> <api-url> <ca-file>
//     queues three "crash.pinned" events, lets the uploader pin and send
//     them (the test's stand-in does not answer), queues two "crash.queued"
//     events, persists, prints "ready" and waits to be killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "agent/internal/telemetry/telemetry.h"
#include "pkg/base/file.h"
#include "pkg/httpc/httpc.h"

using namespace quenlor;

static void WaitForEOF() {
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "own") {
    telemetry::Options o;
    o.dir = argv[2];
    auto u = telemetry::Uploader::New(o);
    std::printf("%s\n", u->owns() ? "owner" : "not-owner");
    std::fflush(stdout);
    WaitForEOF();
    u->Close();
    return 0;
  }
  if (argc >= 5 && std::string(argv[1]) == "crash") {
    httpc::Client::Options ho;
    ho.caFile = argv[4];
    telemetry::Options o;
    o.dir = argv[2];
    o.api_url = argv[3];
    o.device_token = "device-token-1";
    o.version = "1.2.3";
    o.http = std::make_shared<httpc::Client>(ho);
    auto u = telemetry::Start(o);
    for (int i = 0; i < 3; ++i) telemetry::Track("crash.pinned", {{"i", i}});
    base::Stop stop;
    std::thread loop([&] { u->Run(stop); });
    const std::string pinned = base::JoinPath(argv[2], "pinned.json");
    while (!base::FileExists(pinned)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 2; ++i) telemetry::Track("crash.queued", {{"i", i}});
    u->Persist();
    std::printf("ready %s\n", u->client().session_id.c_str());
    std::fflush(stdout);
    WaitForEOF();
    std::_Exit(3);  // never reached in the test: it is killed first
  }
  std::fprintf(stderr, "usage: telemetry_helper own <dir> | crash <dir> <api-url> <ca-file>\n");
  return 2;
}
