// Customer reviews and the developer's answers to them.
#include <algorithm>

#include "agent/internal/publish/appstore.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::publish {

namespace {

using json = nlohmann::json;

constexpr int32_t kDefaultReviews = 20;
constexpr int32_t kMostReviews = 200;
constexpr size_t kLongestAnswer = 5970;

base::Error noReview() { return InvalidArg("That review isn\u2019t on the App Store any more."); }

int32_t intAttr(const JaRes& r, std::string_view name) {
  return static_cast<int32_t>(base::GetInt(r.Attributes, name).value_or(0));
}

}  // namespace

base::Result<std::vector<v1::AppStoreCustomerReview>> AsRecord::listReviews(const v1::AppStoreReviewList& l) const {
  std::map<std::string, std::string> q = {{"sort", "-createdDate"}, {"include", "response"}};
  int32_t limit = l.limit() > 0 ? std::min(l.limit(), kMostReviews) : kDefaultReviews;
  q["limit"] = std::to_string(limit);
  if (l.rating() >= 1 && l.rating() <= 5) q["filter[rating]"] = std::to_string(l.rating());
  if (l.unanswered()) q["exists[publishedResponse]"] = "false";
  json out;
  Reply r = req("GET", "/v1/apps/" + httpc::EscapePathSegment(appID) + "/customerReviews?" + formQuery(q), nullptr,
                &out);
  if (!r.ok()) return base::Fail(r.error());
  JaList list = jaList(out);
  std::map<std::string, const JaRes*> responses;
  for (const JaRes& inc : list.Included)
    if (inc.Type == "customerReviewResponses") responses[inc.ID] = &inc;
  std::vector<v1::AppStoreCustomerReview> reviews;
  for (const JaRes& res : list.Data) {
    v1::AppStoreCustomerReview c;
    c.set_id(res.ID);
    c.set_rating(intAttr(res, "rating"));
    c.set_title(res.attr("title"));
    c.set_body(res.attr("body"));
    c.set_reviewer(res.attr("reviewerNickname"));
    c.set_date(res.attr("createdDate"));
    c.set_territory(res.attr("territory"));
    for (const auto& id : res.relIDs("response")) {
      auto it = responses.find(id);
      if (it == responses.end()) continue;
      c.set_reply(it->second->attr("responseBody"));
      c.set_reply_date(it->second->attr("lastModifiedDate"));
      c.set_reply_state(it->second->attr("state"));
    }
    reviews.push_back(std::move(c));
  }
  return reviews;
}

base::Result<std::string> AsRecord::replyReview(const v1::AppStoreReviewReply& reply) const {
  const std::string id(base::TrimSpace(reply.review_id()));
  const std::string text(base::TrimSpace(reply.text()));
  if (id.empty() || text.empty()) return base::Fail(InvalidArg("Say which review and what to answer."));
  if (size_t n = base::RuneCount(text); n > kLongestAnswer)
    return base::Fail(InvalidArg("That answer is too long for Apple (" + std::to_string(n) +
                                 " characters; the limit is " + std::to_string(kLongestAnswer) + ")."));
  json body = {{"data",
                {{"type", "customerReviewResponses"},
                 {"attributes", {{"responseBody", text}}},
                 {"relationships", {{"review", {{"data", {{"type", "customerReviews"}, {"id", id}}}}}}}}}};
  Reply r = req("POST", "/v1/customerReviewResponses", &body, nullptr);
  if (r.status == 404) return base::Fail(noReview());
  if (!r.ok()) return base::Fail(r.error());
  return std::string("Answered. Apple shows it on the App Store after a short check (usually within a day).");
}

base::Result<std::string> AsRecord::deleteReply(const std::string& review_id) const {
  const std::string id(base::TrimSpace(review_id));
  if (id.empty()) return base::Fail(InvalidArg("Say which review\u2019s answer to take down."));
  json out;
  Reply r = req("GET", "/v1/customerReviews/" + httpc::EscapePathSegment(id) + "/response", nullptr, &out);
  if (r.status == 404) return base::Fail(noReview());
  if (!r.ok()) return base::Fail(r.error());
  JaOne one = jaOne(out);
  if (!one.Data || one.Data->ID.empty()) return base::Fail(InvalidArg("That review has no answer."));
  Reply d = req("DELETE", "/v1/customerReviewResponses/" + httpc::EscapePathSegment(one.Data->ID), nullptr, nullptr);
  if (!d.ok()) return base::Fail(d.error());
  return std::string("Took the answer down.");
}

void AsRecord::reviewsOp(const v1::PublishAppStore& request, v1::PublishAppStoreResult& r) {
  std::optional<base::Result<std::string>> done;
  if (request.has_delete_reply_id()) done = deleteReply(request.delete_reply_id());
  if (request.has_reply_review()) done = replyReview(request.reply_review());
  if (done) {
    if (*done)
      r.set_detail(**done);
    else
      r.set_error(plainTestFlightError(done->error()));
  }
  // After a reply or a take-down the list has the default filter.
  auto list = listReviews(request.has_list_reviews() ? request.list_reviews() : v1::AppStoreReviewList());
  r.clear_reviews();
  if (!list) {
    if (r.error().empty()) r.set_error(plainTestFlightError(list.error()));
    return;
  }
  for (auto& c : *list) *r.add_reviews() = std::move(c);
}

}  // namespace quenlor::publish
