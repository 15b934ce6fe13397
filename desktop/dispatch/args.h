// How a command's arguments are declared and read from a request, one at a
// time in declaration order; the first that fails is the answer.
//
// Declarations (see Dispatcher for how they are used):
//   Arg<T>{"key"}        a body member; T is std::string, bool, uint16_t, uint32_t,
//                        int32_t, int64_t, uint64_t, double, float,
//                        std::vector<std::string>, std::vector<int64_t>, TextPairs,
//                        nlohmann::json (any value), or std::optional of one of
//                        them (a missing member or null is absent)
//   Custom<T>{"key", fn} a body member read by the owning module's reader, whose
//                        error text is the reason
//   CallingWindow{}      the label of the calling window
//   State<T>{"sup"}      a state object registered with Dispatcher::Manage, as T&
//   RawBody{}            the request body itself (JSON or raw bytes)
//   RequestHeaders{}     the request headers
//   ChannelArg{"onFrame"} a callback channel to the page
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/dispatch/json_reason.h"
#include "desktop/dispatch/request.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::dispatch {

/// A list of [key, value] text pairs.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

/// A callback channel to the page: each call sends it one message, raw bytes
/// as a binary message (operator()) or a JSON value as that value (Send).
/// Made from one function of bytes, a channel sends a JSON value as the bytes
/// of its JSON text. A send answers false once the page's end is gone (the
/// page closed the channel, or was replaced, or its window or the
/// application ended); a function that answers nothing counts as sent.
class Channel {
 public:
  using BytesFn = std::function<bool(std::string bytes)>;
  using ValueFn = std::function<bool(const nlohmann::json& value)>;

  Channel() = default;
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, Channel> && std::is_invocable_v<F&, std::string>) Channel(F bytes)
      : bytes_(Sent<std::string>(std::move(bytes))) {}  // NOLINT(google-explicit-constructor): any function of bytes
  template <typename B, typename V>
  requires(std::is_invocable_v<B&, std::string>&& std::is_invocable_v<V&, const nlohmann::json&>)
      Channel(B bytes, V value)
      : bytes_(Sent<std::string>(std::move(bytes))), value_(Sent<const nlohmann::json&>(std::move(value))) {}

  bool operator()(std::string bytes) const { return bytes_(std::move(bytes)); }
  bool Send(const nlohmann::json& value) const;
  explicit operator bool() const { return static_cast<bool>(bytes_); }

 private:
  template <typename A, typename F>
  static std::function<bool(A)> Sent(F f) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, A>, bool>) {
      return std::function<bool(A)>(std::move(f));
    } else {
      return [f = std::move(f)](A a) mutable {
        f(std::forward<A>(a));
        return true;
      };
    }
  }

  BytesFn bytes_;
  ValueFn value_;
};

/// Turns the page's channel reference into a channel for the calling window;
/// the error text is the reason of the argument error.
using OpenChannelFn = std::function<base::Result<Channel>(const std::string& window, const nlohmann::json& ref)>;

template <typename T>
struct Arg {
  const char* key;
};
template <typename T>
struct Custom {
  const char* key;
  std::function<base::Result<T>(const nlohmann::json&)> read;
};
struct CallingWindow {};
template <typename T>
struct State {
  const char* key;
};
struct RawBody {};
struct RequestHeaders {};
struct ChannelArg {
  const char* key;
};

/// What argument readers see of the dispatcher.
struct ReadContext {
  const CommandRequest& request;
  const std::unordered_map<std::type_index, void*>& states;
  const OpenChannelFn& open_channel;
};

/// "invalid args `<key>` for command `<command>`: <reason>"
std::string InvalidArgs(const std::string& command, const char* key, const std::string& reason);

/// The member of the body, nullptr when it is missing (or null, when
/// null_is_missing); the errors are the whole answer sentences for a raw
/// body and for a missing required member.
base::Result<const nlohmann::json*> FindMember(const CommandRequest& req, const char* key, bool optional);

namespace args_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

template <typename T>
constexpr const char* IntName() {
  if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, int32_t>) return "i32";
  if constexpr (std::is_same_v<T, int64_t>) return "i64";
  if constexpr (std::is_same_v<T, uint64_t>) return "u64";
}

template <typename T>
base::Result<T> Integer(const nlohmann::json& v) {
  const char* name = IntName<T>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return base::Fail(InvalidValue(v, name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return base::Fail(InvalidValue(v, name));
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return base::Fail(InvalidValue(v, name));
      }
    }
    return static_cast<T>(i);
  }
  return base::Fail(InvalidType(v, name));
}

}  // namespace args_detail

/// Reads one JSON value as T; the error text is the reason (the JSON
/// reader's sentence).
template <typename T>
base::Result<T> FromJSON(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return base::Fail(InvalidType(v, "a string"));
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return base::Fail(InvalidType(v, "a boolean"));
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return base::Fail(InvalidType(v, "f64"));
    return v.get<double>();
  } else if constexpr (std::is_same_v<T, float>) {
    if (!v.is_number()) return base::Fail(InvalidType(v, "f32"));
    return static_cast<float>(v.get<double>());
  } else if constexpr (std::is_integral_v<T>) {
    return args_detail::Integer<T>(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (std::is_same_v<T, TextPairs>) {
    if (!v.is_array()) return base::Fail(InvalidType(v, "a sequence"));
    TextPairs out;
    for (const auto& e : v) {
      if (!e.is_array()) return base::Fail(InvalidType(e, "a tuple of size 2"));
      if (e.size() != 2) return base::Fail(InvalidLength(e.size(), "a tuple of size 2"));
      auto k = FromJSON<std::string>(e[0]);
      if (!k) return base::Fail(k.error());
      auto val = FromJSON<std::string>(e[1]);
      if (!val) return base::Fail(val.error());
      out.emplace_back(std::move(*k), std::move(*val));
    }
    return out;
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<int64_t>>,
                  "no reader for this argument type");
    if (!v.is_array()) return base::Fail(InvalidType(v, "a sequence"));
    T out;
    for (const auto& e : v) {
      auto r = FromJSON<typename T::value_type>(e);
      if (!r) return base::Fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
}

// Readers of each declaration kind.

template <typename T>
base::Result<T> ReadArg(const ReadContext& c, const Arg<T>& a) {
  constexpr bool kOptional = args_detail::IsOptional<T>::value;
  auto m = FindMember(c.request, a.key, kOptional);
  if (!m) return base::Fail(m.error());
  if constexpr (kOptional) {
    if (*m == nullptr) return T{};
    auto r = FromJSON<typename args_detail::IsOptional<T>::inner>(**m);
    if (!r) return base::Fail(InvalidArgs(c.request.name, a.key, r.error().message()));
    return T{std::move(*r)};
  } else {
    auto r = FromJSON<T>(**m);
    if (!r) return base::Fail(InvalidArgs(c.request.name, a.key, r.error().message()));
    return r;
  }
}

template <typename T>
base::Result<T> ReadArg(const ReadContext& c, const Custom<T>& a) {
  auto m = FindMember(c.request, a.key, false);
  if (!m) return base::Fail(m.error());
  auto r = a.read(**m);
  if (!r) return base::Fail(InvalidArgs(c.request.name, a.key, r.error().message()));
  return r;
}

inline base::Result<std::string> ReadArg(const ReadContext& c, const CallingWindow&) { return c.request.window; }

inline base::Result<Body> ReadArg(const ReadContext& c, const RawBody&) { return c.request.body; }

inline base::Result<std::map<std::string, std::string>> ReadArg(const ReadContext& c, const RequestHeaders&) {
  return c.request.headers;
}

base::Result<Channel> ReadArg(const ReadContext& c, const ChannelArg& a);

/// "state not managed for field `<key>` on command `<command>`. You must
/// call `.manage()` before using this command"
std::string StateNotManaged(const std::string& command, const char* key);

template <typename T>
base::Result<std::reference_wrapper<T>> ReadArg(const ReadContext& c, const State<T>& a) {
  auto it = c.states.find(std::type_index(typeid(T)));
  if (it == c.states.end()) return base::Fail(StateNotManaged(c.request.name, a.key));
  return std::ref(*static_cast<T*>(it->second));
}

/// The value type that a declaration gives the body.
template <typename Decl>
using ArgValue =
    typename decltype(ReadArg(std::declval<const ReadContext&>(), std::declval<const Decl&>()))::value_type;

}  // namespace quenlor::desktop::dispatch
