/*
 * Tests decoding of the release service's answer. Keys match in any letter case, unknown ones are
 * ignored, and missing or null ones keep their zero values. Input that is not JSON, not an object,
 * or has a member of the wrong type is refused.
 */
#include "update/update_info.h"

#include <gtest/gtest.h>

namespace torvik::update {
namespace {

TEST(DecodeUpdateInfoTest, ReadsEveryKeyInAnyCaseAndIgnoresUnknownOnes) {
  auto info = DecodeUpdateInfo(
      R"({"has_update":true,"IS_MANDATORY":true,"version":"0.8.0","download_url":"https://d/x",)"
      R"("Sha256":"AB12","release_notes":"строка 1\nстрока 2","size":123,"extra":{"a":[1]}})");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_TRUE(info->HasUpdate);
  EXPECT_TRUE(info->IsMandatory);
  EXPECT_EQ(info->Version, "0.8.0");
  EXPECT_EQ(info->DownloadURL, "https://d/x");
  // Values are kept as sent: "AB12" stays upper case.
  EXPECT_EQ(info->SHA256, "AB12");
  EXPECT_EQ(info->ReleaseNotes, "строка 1\nстрока 2");
}

TEST(DecodeUpdateInfoTest, MissingKeysAndNullsLeaveTheZeroValue) {
  // A whole document of "null" decodes to an empty offer, just as null members leave their fields
  // at zero.
  for (const char* json : {"{}", R"({"has_update":null,"version":null})", "null"}) {
    SCOPED_TRACE(json);
    auto info = DecodeUpdateInfo(json);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_FALSE(info->HasUpdate);
    EXPECT_FALSE(info->IsMandatory);
    EXPECT_EQ(info->Version, "");
    EXPECT_EQ(info->SHA256, "");
  }
}

TEST(DecodeUpdateInfoTest, RefusesWhatIsNotAnUpdateInfo) {
  for (const char* json :
       {"", "{", "<html>", "[]", R"({"has_update":"yes"})", R"({"version":8})"}) {
    SCOPED_TRACE(json);
    auto info = DecodeUpdateInfo(json);
    ASSERT_FALSE(info.ok());
    EXPECT_FALSE(info.error().Text().empty());
  }
}

}  // namespace
}  // namespace torvik::update
