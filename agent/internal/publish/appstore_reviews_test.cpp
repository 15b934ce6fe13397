#include <gtest/gtest.h>

#include <cstdio>

#include "agent/internal/publish/as_fixture.h"

namespace quenlor::publish::astest {
namespace {

class ReviewsTest : public AsTest {
 protected:
  /// 25 reviews of the seeded app, review i written on day i+1 with rating
  /// i%5+1; every third has a published answer and every fifth one still
  /// pending. One review of another app.
  void Seed() {
    for (int i = 0; i < 25; ++i) {
      Store::AscCustomerReview r;
      r.id = "rev/" + std::to_string(i);
      r.appId = kApp;
      r.rating = i % 5 + 1;
      r.title = "Title " + std::to_string(i);
      r.body = "Body " + std::to_string(i);
      r.reviewerNickname = "nick" + std::to_string(i);
      char date[32];
      std::snprintf(date, sizeof date, "2026-11-%02dT08:00:00Z", i + 1);
      r.createdDate = date;
      r.territory = i % 2 ? "GBR" : "USA";
      if (i % 3 == 0) r.response = Store::AscReviewResponse{.responseBody = "Thanks " + std::to_string(i)};
      else if (i % 5 == 0)
        r.response = Store::AscReviewResponse{.responseBody = "Soon", .state = "PENDING_PUBLISH"};
      store.AddCustomerReview(r);
    }
    store.AddCustomerReview({.id = "other", .appId = "app/2", .createdDate = "2026-12-30T00:00:00Z"});
  }

  /// The review numbers a list answered, in order.
  static std::vector<int> Numbers(const std::vector<v1::AppStoreCustomerReview>& list) {
    std::vector<int> out;
    for (const auto& r : list) out.push_back(std::stoi(r.id().substr(4)));
    return out;
  }
  static std::vector<int> Newest(std::function<bool(int)> keep, size_t most) {
    std::vector<int> out;
    for (int i = 24; i >= 0 && out.size() < most; --i)
      if (keep(i)) out.push_back(i);
    return out;
  }
};

TEST_F(ReviewsTest, ListsNewestFirstWithinTheLimitsAndFilters) {
  Seed();
  auto all = [](int) { return true; };
  struct Case {
    const char* name;
    int limit, rating;
    bool unanswered;
    std::vector<int> want;
    const char* sentLimit;
  };
  const std::vector<Case> cases = {
      {"no limit lists 20", 0, 0, false, Newest(all, 20), "20"},
      {"a negative limit lists 20", -3, 0, false, Newest(all, 20), "20"},
      {"a limit of 500 asks for 200", 500, 0, false, Newest(all, 200), "200"},
      {"a limit of 5", 5, 0, false, Newest(all, 5), "5"},
      {"rating 0 lists all ratings", 0, 0, false, Newest(all, 20), "20"},
      {"rating 6 lists all ratings", 0, 6, false, Newest(all, 20), "20"},
      {"rating 3 only", 0, 3, false, Newest([](int i) { return i % 5 + 1 == 3; }, 20), "20"},
      {"unanswered: no published answer", 50, 0, true, Newest([](int i) { return i % 3 != 0; }, 50), "50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.Server().ClearRequests();
    v1::AppStoreReviewList l;
    l.set_limit(c.limit);
    l.set_rating(c.rating);
    l.set_unanswered(c.unanswered);
    auto got = rec().listReviews(l);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(Numbers(*got), c.want);
    auto reqs = sent("GET", "/v1/apps/app%2F1/customerReviews");
    ASSERT_EQ(reqs.size(), 1u);
    std::map<std::string, std::string> q = {{"sort", "-createdDate"}, {"include", "response"}, {"limit", c.sentLimit}};
    if (c.rating >= 1 && c.rating <= 5) q["filter[rating]"] = std::to_string(c.rating);
    if (c.unanswered) q["exists[publishedResponse]"] = "false";
    EXPECT_EQ(reqs[0].query, formQuery(q));
  }
}

TEST_F(ReviewsTest, AReviewCarriesItsFieldsAndItsAnswer) {
  Seed();
  v1::AppStoreReviewList l;
  l.set_limit(25);
  auto got = rec().listReviews(l);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 25u);
  const auto& answered = (*got)[24 - 21];  // review 21: published answer
  EXPECT_EQ(answered.id(), "rev/21");
  EXPECT_EQ(answered.rating(), 2);
  EXPECT_EQ(answered.title(), "Title 21");
  EXPECT_EQ(answered.body(), "Body 21");
  EXPECT_EQ(answered.reviewer(), "nick21");
  EXPECT_EQ(answered.date(), "2026-11-22T08:00:00Z");
  EXPECT_EQ(answered.territory(), "GBR");
  EXPECT_EQ(answered.reply(), "Thanks 21");
  EXPECT_EQ(answered.reply_state(), "PUBLISHED");
  EXPECT_FALSE(answered.reply_date().empty());
  const auto& pending = (*got)[24 - 20];
  EXPECT_EQ(pending.reply(), "Soon");
  EXPECT_EQ(pending.reply_state(), "PENDING_PUBLISH");
  const auto& bare = (*got)[24 - 22];
  EXPECT_EQ(bare.reply(), "");
  EXPECT_EQ(bare.reply_state(), "");

  // A response that is not among the included resources gives no answer.
  store.Server().Script(
      "GET", "/api/v1/apps/app%2F1/customerReviews",
      {testsupport::StandIn::Reply::JSON(
          200, R"({"data":[{"type":"customerReviews","id":"r1","attributes":{"rating":4,"title":"Hi"},)"
               R"("relationships":{"response":{"data":{"type":"customerReviewResponses","id":"gone"}}}}]})")});
  got = rec().listReviews({});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].rating(), 4);
  EXPECT_EQ((*got)[0].reply(), "");
}

TEST_F(ReviewsTest, AnAnswerIsTrimmedCountedInCharactersAndSent) {
  Seed();
  std::string e_acute = "\u00e9";
  std::string exact, over;
  for (int i = 0; i < 5970; ++i) exact += e_acute;
  over = exact + e_acute;
  struct Case {
    const char* name;
    std::string id, text;
    std::string want;  // the error, or "" for success
  };
  const std::vector<Case> cases = {
      {"no review", "", "Thanks!", "Say which review and what to answer."},
      {"only spaces", "rev/1", "   \n ", "Say which review and what to answer."},
      {"one character too many", "rev/1", over,
       "That answer is too long for Apple (5971 characters; the limit is 5970)."},
      {"a review that is gone", "rev/none", "Thanks!", "That review isn\u2019t on the App Store any more."},
      {"exactly the limit", "rev/1", "  " + exact + " ", ""},
      {"a review with an answer gets a new one", "rev/3", "Fixed in 1.2.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.Server().ClearRequests();
    v1::AppStoreReviewReply reply;
    reply.set_review_id(c.id);
    reply.set_text(c.text);
    auto out = rec().replyReview(reply);
    auto posts = sent("POST", "/v1/customerReviewResponses");
    if (!c.want.empty()) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), c.want);
      EXPECT_TRUE(IsInvalidArg(out.error()));
      // Refusals of our own send nothing; Apple's 404 came from a sent answer.
      EXPECT_EQ(posts.size(), c.id == "rev/none" ? 1u : 0u);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, "Answered. Apple shows it on the App Store after a short check (usually within a day).");
    ASSERT_EQ(posts.size(), 1u);
    auto stored = store.CustomerReview(c.id);
    ASSERT_TRUE(stored && stored->response);
    EXPECT_EQ(stored->response->responseBody, std::string(base::TrimSpace(c.text)));
    EXPECT_EQ(stored->response->state, "PENDING_PUBLISH");
  }
}

TEST_F(ReviewsTest, AnAnswerIsTakenDownOnlyWhereThereIsOne) {
  Seed();
  struct Case {
    const char* name;
    std::string id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no review", "  ", "Say which review\u2019s answer to take down."},
      {"a review that is gone", "rev/none", "That review isn\u2019t on the App Store any more."},
      {"a review without an answer", "rev/1", "That review has no answer."},
      {"a review with an answer", " rev/3 ", "Took the answer down."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rec().deleteReply(c.id);
    EXPECT_EQ(out ? *out : out.error().message(), c.want);
  }
  EXPECT_FALSE(store.CustomerReview("rev/3")->response.has_value());
  EXPECT_TRUE(store.CustomerReview("rev/6")->response.has_value());
}

TEST_F(ReviewsTest, TheReviewsOperationListsAfterItsChangeWithTheDefaultFilter) {
  Seed();
  struct Case {
    const char* name;
    v1::PublishAppStore req;
    std::string detail, error;
    size_t reviews;
  };
  v1::PublishAppStore list, reply, badReply, takeDown;
  list.mutable_list_reviews()->set_limit(3);
  list.mutable_list_reviews()->set_rating(5);
  reply.mutable_reply_review()->set_review_id("rev/2");
  reply.mutable_reply_review()->set_text("Thank you!");
  badReply.mutable_reply_review()->set_review_id("rev/2");
  takeDown.set_delete_reply_id("rev/6");
  const std::vector<Case> cases = {
      {"a list with its filter", list, "", "", 3},
      {"a reply lists the 20 newest",
       reply,
       "Answered. Apple shows it on the App Store after a short check (usually within a day).",
       "",
       20},
      {"a refused reply still lists", badReply, "", "Say which review and what to answer.", 20},
      {"a take-down lists the 20 newest", takeDown, "Took the answer down.", "", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::PublishAppStoreResult r;
    rec().reviewsOp(c.req, r);
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(static_cast<size_t>(r.reviews_size()), c.reviews);
  }

  // A failed list is reported only when nothing else failed.
  store.Server().Script("GET", "/api/v1/apps/app%2F1/customerReviews",
                        {testsupport::StandIn::Reply::JSON(
                             500, R"({"errors":[{"status":"500","title":"Down","detail":"Try later."}]})"),
                         testsupport::StandIn::Reply::JSON(
                             500, R"({"errors":[{"status":"500","title":"Down","detail":"Try later."}]})")});
  v1::PublishAppStoreResult r;
  rec().reviewsOp(list, r);
  EXPECT_EQ(r.error(), "Try later.");
  EXPECT_EQ(r.reviews_size(), 0);
  r.Clear();
  rec().reviewsOp(badReply, r);
  EXPECT_EQ(r.error(), "Say which review and what to answer.");
}

TEST_F(ReviewsTest, TheRequestAnswersReviewsAloneWithoutLoadingTheListing) {
  Seed();
  v1::PublishAppStore list, reply;
  list.mutable_list_reviews()->set_rating(1);
  reply.mutable_reply_review()->set_review_id("rev/0");
  reply.mutable_reply_review()->set_text("We fixed it.");
  auto r = request(list);
  EXPECT_EQ(r.error(), "");
  EXPECT_TRUE(r.app_exists());
  EXPECT_EQ(r.app_id(), kApp);
  EXPECT_EQ(Numbers({r.reviews().begin(), r.reviews().end()}), Newest([](int i) { return i % 5 == 0; }, 20));
  EXPECT_FALSE(r.has_listing());
  EXPECT_EQ(r.locales_size(), 0);
  EXPECT_EQ(r.checks_size(), 0);
  EXPECT_TRUE(sent("GET", "/v1/apps/app%2F1/appStoreVersions").empty());

  r = request(reply);
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), "Answered. Apple shows it on the App Store after a short check (usually within a day).");
  EXPECT_EQ(r.reviews_size(), 20);
  EXPECT_EQ(store.CustomerReview("rev/0")->response->responseBody, "We fixed it.");

  // An unknown bundle id answers no app and lists nothing.
  v1::PublishAppStore other = list;
  other.set_bundle_id("com.quenlor.unknown");
  r = request(other);
  EXPECT_FALSE(r.app_exists());
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.reviews_size(), 0);
}

}  // namespace
}  // namespace quenlor::publish::astest
