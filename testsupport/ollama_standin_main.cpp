// The stand-in local model server program: `--version`, and `serve` on
// OLLAMA_HOST with the models in OLLAMA_MODELS; how it behaves comes in flags
// (--standin-version V, --standin-break NAME, --standin-pull-lines N) before
// the command.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "pkg/base/strings.h"
#include "testsupport/ollama_standin.h"

namespace {

// OLLAMA_HOST as host:port, with an optional scheme; the port only matters here.
uint16_t PortOf(std::string host) {
  if (auto p = host.find("://"); p != std::string::npos) host = host.substr(p + 3);
  if (auto p = host.rfind(':'); p != std::string::npos) {
    auto n = quenlor::base::ParseUint(host.substr(p + 1));
    if (n && *n <= 65535) return static_cast<uint16_t>(*n);
  }
  return 11434;
}

}  // namespace

int main(int argc, char** argv) {
  using quenlor::testsupport::OllamaStandinServer;
  using quenlor::testsupport::OllamaStandinSpec;
  OllamaStandinSpec spec;
  std::string command;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (i + 1 < argc && a == "--standin-version") {
      spec.version = argv[++i];
    } else if (i + 1 < argc && a == "--standin-break") {
      spec.breaks.emplace_back(argv[++i]);
    } else if (i + 1 < argc && a == "--standin-pull-lines") {
      spec.pull_progress_lines = static_cast<int>(quenlor::base::ParseUint(argv[++i]).value_or(3));
    } else if (command.empty()) {
      command = a;
    }
  }
  if (command == "--version" || command == "-v" || command == "version") {
    std::printf("ollama version is %s\n", spec.version.c_str());
    return 0;
  }
  if (command != "serve") {
    std::fprintf(stderr, "Error: unknown command \"%s\" for \"ollama\"\n", command.c_str());
    return 1;
  }
  for (const auto& b : spec.breaks) {
    if (b == "no_start") {
      std::fprintf(stderr, "Error: the server could not start\n");
      return 1;
    }
  }
  // Blocked before the server's threads start, so that RunForever's wait gets them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string host = quenlor::base::Getenv("OLLAMA_HOST");
  std::string models = quenlor::base::Getenv("OLLAMA_MODELS");
  if (models.empty()) models = quenlor::base::Getenv("HOME") + "/.ollama/models";
  OllamaStandinServer server(spec, models, PortOf(host));
  if (!server.ok()) {
    std::fprintf(stderr, "Error: %s\n", server.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "Listening on 127.0.0.1:%u (version %s)\n", server.port(), spec.version.c_str());
  std::fflush(stderr);
  server.RunForever();
  return 0;
}
