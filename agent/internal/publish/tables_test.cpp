// The fixed tables of the App Store listing: lookups as the listing makes them.
#include "agent/internal/publish/tables.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

namespace quenlor::publish {
namespace {

TEST(Tables, ScreenshotAndPreviewSlots) {
  struct Case {
    int64_t w, h;
    const char* screen;
    const char* preview;
  } cases[] = {
      {1320, 2868, "APP_IPHONE_67", ""},
      {2868, 1320, "APP_IPHONE_67", ""},
      {1290, 2796, "APP_IPHONE_67", ""},
      {1242, 2688, "APP_IPHONE_65", ""},
      {1242, 2208, "APP_IPHONE_55", ""},
      {2208, 1242, "APP_IPHONE_55", ""},
      {1668, 2224, "APP_IPAD_105", ""},
      {1668, 2388, "APP_IPAD_PRO_3GEN_11", ""},
      {1668, 2420, "APP_IPAD_PRO_3GEN_11", ""},
      {2048, 2732, "APP_IPAD_PRO_3GEN_129", ""},
      {1536, 2048, "APP_IPAD_97", ""},
      {750, 1334, "APP_IPHONE_47", "IPHONE_47"},
      {1334, 750, "APP_IPHONE_47", "IPHONE_47"},
      {1080, 1920, "", "IPHONE_55"},
      {1920, 886, "", "IPHONE_67"},
      {1200, 1600, "", "IPAD_PRO_3GEN_129"},
      {1600, 1200, "", "IPAD_PRO_3GEN_129"},
      {900, 1200, "", "IPAD_97"},
      {1321, 2868, "", ""},
      {1320, 2869, "", ""},
      {0, 0, "", ""},
      {-1320, 2868, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(displayType(c.w, c.h), c.screen);
    EXPECT_EQ(previewSlot(c.w, c.h), c.preview);
  }
  EXPECT_EQ(screenSlots.size(), 20u);
  EXPECT_EQ(previewSlots.size(), 5u);
  for (const auto& [size, type] : screenSlots) EXPECT_LE(size.first, size.second) << type;
  for (const auto& [size, type] : previewSlots) EXPECT_LE(size.first, size.second) << type;
}

TEST(Tables, TerritoryNames) {
  ASSERT_EQ(territoryNames.size(), 175u);
  std::set<std::string> names;
  for (const auto& [code, name] : territoryNames) {
    EXPECT_TRUE(RE2::FullMatch(code, "[A-Z]{3}")) << code;
    EXPECT_FALSE(name.empty()) << code;
    EXPECT_FALSE(name.starts_with("The ")) << code;
    EXPECT_EQ(name.find("St."), std::string::npos) << code;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 175u);
  struct Case {
    const char* code;
    const char* name;
  } cases[] = {
      {"CHN", "China mainland"},
      {"COD", "Congo, Democratic Republic"},
      {"COG", "Congo, Republic"},
      {"CIV", "Côte d’Ivoire"},
      {"STP", "São Tomé and Príncipe"},
      {"TUR", "Türkiye"},
      {"KNA", "St Kitts and Nevis"},
      {"LCA", "St Lucia"},
      {"VCT", "St Vincent and the Grenadines"},
      {"KOR", "South Korea"},
      {"XKS", "Kosovo"},
      {"HKG", "Hong Kong"},
      {"MAC", "Macao"},
      {"TWN", "Taiwan"},
      {"CZE", "Czechia"},
      {"SWZ", "Eswatini"},
      {"MKD", "North Macedonia"},
      {"FSM", "Micronesia"},
      {"VGB", "British Virgin Islands"},
      {"BHS", "Bahamas"},
      {"GMB", "Gambia"},
      {"BRN", "Brunei"},
      {"LAO", "Laos"},
      {"RUS", "Russia"},
      {"VNM", "Vietnam"},
      {"GBR", "United Kingdom"},
      {"USA", "United States"},
      {"ARE", "United Arab Emirates"},
      // Not in the table: shown as they are.
      {"usa", "usa"},
      {"XYZ", "XYZ"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(territoryName(c.code), c.name);
  }
}

TEST(Tables, StateAndAgeRatingWords) {
  struct Case {
    const char* word;
    bool editable, released, level, override_, band;
  } cases[] = {
      {"PREPARE_FOR_SUBMISSION", true, false, false, false, false},
      {"DEVELOPER_REJECTED", true, false, false, false, false},
      {"METADATA_REJECTED", true, false, false, false, false},
      {"INVALID_BINARY", true, false, false, false, false},
      {"REJECTED", true, false, false, false, false},
      {"READY_FOR_SALE", false, true, false, false, false},
      {"REPLACED_WITH_NEW_VERSION", false, true, false, false, false},
      {"PREORDER_READY_FOR_SALE", false, true, false, false, false},
      {"PENDING_DEVELOPER_RELEASE", false, false, false, false, false},
      {"ACCEPTED", false, false, false, false, false},
      {"WAITING_FOR_REVIEW", false, false, false, false, false},
      {"ready_for_sale", false, false, false, false, false},
      {"NONE", false, false, true, true, false},
      {"none", false, false, false, false, false},
      {"INFREQUENT_OR_MILD", false, false, true, false, false},
      {"FREQUENT", false, false, true, false, false},
      {"EIGHTEEN_PLUS", false, false, false, true, false},
      {"UNRATED", false, false, false, true, false},
      {"SIX_TO_EIGHT", false, false, false, false, true},
      {"", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(editableStates.contains(c.word), c.editable);
    EXPECT_EQ(releasedStates.contains(c.word), c.released);
    EXPECT_EQ(ageRatingLevels.contains(c.word), c.level);
    EXPECT_EQ(ageRatingOverrides.contains(c.word), c.override_);
    EXPECT_EQ(kidsAgeBands.contains(c.word), c.band);
  }
  EXPECT_EQ(editableStates.size(), 5u);
  EXPECT_EQ(releasedStates.size(), 8u);
  EXPECT_EQ(ageRatingLevels.size(), 5u);
  EXPECT_EQ(ageRatingOverrides.size(), 6u);
  EXPECT_EQ(kidsAgeBands.size(), 3u);
}

TEST(Tables, SafeNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"My App (1).pdf", "My App -1-.pdf"},
      {"wow!!.txt", "wow-.txt"},
      {"Résumé.pdf", "R-sum-.pdf"},
      {"a/b\\c", "a-b-c"},
      {"com.example.app", "com.example.app"},
      {"tab\there", "tab-here"},
      {"\xff\xfe", "-"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeFileName(c.in), c.out);
  }
}

}  // namespace
}  // namespace quenlor::publish
