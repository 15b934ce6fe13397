#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dispatch/dispatch.h"

namespace quenlor::desktop::dispatch {
namespace {

using nlohmann::json;

// The outcome of one invocation: refused (nullopt), or the answer.
struct Outcome {
  bool refused = false;
  bool answered = false;
  base::Result<Json> answer = Json();
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : runtime_({.workers = 2, .name = "dispatch-test"}),
        d_({.post = runtime_.Poster(), .restart_app = [this] { restarts_++; }, .open_channel = nullptr}) {
    // Declarations shaped like the application's own commands.
    d_.Sync(
        "settings_set_api_url", [this](std::string url) { urls_.push_back(url); }, Arg<std::string>{"url"});
    d_.Async(
        "tcp_listen",
        [](uint16_t port) {
          return Json{{"port", port}, {"server", 1}};
        },
        Arg<uint16_t>{"port"});
    d_.Sync(
        "open_main_window",
        [](std::optional<std::string> view, std::optional<std::string> anchor) {
          return Json{{"view", view ? Json(*view) : Json()}, {"anchor", anchor ? Json(*anchor) : Json()}};
        },
        Arg<std::optional<std::string>>{"view"}, Arg<std::optional<std::string>>{"anchor"});
    d_.Sync(
        "settings_set_scrollback", [](int64_t bytes) { return bytes; }, Arg<int64_t>{"bytes"});
    d_.Sync(
        "tcp_unlisten", [](uint32_t server) { return server; }, Arg<uint32_t>{"server"});
    d_.Sync(
        "signal_pid", [](int32_t pid) { return pid; }, Arg<int32_t>{"pid"});
    d_.Sync(
        "recording_len", [](uint64_t ms) { return ms; }, Arg<uint64_t>{"durationMs"});
    d_.Sync(
        "settings_set_forward_ports", [](std::vector<int64_t> ports) { return ports; },
        Arg<std::vector<int64_t>>{"ports"});
    d_.Sync(
        "kv_set_pairs", [](TextPairs entries) { return entries.size(); }, Arg<TextPairs>{"entries"});
    d_.Sync(
        "window_move", [](double x, float rate) { return x + rate; }, Arg<double>{"x"}, Arg<float>{"rate"});
    d_.Sync(
        "set_provider_api_key", [](std::string, std::string) {}, Arg<std::string>{"provider"}, Arg<std::string>{"key"});
    d_.Sync(
        "settings_set_feature", [](std::string, bool value) { return value; }, Arg<std::string>{"name"},
        Arg<bool>{"value"});
    d_.Sync("settings_failing", []() -> base::Status { return base::Fail("the body's own sentence"); });
    d_.Sync(
        "agent_status", [](std::vector<std::string>& seen) { return seen.size(); },
        State<std::vector<std::string>>{"sup"});
    d_.Sync(
        "which_window", [](std::string w) { return w; }, CallingWindow{});
    d_.Sync(
        "local_send", [](Body b) { return std::holds_alternative<RawBytes>(b); }, RawBody{});
    d_.Background(
        "llm_pull",
        [this](std::string name) {
          std::lock_guard lk(mu_);
          pulled_.push_back(name);
          cv_.notify_all();
        },
        Arg<std::string>{"name"});
    // Members read in order, the first that fails answering; then the body's own answer.
    d_.Async(
        "recording_stop",
        [](std::string, uint64_t, std::optional<std::string>) -> base::Result<Json> {
          return base::Fail("recording_stop later");
        },
        Arg<std::string>{"id"}, Arg<uint64_t>{"durationMs"}, Arg<std::optional<std::string>>{"project"});
    d_.Background(
        "deps_install", [](std::vector<std::string>) {}, Arg<std::vector<std::string>>{"tools"});
    d_.Async(
        "recording_frame", [](Body) -> base::Result<Json> { return base::Fail("recording_frame later"); }, RawBody{});
    d_.Sync("start_pairing", [] { return nullptr; });
    // 30 bytes, the longest a name may be.
    d_.Sync("abcdefghijklmnopqrstuvwxyz0123", [] { return 30; });
  }

  Outcome Call(std::string name, Body body = json::object(), std::string window = "main") {
    auto promise = std::make_shared<std::promise<base::Result<Json>>>();
    auto fut = promise->get_future();
    CommandRequest req{.name = std::move(name),
                       .body = std::move(body),
                       .headers = {},
                       .window = std::move(window),
                       .responder = CommandResponder([promise](base::Result<Json> a) { promise->set_value(a); })};
    Outcome out;
    std::string name_copy = req.name;
    if (!d_.Invoke(std::move(req))) {
      out.refused = true;
      // A refused request comes back untouched, its responder still pending.
      EXPECT_TRUE(req.responder.pending());
      return out;
    }
    // Synchronous kinds have answered by the time Invoke returns.
    auto limit = d_.KindOf(name_copy) == Kind::kAsync ? std::chrono::seconds(30) : std::chrono::seconds(0);
    if (fut.wait_for(limit) == std::future_status::ready) {
      out.answered = true;
      out.answer = fut.get();
    }
    return out;
  }

  Runtime runtime_;
  Dispatcher d_;
  int restarts_ = 0;
  std::vector<std::string> urls_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pulled_;
};

TEST_F(DispatcherTest, NamesMatchExactlyAndOnlyWithinSixToThirtyBytes) {
  struct Case {
    std::string name;
    bool known;
  } cases[] = {
      {"", false},
      {"dev_l", false},                            // 5 bytes
      {"dev_log", false},                          // known, but needs its arguments: answered, see below
      {"abcdefghijklmnopqrstuvwxyz0123", true},    // 30
      {"abcdefghijklmnopqrstuvwxyz01234", false},  // 31
      {"abcdefghijklmnopqrstuvwxyz01", false},     // 28
      {"abcdefghijklmnopqrstuvwxyz012", false},    // 29
      {"Full_disk_access", false},
      {"full_disk_access ", false},
      {"full_disk_acces", false},
      {"full_disk_access", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Call(c.name);
    if (c.name == "dev_log") {
      EXPECT_FALSE(out.refused);
      continue;
    }
    EXPECT_EQ(out.refused, !c.known);
  }
  EXPECT_EQ(CommandNotFound("dev_l"), "Command dev_l not found");
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
  struct Case {
    std::string command;
    Body body;
    std::string error;
  } cases[] = {
      {"settings_set_api_url", json{{"URL", "https://x"}},
       "invalid args `url` for command `settings_set_api_url`: command settings_set_api_url missing required key url"},
      {"settings_set_api_url", json{{"url", nullptr}},
       "invalid args `url` for command `settings_set_api_url`: invalid type: null, expected a string"},
      {"settings_set_api_url", RawBytes{"\x01\x02"},
       "invalid args `url` for command `settings_set_api_url`: command settings_set_api_url expected a value for key "
       "url but the IPC call used a bytes payload"},
      {"tcp_listen", json{{"port", 70000}},
       "invalid args `port` for command `tcp_listen`: invalid value: integer `70000`, expected u16"},
      {"tcp_listen", json{{"port", -1}},
       "invalid args `port` for command `tcp_listen`: invalid value: integer `-1`, expected u16"},
      {"tcp_listen", json{{"port", 80.5}},
       "invalid args `port` for command `tcp_listen`: invalid type: floating point `80.5`, expected u16"},
      {"tcp_listen", json{{"port", "80"}},
       "invalid args `port` for command `tcp_listen`: invalid type: string \"80\", expected u16"},
      {"open_main_window", json{{"view", 5}},
       "invalid args `view` for command `open_main_window`: invalid type: integer `5`, expected a string"},
      {"settings_set_scrollback", json{{"bytes", 1.5}},
       "invalid args `bytes` for command `settings_set_scrollback`: invalid type: floating point `1.5`, expected i64"},
      {"settings_set_scrollback", json{{"bytes", 18446744073709551615ull}},
       "invalid args `bytes` for command `settings_set_scrollback`: invalid value: integer `18446744073709551615`, "
       "expected i64"},
      {"tcp_unlisten", json{{"server", 4294967296ll}},
       "invalid args `server` for command `tcp_unlisten`: invalid value: integer `4294967296`, expected u32"},
      {"signal_pid", json{{"pid", 2147483648ll}},
       "invalid args `pid` for command `signal_pid`: invalid value: integer `2147483648`, expected i32"},
      {"recording_len", json{{"durationMs", -5}},
       "invalid args `durationMs` for command `recording_len`: invalid value: integer `-5`, expected u64"},
      {"settings_set_forward_ports", json{{"ports", json::array({80, "x"})}},
       "invalid args `ports` for command `settings_set_forward_ports`: invalid type: string \"x\", expected i64"},
      {"settings_set_forward_ports", json{{"ports", json::object()}},
       "invalid args `ports` for command `settings_set_forward_ports`: invalid type: map, expected a sequence"},
      {"kv_set_pairs", json{{"entries", json::array({json::array({"a", "b", "c"})})}},
       "invalid args `entries` for command `kv_set_pairs`: invalid length 3, expected a tuple of size 2"},
      {"window_move", json{{"x", true}, {"rate", 1}},
       "invalid args `x` for command `window_move`: invalid type: boolean `true`, expected f64"},
      {"settings_set_feature", json{{"name", "git"}, {"value", "true"}},
       "invalid args `value` for command `settings_set_feature`: invalid type: string \"true\", expected a boolean"},
      // Both missing: only the first in declaration order is reported.
      {"set_provider_api_key", json::object(),
       "invalid args `provider` for command `set_provider_api_key`: command set_provider_api_key missing required key "
       "provider"},
      {"set_provider_api_key", json{{"provider", 1}},
       "invalid args `provider` for command `set_provider_api_key`: invalid type: integer `1`, expected a string"},
      {"dev_log", json{{"level", "info"}},
       "invalid args `message` for command `dev_log`: command dev_log missing required key message"},
      {"settings_failing", json::object(), "the body's own sentence"},
      {"agent_status", json::object(),
       "state not managed for field `sup` on command `agent_status`. You must call `.manage()` before using this "
       "command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + (std::holds_alternative<json>(c.body) ? std::get<json>(c.body).dump() : "raw"));
    auto out = Call(c.command, c.body);
    ASSERT_FALSE(out.refused);
    ASSERT_TRUE(out.answered);
    ASSERT_FALSE(out.answer.has_value()) << out.answer->dump();
    EXPECT_EQ(out.answer.error().message(), c.error);
  }
  // The body of a command whose argument failed never ran.
  EXPECT_TRUE(urls_.empty());
}

TEST_F(DispatcherTest, ValuesReachTheBodyAndAnswersAreItsResult) {
  std::vector<std::string> sup{"a", "b"};
  d_.Manage(sup);
  struct Case {
    std::string command;
    Body body;
    Json answer;
  } cases[] = {
      {"tcp_listen", json{{"port", 65535}}, Json{{"port", 65535}, {"server", 1}}},
      {"tcp_listen", json{{"port", 0}}, Json{{"port", 0}, {"server", 1}}},
      {"open_main_window", json::object(), Json{{"view", nullptr}, {"anchor", nullptr}}},
      {"open_main_window", json{{"view", nullptr}, {"anchor", "x"}}, Json{{"view", nullptr}, {"anchor", "x"}}},
      {"settings_set_scrollback", json{{"bytes", -1}}, -1},
      {"settings_set_scrollback", json{{"bytes", 9223372036854775807ll}}, 9223372036854775807ll},
      {"signal_pid", json{{"pid", -2147483648ll}}, -2147483648ll},
      {"recording_len", json{{"durationMs", 18446744073709551615ull}}, 18446744073709551615ull},
      {"settings_set_forward_ports", json{{"ports", json::array()}}, Json::array()},
      {"kv_set_pairs", json{{"entries", json::array({json::array({"a", "b"}), json::array({"c", ""})})}}, 2},
      {"window_move", json{{"x", 1}, {"rate", 0.5}}, 1.5},
      {"settings_set_api_url", json{{"url", "https://api.example"}}, nullptr},
      {"agent_status", json::object(), 2},
      {"which_window", json::object(), "main"},
      {"local_send", RawBytes{"\0\1"}, true},
      {"local_send", json::object(), false},
      {"request_screen_recording", json::object(), true},
      {"screen_recording_permission", json::object(), true},
      {"full_disk_access", RawBytes{"x"}, true},
      {"open_full_disk_access_settings", json::object(), nullptr},
      {"dev_log", json{{"level", "info"}, {"message", "hello"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = Call(c.command, c.body);
    ASSERT_TRUE(out.answered);
    ASSERT_TRUE(out.answer.has_value()) << out.answer.error().message();
    EXPECT_EQ(*out.answer, c.answer);
  }
  EXPECT_EQ(urls_, std::vector<std::string>{"https://api.example"});
}

TEST_F(DispatcherTest, BackgroundWorkAnswersNullAtOnceAndRunsOnTheRuntime) {
  auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  d_.Background(
      "background_where",
      [&](std::string) {
        std::lock_guard lk(mu_);
        ran_on = std::this_thread::get_id();
        pulled_.push_back("where");
        cv_.notify_all();
      },
      Arg<std::string>{"name"});
  auto out = Call("llm_pull", json{{"name", "no-such-model"}});
  ASSERT_TRUE(out.answered);
  ASSERT_TRUE(out.answer.has_value());
  EXPECT_EQ(*out.answer, Json());
  auto bad = Call("llm_pull", json::object());
  ASSERT_FALSE(bad.answer.has_value());
  Call("background_where", json{{"name", "x"}});
  std::unique_lock lk(mu_);
  ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(30), [&] { return pulled_.size() == 2; }));
  EXPECT_EQ(pulled_[0], "no-such-model");
  EXPECT_NE(ran_on, caller);
}

TEST_F(DispatcherTest, AppRestartCallsTheHookAndLeavesTheInvocationUnanswered) {
  auto out = Call("app_restart");
  EXPECT_FALSE(out.refused);
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(out.answered);
}

TEST_F(DispatcherTest, AsynchronousCommandsReturnAtOnceAndAnswerFromTheirTask) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id ran_on;
  d_.Async(
      "kv_keys_slow",
      [&](std::string w) {
        ran_on = std::this_thread::get_id();
        released.wait();
        return Json::array({w});
      },
      CallingWindow{});
  std::promise<base::Result<Json>> answer;
  auto fut = answer.get_future();
  ASSERT_TRUE(d_.Invoke({.name = "kv_keys_slow",
                         .body = json::object(),
                         .headers = {},
                         .window = "tray",
                         .responder = CommandResponder([&](base::Result<Json> a) { answer.set_value(a); })}));
  // Invoke came back while the body still waits for the release.
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto a = fut.get();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, Json::array({"tray"}));
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, DeferredCommandsAnswerWhenTheirBodyDoesNotWhenTheirTaskEnds) {
  // The body hands the responder to a pool of its own; the runtime's task
  // ends with the invocation still pending.
  Runtime pool({.workers = 1, .name = "dispatch-pool"});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> task_ended;
  d_.Deferred(
      "secure_get_later",
      [&](CommandResponder r, std::string key) {
        auto held = std::make_shared<CommandResponder>(std::move(r));
        pool.Post([held, key, released] {
          released.wait();
          held->Resolve(Json("value of " + key));
        });
        task_ended.set_value(std::this_thread::get_id());
      },
      Arg<std::string>{"key"});
  // A body that takes the responder by reference and throws before moving it on.
  d_.Deferred(
      "deferred_throws", [](CommandResponder&&, int64_t) { throw std::runtime_error("before the job"); },
      Arg<int64_t>{"n"});

  std::promise<base::Result<Json>> answer;
  auto fut = answer.get_future();
  ASSERT_TRUE(d_.Invoke({.name = "secure_get_later",
                         .body = json{{"key", "k"}},
                         .headers = {},
                         .window = "main",
                         .responder = CommandResponder([&](base::Result<Json> a) { answer.set_value(a); })}));
  auto ended = task_ended.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(ended.get(), std::this_thread::get_id());
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto a = fut.get();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, Json("value of k"));

  // Arguments are read by the task, and their error answered, before the body runs.
  auto bad = Call("secure_get_later", json{{"key", 5}});
  ASSERT_TRUE(bad.answered);
  ASSERT_FALSE(bad.answer.has_value());
  EXPECT_EQ(bad.answer.error().message(),
            "invalid args `key` for command `secure_get_later`: invalid type: integer `5`, expected a string");
  // An exception of the body while the responder is still the task's is answered.
  auto threw = Call("deferred_throws", json{{"n", 1}});
  ASSERT_TRUE(threw.answered);
  ASSERT_FALSE(threw.answer.has_value());
  EXPECT_EQ(threw.answer.error().message(), "before the job");
}

TEST_F(DispatcherTest, ExceptionsOfBodiesAndReadersAreAnsweredNotThrown) {
  d_.Sync("throws_sync", []() -> int { throw std::runtime_error("disk on fire"); });
  d_.Async(
      "throws_async", [](int64_t) -> int { throw std::runtime_error("still on fire"); }, Arg<int64_t>{"n"});
  d_.Async(
      "reader_throws", [](int v) { return v; },
      Custom<int>{"v", [](const json&) -> base::Result<int> { throw std::runtime_error("reader broke"); }});
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {{"throws_sync", "disk on fire"}, {"throws_async", "still on fire"}, {"reader_throws", "reader broke"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = Call(c.command, json{{"n", 1}, {"v", 1}});
    ASSERT_TRUE(out.answered);
    ASSERT_FALSE(out.answer.has_value());
    EXPECT_EQ(out.answer.error().message(), c.error);
  }
}

TEST_F(DispatcherTest, MembersAreReadInOrderBeforeTheBodysAnswer) {
  struct Case {
    std::string name;
    Body body;
    std::optional<std::string> error;  // nullopt: answered null
  } cases[] = {
      {"recording_stop", json{{"id", "r"}, {"durationMs", 5}, {"project", nullptr}}, "recording_stop later"},
      {"recording_stop", json{{"durationMs", -1}},
       "invalid args `id` for command `recording_stop`: command recording_stop missing required key id"},
      {"recording_stop", json{{"id", "r"}, {"durationMs", 2.5}},
       "invalid args `durationMs` for command `recording_stop`: invalid type: floating point `2.5`, expected u64"},
      {"recording_stop", json{{"id", "r"}, {"durationMs", 1}, {"project", 3}},
       "invalid args `project` for command `recording_stop`: invalid type: integer `3`, expected a string"},
      {"deps_install", json{{"tools", "node"}},
       "invalid args `tools` for command `deps_install`: invalid type: string \"node\", expected a sequence"},
      {"deps_install", json{{"tools", json::array()}}, std::nullopt},  // a background body answers nothing
      {"recording_frame", RawBytes{"\x01\x02"}, "recording_frame later"},
      {"start_pairing", json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Call(c.name, c.body);
    ASSERT_TRUE(out.answered);
    if (!c.error) {
      ASSERT_TRUE(out.answer.has_value());
      EXPECT_EQ(*out.answer, Json());
    } else {
      ASSERT_FALSE(out.answer.has_value());
      EXPECT_EQ(out.answer.error().message(), *c.error);
    }
  }
  EXPECT_EQ(d_.KindOf("deps_install"), Kind::kBackground);
  EXPECT_EQ(d_.KindOf("recording_stop"), Kind::kAsync);
}

TEST(DispatcherChannels, ChannelArgumentsOpenThroughTheShellsHook) {
  Runtime rt({.workers = 1, .name = "dispatch-chan"});
  std::vector<std::string> sent;
  Dispatcher d({.post = rt.Poster(),
                .restart_app = nullptr,
                .open_channel = [&](const std::string& window, const json& ref) -> base::Result<Channel> {
                  if (!ref.is_number_integer()) return base::Fail("not a channel reference");
                  return Channel([&sent, window, id = ref.get<uint64_t>()](std::string m) {
                    sent.push_back(window + "/" + std::to_string(id) + ":" + m);
                  });
                }});
  d.Sync(
      "local_connect",
      [](Channel frames, Channel closed) {
        frames("welcome");
        closed("bye");
      },
      ChannelArg{"onFrame"}, ChannelArg{"onClose"});
  std::optional<base::Result<Json>> answer;
  auto invoke = [&](json body) {
    answer.reset();
    EXPECT_TRUE(d.Invoke({.name = "local_connect",
                          .body = std::move(body),
                          .headers = {},
                          .window = "main",
                          .responder = CommandResponder([&](base::Result<Json> a) { answer = a; })}));
  };
  invoke(json{{"onFrame", 3}, {"onClose", 4}});
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(sent, (std::vector<std::string>{"main/3:welcome", "main/4:bye"}));
  invoke(json{{"onFrame", 3}, {"onClose", "x"}});
  ASSERT_TRUE(answer && !answer->has_value());
  EXPECT_EQ(answer->error().message(), "invalid args `onClose` for command `local_connect`: not a channel reference");
}

TEST(DispatcherLifetime, AnAsynchronousTaskOutlivesTheDispatcher) {
  Runtime rt({.workers = 1, .name = "dispatch-life"});
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  rt.Post([open] { open.wait(); });
  std::promise<base::Result<Json>> answer;
  {
    Dispatcher d({.post = rt.Poster(), .restart_app = nullptr, .open_channel = nullptr});
    d.Async(
        "agent_logs", [](std::vector<std::string> lines, std::string w) { return lines.size() + w.size(); },
        Arg<std::vector<std::string>>{"lines"}, CallingWindow{});
    ASSERT_TRUE(d.Invoke({.name = "agent_logs",
                          .body = json{{"lines", {"a", "b"}}},
                          .headers = {},
                          .window = "pane",
                          .responder = CommandResponder([&](base::Result<Json> a) { answer.set_value(a); })}));
  }
  gate.set_value();
  auto fut = answer.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto a = fut.get();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, 6);
}

TEST(DispatcherRegistration, RefusesNamesOutsideTheLimitsAndDuplicates) {
  Runtime rt({.workers = 1});
  Dispatcher d({.post = rt.Poster(), .restart_app = nullptr, .open_channel = nullptr});
  EXPECT_THROW(d.Sync("short", [] {}), std::invalid_argument);
  EXPECT_THROW(d.Sync(std::string(31, 'a'), [] {}), std::invalid_argument);
  EXPECT_THROW(d.Sync("dev_log", [] {}), std::invalid_argument);
  EXPECT_EQ(d.KindOf("full_disk_access"), Kind::kSync);
}

TEST(DispatcherRegistration, NamesListsEveryCommandSortedTheOwnOnesIncluded) {
  Runtime rt({.workers = 1});
  Dispatcher d({.post = rt.Poster(), .restart_app = nullptr, .open_channel = nullptr});
  const std::vector<std::string> own = {"app_restart",
                                        "dev_log",
                                        "full_disk_access",
                                        "open_full_disk_access_settings",
                                        "request_screen_recording",
                                        "screen_recording_permission"};
  EXPECT_EQ(d.Names(), own);
  d.Sync("zz_last_one", [] {});
  d.Async("aa_first_one", [] {});
  d.Background("deps_install", [] {});
  std::vector<std::string> all = own;
  all.insert(all.begin(), "aa_first_one");
  all.insert(all.begin() + 2, "deps_install");
  all.push_back("zz_last_one");
  EXPECT_EQ(d.Names(), all);
}

}  // namespace
}  // namespace quenlor::desktop::dispatch
