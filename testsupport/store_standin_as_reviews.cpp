// The stores' stand-in, App Store Connect: customer reviews and their responses.
#include <algorithm>
#include <chrono>

#include "pkg/base/rfc3339.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport {

using namespace asc;

namespace {

constexpr size_t kMaxResponse = 5970;

std::string NowStamp() { return base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kUTC, 3); }

size_t Characters(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<size_t>(1, base::DecodeRune(s).second));
    ++n;
  }
  return n;
}

Res ResponseRes(const StoreStandIn::AscCustomerReview& r) {
  Res out{"customerReviewResponses", r.response->id};
  out.attrs = {{"responseBody", r.response->responseBody},
               {"lastModifiedDate", r.response->lastModifiedDate},
               {"state", r.response->state}};
  out.rels.push_back({"review", Ref("customerReviews", r.id)});
  return out;
}

Res ReviewRes(const StoreStandIn::AscCustomerReview& r) {
  Res out{"customerReviews", r.id};
  out.attrs = {{"rating", r.rating},
               {"title", OrNull(r.title)},
               {"body", OrNull(r.body)},
               {"reviewerNickname", OrNull(r.reviewerNickname)},
               {"createdDate", r.createdDate},
               {"territory", r.territory}};
  out.rels.push_back({"response", r.response ? Ref("customerReviewResponses", r.response->id) : OJson(nullptr)});
  return out;
}

}  // namespace

std::optional<StandIn::Reply> StoreStandIn::Impl::AsReviews(const StandIn::Request& req,
                                                            const std::vector<std::string>& s, const Call& call) {
  const std::string& m = req.method;
  auto review = [&](const std::string& id) { return FindById(customerReviews, id); };

  if (s[1] == "apps" && s.size() == 4 && s[3] == "customerReviews" && m == "GET") {
    if (auto bad = call.Check({"sort", "include", "limit", "cursor", "filter[rating]", "filter[territory]",
                               "exists[publishedResponse]"},
                              {"response"}))
      return *bad;
    if (FindById(apps, s[2]) == nullptr) return NotFound("apps", s[2]);
    auto ratings = call.Filter("rating");
    for (const auto& r : ratings)
      if (r.size() != 1 || r[0] < '1' || r[0] > '5')
        return ParamError("PARAMETER_ERROR.INVALID", "'" + r + "' is not a valid value for 'filter[rating]'");
    auto territories = call.Filter("territory");
    std::string exists = call.Param("exists[publishedResponse]");
    if (call.Has("exists[publishedResponse]") && exists != "true" && exists != "false")
      return ParamError("PARAMETER_ERROR.INVALID",
                        "'" + exists + "' is not a valid value for 'exists[publishedResponse]'");
    std::vector<const AscCustomerReview*> picked;
    for (const auto& r : customerReviews) {
      if (r.appId != s[2] || !Call::Matches(ratings, std::to_string(r.rating)) ||
          !Call::Matches(territories, r.territory))
        continue;
      bool published = r.response && r.response->state == "PUBLISHED";
      if (!exists.empty() && published != (exists == "true")) continue;
      picked.push_back(&r);
    }
    std::string sort = call.Param("sort");
    if (!sort.empty()) {
      bool desc = sort[0] == '-';
      std::string field = desc ? sort.substr(1) : sort;
      if (field != "createdDate" && field != "rating")
        return ParamError("PARAMETER_ERROR.INVALID", "'" + sort + "' is not a valid value for 'sort'");
      std::stable_sort(picked.begin(), picked.end(), [&](const AscCustomerReview* a, const AscCustomerReview* b) {
        if (field == "rating") return desc ? b->rating < a->rating : a->rating < b->rating;
        return desc ? b->createdDate < a->createdDate : a->createdDate < b->createdDate;
      });
    }
    std::vector<Res> list;
    for (const auto* r : picked) list.push_back(ReviewRes(*r));
    bool with_response = call.Includes().count("response") != 0;
    return call.List(list, [&](const Res& r) {
      std::vector<Res> extra;
      const AscCustomerReview* c = review(r.id);
      if (with_response && c != nullptr && c->response) extra.push_back(ResponseRes(*c));
      return extra;
    });
  }

  if (s[1] == "customerReviews" && s.size() == 4 && s[3] == "response" && m == "GET") {
    if (auto bad = call.Check({}, {})) return *bad;
    const AscCustomerReview* r = review(s[2]);
    if (r == nullptr) return NotFound("customerReviews", s[2]);
    if (!r->response)
      return JSONReply(200, OJson{{"data", nullptr}, {"links", {{"self", call.base() + req.path.substr(4)}}}});
    return call.One(200, ResponseRes(*r));
  }

  if (s[1] == "customerReviewResponses" && s.size() == 2 && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "customerReviewResponses", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "customerReviewResponses", {"responseBody"})) return *bad;
    std::string review_id;
    if (auto bad = RelId(data, "review", "customerReviews", &review_id)) return *bad;
    const OJson* text = data.contains("attributes") && data["attributes"].contains("responseBody")
                            ? &data["attributes"]["responseBody"]
                            : nullptr;
    if (text == nullptr || !text->is_string() || text->get<std::string>().empty())
      return EntityError("ENTITY_ERROR.ATTRIBUTE.REQUIRED", "The provided entity is missing a required attribute",
                         "You must provide a value for the attribute 'responseBody' with this request");
    if (Characters(text->get<std::string>()) > kMaxResponse)
      return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                         "'responseBody' can not be longer than 5970 characters");
    AscCustomerReview* r = review(review_id);
    if (r == nullptr) return NotFound("customerReviews", review_id);
    r->response = AscReviewResponse{NewId("8e8e8e8e"), text->get<std::string>(), NowStamp(), "PENDING_PUBLISH"};
    return call.One(201, ResponseRes(*r));
  }

  if (s[1] == "customerReviewResponses" && s.size() == 3 && m == "DELETE") {
    for (auto& r : customerReviews) {
      if (!r.response || r.response->id != s[2]) continue;
      r.response.reset();
      return Reply(204);
    }
    return NotFound("customerReviewResponses", s[2]);
  }
  return std::nullopt;
}

// ---- seeding and read-back ----

std::string StoreStandIn::AddCustomerReview(AscCustomerReview review) {
  std::lock_guard lock(impl_->mu);
  if (review.id.empty()) review.id = impl_->NewId("7e7e7e7e");
  if (review.createdDate.empty()) review.createdDate = NowStamp();
  if (review.response) {
    if (review.response->id.empty()) review.response->id = impl_->NewId("8e8e8e8e");
    if (review.response->lastModifiedDate.empty()) review.response->lastModifiedDate = NowStamp();
  }
  impl_->customerReviews.push_back(review);
  return review.id;
}

std::vector<StoreStandIn::AscCustomerReview> StoreStandIn::CustomerReviews() const {
  std::lock_guard lock(impl_->mu);
  return impl_->customerReviews;
}

std::optional<StoreStandIn::AscCustomerReview> StoreStandIn::CustomerReview(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->customerReviews)
    if (r.id == id) return r;
  return std::nullopt;
}

}  // namespace quenlor::testsupport
