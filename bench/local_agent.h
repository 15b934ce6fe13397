// A local client socket server on a private folder for the whole run of a
// benchmark program, with one client connected to it. The channels that
// clients open go to the route the program gives. Header-only; each
// benchmark program includes it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/internal/localclient/localclient.h"
#include "agent/internal/peer/local/local.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::benchsupport {

class LocalAgent {
 public:
  /// Gets each opened channel and a logger that writes nothing.
  using Route = std::function<void(peer::DataChannelPtr ch, const base::Logger& quiet)>;

  /// name goes into the folder's name (/tmp/quenlor-bench-<name>-XXXXXX).
  LocalAgent(const std::string& name, Route route) {
    std::string tmpl = "/tmp/quenlor-bench-" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    peer::LocalHandlers h;
    h.route = [this, route = std::move(route)](peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener>,
                                               base::Logger) { route(std::move(ch), quiet_); };
    thread_ = std::thread([this, h] { (void)peer::ServeLocal(stop_, dir_, deps_, quiet_, h); });
    for (int i = 0; i < 1000; ++i) {
      if (auto c = localclient::Dial(dir_, "bench")) {
        client_ = std::move(*c);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~LocalAgent() {
    if (client_) client_->Close();
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  LocalAgent(const LocalAgent&) = delete;
  LocalAgent& operator=(const LocalAgent&) = delete;

  /// The connected client; null when the server did not come up.
  localclient::Client* client() { return client_.get(); }
  /// The server's folder, which the program may put its own files in.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  peer::Deps deps_;
  base::Logger quiet_{std::make_shared<base::TextHandler>(2, static_cast<base::Level>(1000))};
  base::Stop stop_;
  std::thread thread_;
  std::unique_ptr<localclient::Client> client_;
};

}  // namespace quenlor::benchsupport
