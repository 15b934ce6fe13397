// App Store Connect's JSON:API side shared by the stand-in's route files
// (store_standin_asc.cpp, store_standin_tf.cpp): error answers, resources
// before rendering, one request's view with its checks and list paging, and
// the checks of request bodies.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/strings.h"
#include "testsupport/store_standin_internal.h"

namespace quenlor::testsupport::asc {

using Reply = StandIn::Reply;
using Request = StandIn::Request;
using Query = std::map<std::string, std::string>;

/// App Store Connect's error document with one error.
Reply AscError(int status, std::string code, std::string title, std::string detail, OJson meta = nullptr);
/// 404 for an id the type has no resource for.
Reply NotFound(std::string_view type, std::string_view id);
/// 404 for a path no route has.
Reply NoSuchPath();
/// 400 of a query parameter: code PARAMETER_ERROR.ILLEGAL or .INVALID.
Reply ParamError(std::string code, std::string detail);
/// 409 of a body.
Reply EntityError(std::string code, std::string title, std::string detail, OJson meta = nullptr);

/// The attribute and relationship names of each type, for fields[...] checks.
const std::map<std::string, std::set<std::string>, std::less<>>& KnownFields();

// One resource before rendering: relationships hold their data, which is
// sent only for the names the request includes.
struct Rel {
  std::string name;
  OJson data;            // null, {"type","id"} or a list of those
  OJson meta = nullptr;  // sent beside included data: the paging of a limited to-many list
};
struct Res {
  Res(std::string t, std::string i) : type(std::move(t)), id(std::move(i)) {}
  std::string type, id;
  OJson attrs = OJson::object();
  std::vector<Rel> rels;
};

/// {"type","id"}, or null for an empty id.
OJson Ref(std::string_view type, const std::string& id);
/// The text, or null when it is empty.
OJson OrNull(const std::string& s);

// One request's view: the query, the base for links, and the rendering.
class Call {
 public:
  Call(const Request& req, std::string base) : req_(req), base_(std::move(base)), query_(ParseQuery(req.query)) {}

  const Query& query() const { return query_; }
  std::string Param(const std::string& name) const {
    auto it = query_.find(name);
    return it == query_.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return query_.count(name) != 0; }
  std::set<std::string> Includes() const {
    std::set<std::string> out;
    for (const auto& s : base::Split(Param("include"), ','))
      if (!s.empty()) out.insert(s);
    return out;
  }

  /// The parameters must be among allowed (fields[...] always may be, for
  /// known names), include among includes and limit within max_limit.
  std::optional<Reply> Check(const std::set<std::string>& allowed, const std::set<std::string>& includes,
                             int max_limit = 200) const {
    for (const auto& [name, value] : query_) {
      if (base::HasPrefix(name, "fields[") && base::HasSuffix(name, "]")) {
        std::string type = name.substr(7, name.size() - 8);
        auto known = KnownFields().find(type);
        if (known == KnownFields().end()) continue;
        for (const auto& f : base::Split(value, ','))
          if (!known->second.count(f))
            return ParamError("PARAMETER_ERROR.INVALID", "'" + f + "' is not a valid field name for '" + name + "'");
        continue;
      }
      if (!allowed.count(name))
        return ParamError("PARAMETER_ERROR.ILLEGAL", "The parameter '" + name + "' can not be used with this request");
      if (name == "include") {
        for (const auto& inc : base::Split(value, ','))
          if (!includes.count(inc))
            return ParamError("PARAMETER_ERROR.INVALID", "'" + inc + "' is not a valid relationship name");
      }
      if (name == "limit") {
        auto n = base::ParseInt(value);
        if (!n || *n < 1)
          return ParamError("PARAMETER_ERROR.INVALID", "'" + value + "' is not a valid value for 'limit'");
        if (*n > max_limit)
          return ParamError("PARAMETER_ERROR.INVALID",
                            "The parameter 'limit' exceeds the maximum allowed value " + std::to_string(max_limit));
      }
      if (name == "cursor" && !Offset(value))
        return ParamError("PARAMETER_ERROR.INVALID", "'" + value + "' is not a valid value for 'cursor'");
    }
    return std::nullopt;
  }

  /// The filter's values (a comma-separated list), empty when absent.
  std::vector<std::string> Filter(const std::string& name) const {
    if (!Has("filter[" + name + "]")) return {};
    return base::Split(Param("filter[" + name + "]"), ',');
  }
  static bool Matches(const std::vector<std::string>& values, const std::string& v) {
    return values.empty() || std::find(values.begin(), values.end(), v) != values.end();
  }

  OJson Render(const Res& r, const std::set<std::string>& included) const {
    const std::set<std::string>* fields = nullptr;
    std::set<std::string> listed;
    if (Has("fields[" + r.type + "]")) {
      for (const auto& f : base::Split(Param("fields[" + r.type + "]"), ',')) listed.insert(f);
      fields = &listed;
    }
    OJson out = {{"type", r.type}, {"id", r.id}};
    OJson attrs = OJson::object();
    for (const auto& [k, v] : r.attrs.items())
      if (fields == nullptr || fields->count(k)) attrs[k] = v;
    out["attributes"] = std::move(attrs);
    OJson rels = OJson::object();
    for (const auto& rel : r.rels) {
      if (fields != nullptr && !fields->count(rel.name)) continue;
      std::string self = base_ + "/v1/" + r.type + "/" + base::PercentEncode(r.id);
      OJson o = {{"links", {{"self", self + "/relationships/" + rel.name}, {"related", self + "/" + rel.name}}}};
      if (included.count(rel.name)) {
        o["data"] = rel.data;
        if (!rel.meta.is_null()) o["meta"] = rel.meta;
      }
      rels[rel.name] = std::move(o);
    }
    if (!rels.empty()) out["relationships"] = std::move(rels);
    out["links"] = {{"self", base_ + "/v1/" + r.type + "/" + base::PercentEncode(r.id)}};
    return out;
  }

  /// A list answer of one page of all, with the included resources that
  /// include_of gives for the page's resources.
  Reply List(const std::vector<Res>& all, const std::function<std::vector<Res>(const Res&)>& include_of,
             int default_limit = 50) const {
    auto [offset, limit] = Page(default_limit);
    std::set<std::string> inc = Includes();
    OJson data = OJson::array();
    OJson included = OJson::array();
    std::set<std::pair<std::string, std::string>> seen;
    for (size_t i = offset; i < all.size() && i < offset + limit; i++) {
      data.push_back(Render(all[i], inc));
      if (!include_of) continue;
      for (const auto& extra : include_of(all[i]))
        if (seen.insert({extra.type, extra.id}).second) included.push_back(Render(extra, {}));
    }
    OJson links = {{"self", base_ + req_.target.substr(4)}};  // target without "/api"
    if (offset + limit < all.size()) links["next"] = NextURL(offset + limit);
    OJson out = {{"data", std::move(data)}};
    if (!included.empty()) out["included"] = std::move(included);
    out["links"] = std::move(links);
    out["meta"] = {{"paging", {{"total", all.size()}, {"limit", limit}}}};
    return JSONReply(200, out);
  }

  /// The page a list answers: its first index and the limit (Check has
  /// vetted both parameters).
  std::pair<size_t, size_t> Page(int default_limit = 50) const {
    size_t limit = Has("limit") ? static_cast<size_t>(*base::ParseInt(Param("limit"))) : default_limit;
    size_t offset = Has("cursor") ? *Offset(Param("cursor")) : 0;
    return {offset, limit};
  }

  /// A relationship answer: one page of the linkages {"type","id"} of ids.
  Reply Linkages(std::string_view type, const std::vector<std::string>& ids, int default_limit = 50) const {
    auto [offset, limit] = Page(default_limit);
    OJson data = OJson::array();
    for (size_t i = offset; i < ids.size() && i < offset + limit; i++) data.push_back(Ref(type, ids[i]));
    OJson links = {{"self", base_ + req_.target.substr(4)}};
    if (offset + limit < ids.size()) links["next"] = NextURL(offset + limit);
    OJson out = {{"data", std::move(data)}, {"links", std::move(links)}};
    out["meta"] = {{"paging", {{"total", ids.size()}, {"limit", limit}}}};
    return JSONReply(200, out);
  }

  Reply One(int status, const Res& r, std::vector<Res> included = {}) const {
    std::set<std::string> inc = Includes();
    OJson out = {{"data", Render(r, inc)}};
    if (!included.empty()) {
      OJson list = OJson::array();
      for (const auto& x : included) list.push_back(Render(x, {}));
      out["included"] = std::move(list);
    }
    out["links"] = {{"self", base_ + req_.path.substr(4)}};
    return JSONReply(status, out);
  }

  const std::string& base() const { return base_; }

 private:
  static std::optional<size_t> Offset(const std::string& cursor) {
    auto raw = base::Base64Decode(cursor, base::kBase64RawURL);
    if (!raw) return std::nullopt;
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    if (!j.is_object() || !j.contains("offset") || !j["offset"].is_string()) return std::nullopt;
    auto n = base::ParseUint(j["offset"].get<std::string>());
    if (!n) return std::nullopt;
    return static_cast<size_t>(*n);
  }

  std::string NextURL(size_t offset) const {
    std::string q;
    for (const auto& [k, v] : query_) {
      if (k == "cursor") continue;
      q += (q.empty() ? "" : "&") + base::QueryEscape(k) + "=" + base::QueryEscape(v);
    }
    std::string cursor = base::Base64Encode("{\"offset\":\"" + std::to_string(offset) + "\"}", base::kBase64RawURL);
    q += (q.empty() ? "" : "&") + std::string("cursor=") + cursor;
    return base_ + req_.path.substr(4) + "?" + q;
  }

  const Request& req_;
  std::string base_;
  Query query_;
};

/// Sorts list by the field that "sort" names ("-" for descending; fields are
/// string attributes, null as "", or "id"), stable; 400 for another field.
std::optional<Reply> SortByAttr(const Call& call, std::vector<Res>& list, const std::set<std::string>& fields);

/// The data object of a POST or PATCH body of the given type, checked for
/// the JSON:API shape; id is the path's id for a PATCH, "" for a POST.
/// The request's JSON object body: 415 without a JSON content type, 400
/// when the body is no JSON object.
std::optional<Reply> ReadJSONBody(const Request& req, OJson* body);
std::optional<Reply> ReadData(const Request& req, std::string_view type, const std::string& id, OJson* data);
/// The id of a to-one relationship {"data": {"type", "id"}} of the body.
std::optional<Reply> RelId(const OJson& data, const std::string& name, std::string_view type, std::string* id);
/// 409 for an attribute outside allowed.
std::optional<Reply> UnknownAttributes(const OJson& data, std::string_view type, const std::set<std::string>& allowed);
/// The linkages {"data": [{"type", "id"}, ...]} of a to-many relationship
/// body (POST or DELETE of /relationships/...), each of the type.
std::optional<Reply> ReadLinkages(const Request& req, std::string_view type, std::vector<std::string>* ids);
/// The ids of the to-many relationship name of a body, each of the type;
/// none when the body has no such relationship.
std::optional<Reply> RelIds(const OJson& data, const std::string& name, std::string_view type,
                            std::vector<std::string>* ids);
/// 409 for a relationship that names a missing resource.
Reply RelationshipMissing(const std::string& name, std::string_view type, const std::string& id);

}  // namespace quenlor::testsupport::asc
