// Age rating, categories, licence, accessibility, price, countries and pre-orders.
#include "agent/internal/publish/appstore.h"

namespace quenlor::publish {

namespace {
base::Error notYet() { return base::Error("not built yet"); }
}  // namespace

base::Result<std::string> AsRecord::setAgeRating(const v1::AppStoreAgeRating&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::setCategories(const v1::AppStoreCategories&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::setLicense(const v1::AppStoreLicense&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::setAccessibility(const v1::AppStoreAccessibilitySet&) { return base::Fail(notYet()); }
v1::AppStoreLicense AsRecord::loadLicense() { return {}; }
std::vector<v1::AppStoreAccessibility> AsRecord::loadAccessibility(bool) { return {}; }
base::Result<std::vector<v1::AppStorePricePoint>> AsRecord::pricePoints() { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::setPrice(const v1::AppStorePrice&) { return base::Fail(notYet()); }
base::Result<std::vector<v1::AppStoreTerritory>> AsRecord::listTerritories() { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::setCountries(const v1::AppStoreCountries&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::setPreOrder(const v1::AppStorePreOrder&) { return base::Fail(notYet()); }
base::Result<std::vector<AsRecord::TerritoryRow>> AsRecord::loadTerritories() { return base::Fail(notYet()); }

}  // namespace quenlor::publish
