// The agent's local client socket with a terminal manager (and the task
// scripts) behind its control service, on a private folder, for the whole
// run of a benchmark program, with one client connected to it. Header-only.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/ctl_term_service.h"
#include "agent/internal/localclient/localclient.h"
#include "agent/internal/peer/local/local.h"
#include "agent/internal/tasks/tasks.h"
#include "agent/internal/term/manager.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::benchsupport {

class TermAgent {
 public:
  /// name goes into the folder's name (/tmp/quenlor-bench-<name>-XXXXXX).
  explicit TermAgent(const std::string& name) {
    std::string tmpl = "/tmp/quenlor-bench-" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    term::Options o;
    o.start = term::Start;
    o.log = quiet_;
    manager_ = std::make_shared<term::Manager>(o);
    ctl::Deps services;
    services.Term = std::make_shared<ctl::ManagerTerminals>(manager_);
    services.TaskScripts = std::make_shared<const tasks::Tasks>();
    peer::LocalHandlers h;
    h.route = [services](peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener> opener, base::Logger log) {
      if (ch->Label() == "ctl") return (void)ctl::ServeCtl(ch, services, opener, log, nullptr);
      (void)ch->Close();
    };
    thread_ = std::thread([this, h] { (void)peer::ServeLocal(stop_, dir_, deps_, quiet_, h); });
    for (int i = 0; i < 1000 && !client_; ++i) {
      if (auto c = localclient::Dial(dir_, "bench")) {
        client_ = std::move(*c);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  ~TermAgent() {
    if (client_) client_->Close();
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
    if (manager_) manager_->Close();
    for (const char* f : {"/client-token", "/client.sock", "/client.sock.lock"}) ::unlink((dir_ + f).c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  TermAgent(const TermAgent&) = delete;
  TermAgent& operator=(const TermAgent&) = delete;

  /// The connected client; null when the server did not come up.
  localclient::Client* client() { return client_.get(); }
  /// The socket's folder, for further connections.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  peer::Deps deps_;
  std::shared_ptr<term::Manager> manager_;
  base::Logger quiet_{std::make_shared<base::TextHandler>(2, static_cast<base::Level>(1000))};
  base::Stop stop_;
  std::thread thread_;
  std::unique_ptr<localclient::Client> client_;
};

}  // namespace quenlor::benchsupport
