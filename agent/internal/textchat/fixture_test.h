// The text chat's test fixture: a service over a temporary configuration
// folder and files root, with a recording channel in place of a messaging
// app and a recording turn starter. Tests that need the real relay, real
// sessions or real turns replace the pieces they need (Deps, channels).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/exec/sessions.h"
#include "agent/internal/textchat/internal.h"
#include "pkg/base/json.h"
#include "testsupport/tempdir.h"

namespace quenlor::textchat::tctest {

/// A channel that records what it is asked to send.
class FakeChannel : public Channel {
 public:
  explicit FakeChannel(std::string name = "telegram", int maxLen = 4000, int ack = 60)
      : name_(std::move(name)), maxLen_(maxLen), ack_(ack) {}
  int AckAfter() const override { return ack_; }
  int MaxLen() const override { return maxLen_; }
  std::string Name() const override { return name_; }
  base::Status Send(const base::Stop&, const std::string& to, const std::string& text) override {
    std::lock_guard lock(mu);
    if (failAt >= 0 && static_cast<int>(sent.size()) == failAt) {
      failAt = -1;
      return base::Fail("the app is down");
    }
    sent.push_back({to, text});
    return base::Ok();
  }
  base::Status SendFile(const base::Stop&, const std::string& to, const OutFile& f) override {
    std::lock_guard lock(mu);
    files.push_back({to, f});
    return base::Ok();
  }
  void Typing(const base::Stop&, const std::string& to) override {
    std::lock_guard lock(mu);
    typing.push_back(to);
  }

  struct Text {
    std::string to, text;
  };
  struct File {
    std::string to;
    OutFile file;
  };
  std::vector<Text> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  /// The texts sent so far, joined by "\n---\n" (for failure messages).
  std::string Transcript() {
    std::string out;
    for (const auto& t : Sent()) out += (out.empty() ? "" : "\n---\n") + t.to + ": " + t.text;
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu);
    sent.clear();
    files.clear();
    typing.clear();
  }

  std::mutex mu;
  std::vector<Text> sent;
  std::vector<File> files;
  std::vector<std::string> typing;
  int failAt = -1;  ///< the send with this index (counted in `sent`) fails once

 private:
  std::string name_;
  int maxLen_, ack_;
};

/// A service on a temporary folder, a files root with projects, a
/// recording "telegram" channel and a recording turn starter.
class TextChatTest : public ::testing::Test {
 protected:
  TextChatTest() {
    root = dir.Join("root");
    std::filesystem::create_directories(root);
    deps.Dir = dir.Join("config");
    deps.Roots = [this] { return std::vector<std::string>{root}; };
    deps.Start = [this](const TurnRequest& r) {
      std::lock_guard lock(mu);
      started.push_back(r);
      return startAnswer;
    };
    deps.Busy = [this](const std::string& id) {
      std::lock_guard lock(mu);
      return !id.empty() && busy.count(id) > 0;
    };
    deps.Secrets = [this] {
      std::lock_guard lock(mu);
      return secrets;
    };
    deps.Sessions = std::make_shared<exec::Sessions>();
    deps.Times.queuePoll = std::chrono::milliseconds(20);
    deps.Times.keepAliveTick = std::chrono::milliseconds(20);
    deps.Times.awayFollowDelay = std::chrono::milliseconds(10);
  }

  /// Makes the service with deps as they stand and files the channel.
  std::shared_ptr<Service> Make() {
    svc = Service::New(deps);
    svc->AddChannel(tg);
    return svc;
  }

  /// A project folder under the root with a chat history of these entries
  /// (each a history entry object keyed by chat id).
  std::string Project(const std::string& name, const nlohmann::json& chats = nlohmann::json::object()) {
    const std::string folder = root + "/" + name;
    std::filesystem::create_directories(folder + "/.quenlor/chats");
    nlohmann::json h = {{"chats", chats}};
    std::ofstream(folder + "/.quenlor/chats/history.json") << h.dump();
    return folder;
  }

  /// One history entry.
  static nlohmann::json Entry(const std::string& title, int64_t updatedAt, std::vector<std::string> sessions = {"s1"},
                              const std::string& cwd = "", const std::string& provider = "claude") {
    nlohmann::json e = {{"title", title}, {"updatedAt", updatedAt}, {"sessions", sessions}, {"provider", provider}};
    if (!cwd.empty()) e["cwd"] = cwd;
    return e;
  }

  /// A text from the phone as the channel hands it over, handled at once.
  void Text(const std::string& text, const std::string& from = "u1") {
    Inbound m;
    m.Channel = "telegram";
    m.From = from;
    m.Text = text;
    svc->Handle(m);
  }

  std::vector<TurnRequest> Started() {
    std::lock_guard lock(mu);
    return started;
  }

  testsupport::TempDir dir;
  std::string root;
  Deps deps;
  std::shared_ptr<FakeChannel> tg = std::make_shared<FakeChannel>();
  std::shared_ptr<Service> svc;

  std::mutex mu;
  std::vector<TurnRequest> started;
  TurnStart startAnswer{.Started = false, .Session = "", .Busy = false, .Reason = "no starter in this test"};
  std::set<std::string> busy;
  std::vector<std::string> secrets;

  // --- files ---
 public:
  /// The service, and so its tasks, goes first: a text still being handled
  /// calls the Deps above, which use the records declared after svc.
  ~TextChatTest() override { svc.reset(); }
};

}  // namespace quenlor::textchat::tctest
