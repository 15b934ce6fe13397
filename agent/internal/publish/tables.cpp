// The fixed tables of the App Store listing.
#include "agent/internal/publish/tables.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace quenlor::publish {

const WordSet editableStates = {"PREPARE_FOR_SUBMISSION", "DEVELOPER_REJECTED", "REJECTED", "METADATA_REJECTED",
                                "INVALID_BINARY"};

const WordSet releasedStates = {"READY_FOR_DISTRIBUTION",      "READY_FOR_SALE",
                                "PROCESSING_FOR_DISTRIBUTION", "PROCESSING_FOR_APP_STORE",
                                "REPLACED_WITH_NEW_VERSION",   "REMOVED_FROM_SALE",
                                "DEVELOPER_REMOVED_FROM_SALE", "PREORDER_READY_FOR_SALE"};

const SizeTable screenSlots = {
    {{1320, 2868}, "APP_IPHONE_67"},         {{1290, 2796}, "APP_IPHONE_67"},
    {{1260, 2736}, "APP_IPHONE_67"},         {{1284, 2778}, "APP_IPHONE_65"},
    {{1242, 2688}, "APP_IPHONE_65"},         {{1206, 2622}, "APP_IPHONE_61"},
    {{1179, 2556}, "APP_IPHONE_61"},         {{1170, 2532}, "APP_IPHONE_61"},
    {{1125, 2436}, "APP_IPHONE_58"},         {{1080, 2340}, "APP_IPHONE_58"},
    {{1242, 2208}, "APP_IPHONE_55"},         {{750, 1334}, "APP_IPHONE_47"},
    {{2064, 2752}, "APP_IPAD_PRO_3GEN_129"}, {{2048, 2732}, "APP_IPAD_PRO_3GEN_129"},
    {{1668, 2388}, "APP_IPAD_PRO_3GEN_11"},  {{1668, 2420}, "APP_IPAD_PRO_3GEN_11"},
    {{1640, 2360}, "APP_IPAD_PRO_3GEN_11"},  {{1488, 2266}, "APP_IPAD_PRO_3GEN_11"},
    {{1668, 2224}, "APP_IPAD_105"},          {{1536, 2048}, "APP_IPAD_97"},
};

const SizeTable previewSlots = {
    {{886, 1920}, "IPHONE_67"},  {{1080, 1920}, "IPHONE_55"},         {{750, 1334}, "IPHONE_47"},
    {{1200, 1600}, "IPAD_PRO_3GEN_129"}, {{900, 1200}, "IPAD_97"},
};

namespace {

std::string slot(const SizeTable& t, int64_t w, int64_t h) {
  auto it = t.find({std::min(w, h), std::max(w, h)});
  return it == t.end() ? std::string() : it->second;
}

constexpr size_t kTerritories = 175;

// Two parallel lists: the i-th code has the i-th name.
constexpr std::array<std::string_view, kTerritories> kTerritoryCodes = {
    "AFG", "AGO", "AIA", "ALB", "ARE", "ARG", "ARM", "ATG", "AUS", "AUT", "AZE", "BEL", "BEN", "BFA", "BGR",
    "BHR", "BHS", "BIH", "BLR", "BLZ", "BMU", "BOL", "BRA", "BRB", "BRN", "BTN", "BWA", "CAN", "CHE", "CHL",
    "CHN", "CIV", "CMR", "COD", "COG", "COL", "CPV", "CRI", "CYM", "CYP", "CZE", "DEU", "DMA", "DNK", "DOM",
    "DZA", "ECU", "EGY", "ESP", "EST", "FIN", "FJI", "FRA", "FSM", "GAB", "GBR", "GEO", "GHA", "GMB", "GNB",
    "GRC", "GRD", "GTM", "GUY", "HKG", "HND", "HRV", "HUN", "IDN", "IND", "IRL", "IRQ", "ISL", "ISR", "ITA",
    "JAM", "JOR", "JPN", "KAZ", "KEN", "KGZ", "KHM", "KNA", "KOR", "KWT", "LAO", "LBN", "LBR", "LBY", "LCA",
    "LKA", "LTU", "LUX", "LVA", "MAC", "MAR", "MDA", "MDG", "MDV", "MEX", "MKD", "MLI", "MLT", "MMR", "MNE",
    "MNG", "MOZ", "MRT", "MSR", "MUS", "MWI", "MYS", "NAM", "NER", "NGA", "NIC", "NLD", "NOR", "NPL", "NRU",
    "NZL", "OMN", "PAK", "PAN", "PER", "PHL", "PLW", "PNG", "POL", "PRT", "PRY", "QAT", "ROU", "RUS", "RWA",
    "SAU", "SEN", "SGP", "SLB", "SLE", "SLV", "SRB", "STP", "SUR", "SVK", "SVN", "SWE", "SWZ", "SYC", "TCA",
    "TCD", "THA", "TJK", "TKM", "TON", "TTO", "TUN", "TUR", "TWN", "TZA", "UGA", "UKR", "URY", "USA", "UZB",
    "VCT", "VEN", "VGB", "VNM", "VUT", "XKS", "YEM", "ZAF", "ZMB", "ZWE",
};
constexpr std::array<std::string_view, kTerritories> kTerritoryNameList = {
    "Afghanistan", "Angola", "Anguilla", "Albania", "United Arab Emirates", "Argentina", "Armenia",
    "Antigua and Barbuda", "Australia", "Austria", "Azerbaijan", "Belgium", "Benin", "Burkina Faso",
    "Bulgaria", "Bahrain", "Bahamas", "Bosnia and Herzegovina", "Belarus", "Belize", "Bermuda", "Bolivia",
    "Brazil", "Barbados", "Brunei", "Bhutan", "Botswana", "Canada", "Switzerland", "Chile", "China mainland",
    "Côte d’Ivoire", "Cameroon", "Congo, Democratic Republic", "Congo, Republic", "Colombia", "Cape Verde",
    "Costa Rica", "Cayman Islands", "Cyprus", "Czechia", "Germany", "Dominica", "Denmark",
    "Dominican Republic", "Algeria", "Ecuador", "Egypt", "Spain", "Estonia", "Finland", "Fiji", "France",
    "Micronesia", "Gabon", "United Kingdom", "Georgia", "Ghana", "Gambia", "Guinea-Bissau", "Greece",
    "Grenada", "Guatemala", "Guyana", "Hong Kong", "Honduras", "Croatia", "Hungary", "Indonesia", "India",
    "Ireland", "Iraq", "Iceland", "Israel", "Italy", "Jamaica", "Jordan", "Japan", "Kazakhstan", "Kenya",
    "Kyrgyzstan", "Cambodia", "St Kitts and Nevis", "South Korea", "Kuwait", "Laos", "Lebanon", "Liberia",
    "Libya", "St Lucia", "Sri Lanka", "Lithuania", "Luxembourg", "Latvia", "Macao", "Morocco", "Moldova",
    "Madagascar", "Maldives", "Mexico", "North Macedonia", "Mali", "Malta", "Myanmar", "Montenegro",
    "Mongolia", "Mozambique", "Mauritania", "Montserrat", "Mauritius", "Malawi", "Malaysia", "Namibia",
    "Niger", "Nigeria", "Nicaragua", "Netherlands", "Norway", "Nepal", "Nauru", "New Zealand", "Oman",
    "Pakistan", "Panama", "Peru", "Philippines", "Palau", "Papua New Guinea", "Poland", "Portugal",
    "Paraguay", "Qatar", "Romania", "Russia", "Rwanda", "Saudi Arabia", "Senegal", "Singapore",
    "Solomon Islands", "Sierra Leone", "El Salvador", "Serbia", "São Tomé and Príncipe", "Suriname",
    "Slovakia", "Slovenia", "Sweden", "Eswatini", "Seychelles", "Turks and Caicos Islands", "Chad",
    "Thailand", "Tajikistan", "Turkmenistan", "Tonga", "Trinidad and Tobago", "Tunisia", "Türkiye", "Taiwan",
    "Tanzania", "Uganda", "Ukraine", "Uruguay", "United States", "Uzbekistan",
    "St Vincent and the Grenadines", "Venezuela", "British Virgin Islands", "Vietnam", "Vanuatu", "Kosovo",
    "Yemen", "South Africa", "Zambia", "Zimbabwe",
};

std::unordered_map<std::string, std::string> makeTerritoryNames() {
  std::unordered_map<std::string, std::string> m;
  m.reserve(kTerritories);
  for (size_t i = 0; i < kTerritories; i++) m.emplace(kTerritoryCodes[i], kTerritoryNameList[i]);
  return m;
}

}  // namespace

std::string displayType(int64_t width, int64_t height) { return slot(screenSlots, width, height); }
std::string previewSlot(int64_t width, int64_t height) { return slot(previewSlots, width, height); }

const std::unordered_map<std::string, std::string> territoryNames = makeTerritoryNames();

std::string territoryName(std::string_view code) {
  auto it = territoryNames.find(std::string(code));
  return it == territoryNames.end() ? std::string(code) : it->second;
}

const WordSet ageRatingLevels = {"NONE", "INFREQUENT_OR_MILD", "FREQUENT_OR_INTENSE", "INFREQUENT", "FREQUENT"};
const WordSet ageRatingOverrides = {"NONE",         "NINE_PLUS",     "THIRTEEN_PLUS",
                                    "SIXTEEN_PLUS", "EIGHTEEN_PLUS", "UNRATED"};
const WordSet kidsAgeBands = {"FIVE_AND_UNDER", "SIX_TO_EIGHT", "NINE_TO_ELEVEN"};

namespace {
// Bytes, not characters: every byte of a character outside ASCII is unsafe,
// so such a character (or an invalid byte) joins the run it is in.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}
const RE2 kSafeName("[^A-Za-z0-9._ -]+", latin1());
}  // namespace

const RE2& safeName = kSafeName;

std::string safeFileName(std::string_view name) {
  std::string out(name);
  RE2::GlobalReplace(&out, safeName, "-");
  return out;
}

}  // namespace quenlor::publish
