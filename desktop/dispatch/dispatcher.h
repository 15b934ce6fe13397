// The dispatcher: every page command, found by its exact name, its arguments
// read in declaration order, its body run at once or on the runtime, and one
// answer sent.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/dispatch/args.h"
#include "desktop/dispatch/request.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::dispatch {

/// How a command runs.
enum class Kind {
  kSync,        ///< the body runs and answers before Invoke returns
  kBackground,  ///< the answer is null at once; the body runs on the runtime
  kAsync,       ///< a runtime task reads the arguments, runs the body, answers
};

/// Command names have 6 to 30 bytes; anything else is refused unread.
inline constexpr size_t kMinNameBytes = 6;
inline constexpr size_t kMaxNameBytes = 30;

/// Bodies return nothing, a value convertible to JSON, base::Status or
/// base::Result<T>; an error is answered with its sentence, an exception
/// with its what(). Commands are declared like this:
///
///   d.Sync("settings_set_api_url", [&](std::string url) { return agent.SetApiUrl(url); }, Arg<std::string>{"url"});
///   d.Async("tcp_listen", [&](Forwards& f, uint16_t port, Channel ev) { return f.Listen(port, ev); },
///           State<Forwards>{"state"}, Arg<uint16_t>{"port"}, ChannelArg{"onEvent"});
///
/// Registration happens before the first request (it is not synchronised
/// with Invoke); a name outside 6..30 bytes or registered twice throws
/// std::invalid_argument, since it is a fault of the program.
class Dispatcher {
 public:
  struct Deps {
    /// Required: runs a task on the asynchronous runtime.
    std::function<void(std::function<void()>)> post;
    /// Restarts the application (`app_restart`); unset answers "not available yet".
    std::function<void()> restart_app;
    /// Opens callback channels; unset refuses channel arguments.
    OpenChannelFn open_channel;
  };

  explicit Dispatcher(Deps deps);

  /// Registers a state object for State<T> arguments, before the first
  /// request; it must outlive the dispatcher.
  template <typename T>
  void Manage(T& object) {
    shared_->states[std::type_index(typeid(T))] = &object;
  }

  template <typename F, typename... Decls>
  void Sync(std::string name, F body, Decls... decls) {
    Add(std::move(name), Kind::kSync, [this, body = std::move(body), decls...](CommandRequest&& req) mutable {
      RunNow(*shared_, req, body, decls...);
    });
  }

  template <typename F, typename... Decls>
  void Background(std::string name, F body, Decls... decls) {
    Add(std::move(name), Kind::kBackground, [this, body = std::move(body), decls...](CommandRequest&& req) {
      ReadContext ctx{req, shared_->states, shared_->open_channel};
      std::tuple<std::optional<ArgValue<Decls>>...> values;
      auto st = ReadAll(ctx, std::tuple<Decls...>(decls...), values, std::index_sequence_for<Decls...>());
      if (!st) return req.responder.Reject(st.error().message());
      post_([body, values = std::move(values)]() mutable {
        try {
          std::apply([&](auto&... v) { (void)body(std::move(*v)...); }, values);
        } catch (...) {
          // Background work reports its outcome through events; nothing to answer.
        }
      });
      req.responder.Resolve(nullptr);
    });
  }

  template <typename F, typename... Decls>
  void Async(std::string name, F body, Decls... decls) {
    Add(std::move(name), Kind::kAsync, [this, body = std::move(body), decls...](CommandRequest&& req) {
      // The task holds what it reads, so the dispatcher may go before the runtime drains.
      auto owned = std::make_shared<CommandRequest>(std::move(req));
      post_([shared = shared_, body, owned, decls...]() mutable { RunNow(*shared, *owned, body, decls...); });
    });
  }

  /// An asynchronous command whose body answers by itself, later: its task
  /// reads the arguments and hands them to the body after the responder
  /// (as an rvalue), which the body answers once (from a job of another
  /// pool, say), so that no task of the runtime waits for the work. An
  /// argument error is answered by the task, and so is an exception of the
  /// body thrown while the responder has not been moved out of it.
  ///
  ///   d.Deferred("secure_get", [&](CommandResponder r, std::string key) { ... }, Arg<std::string>{"key"});
  template <typename F, typename... Decls>
  void Deferred(std::string name, F body, Decls... decls) {
    Add(std::move(name), Kind::kAsync, [this, body = std::move(body), decls...](CommandRequest&& req) {
      auto owned = std::make_shared<CommandRequest>(std::move(req));
      post_([shared = shared_, body, owned, decls...]() mutable { RunDeferred(*shared, *owned, body, decls...); });
    });
  }

  /// Serves one request. True when the name is a command: the request has
  /// then been taken and will be answered (or, for `app_restart`, not). False
  /// when refused: the request is left untouched and the caller answers it
  /// with CommandNotFound. Never throws.
  bool Invoke(CommandRequest&& req);

  /// The kind of a registered command, or nullopt.
  std::optional<Kind> KindOf(const std::string& name) const;

  /// The names of every registered command, the dispatcher's own included, sorted.
  std::vector<std::string> Names() const;

 private:
  using Handler = std::function<void(CommandRequest&&)>;
  struct Entry {
    Kind kind;
    Handler handler;
  };

  /// What argument readers use, shared with the tasks of asynchronous commands.
  struct Shared {
    std::unordered_map<std::type_index, void*> states;
    OpenChannelFn open_channel;
  };

  void Add(std::string name, Kind kind, Handler handler);
  void AddOwnCommands();

  template <typename... Decls, typename Tuple, size_t... I>
  static base::Status ReadAll(const ReadContext& ctx, const std::tuple<Decls...>& decls, Tuple& out,
                              std::index_sequence<I...>) {
    base::Status st;
    auto one = [&](auto& slot, const auto& decl) {
      if (!st) return;
      auto r = ReadArg(ctx, decl);
      if (!r) {
        st = base::Fail(r.error());
        return;
      }
      slot.emplace(std::move(*r));
    };
    (void)one;
    (one(std::get<I>(out), std::get<I>(decls)), ...);
    return st;
  }

  template <typename R>
  static void Answer(CommandResponder& resp, R&& result) {
    using V = std::decay_t<R>;
    if constexpr (std::is_same_v<V, base::Status>) {
      if (!result) return resp.Reject(result.error().message());
      resp.Resolve(nullptr);
    } else if constexpr (IsResult<V>::value) {
      if (!result) return resp.Reject(result.error().message());
      if constexpr (std::is_void_v<typename V::value_type>) {
        resp.Resolve(nullptr);
      } else {
        resp.Resolve(Json(std::move(*result)));
      }
    } else {
      resp.Resolve(Json(std::forward<R>(result)));
    }
  }

  template <typename T>
  struct IsResult : std::false_type {};
  template <typename T>
  struct IsResult<base::Result<T>> : std::true_type {};

  template <typename F, typename... Decls>
  static void RunNow(const Shared& shared, CommandRequest& req, F& body, const Decls&... decls) {
    try {
      ReadContext ctx{req, shared.states, shared.open_channel};
      std::tuple<std::optional<ArgValue<Decls>>...> values;
      auto st = ReadAll(ctx, std::tuple<Decls...>(decls...), values, std::index_sequence_for<Decls...>());
      if (!st) return req.responder.Reject(st.error().message());
      std::apply(
          [&](auto&... v) {
            using R = decltype(body(std::move(*v)...));
            if constexpr (std::is_void_v<R>) {
              body(std::move(*v)...);
              req.responder.Resolve(nullptr);
            } else {
              Answer(req.responder, body(std::move(*v)...));
            }
          },
          values);
    } catch (const std::exception& e) {
      // A fault of the program: said on standard error, answered, and the
      // application goes on.
      std::fprintf(stderr, "quenlor: command %s panicked: %s\n", req.name.c_str(), e.what());
      req.responder.Reject(e.what());
    } catch (...) {
      std::fprintf(stderr, "quenlor: command %s panicked\n", req.name.c_str());
      req.responder.Reject("the command failed");
    }
  }

  template <typename F, typename... Decls>
  static void RunDeferred(const Shared& shared, CommandRequest& req, F& body, const Decls&... decls) {
    try {
      ReadContext ctx{req, shared.states, shared.open_channel};
      std::tuple<std::optional<ArgValue<Decls>>...> values;
      auto st = ReadAll(ctx, std::tuple<Decls...>(decls...), values, std::index_sequence_for<Decls...>());
      if (!st) return req.responder.Reject(st.error().message());
      std::apply([&](auto&... v) { body(std::move(req.responder), std::move(*v)...); }, values);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quenlor: command %s panicked: %s\n", req.name.c_str(), e.what());
      if (req.responder.pending()) req.responder.Reject(e.what());
    } catch (...) {
      std::fprintf(stderr, "quenlor: command %s panicked\n", req.name.c_str());
      if (req.responder.pending()) req.responder.Reject("the command failed");
    }
  }

  std::function<void(std::function<void()>)> post_;
  std::function<void()> restart_app_;
  std::shared_ptr<Shared> shared_;
  std::unordered_map<std::string, Entry> commands_;
};

}  // namespace quenlor::desktop::dispatch
