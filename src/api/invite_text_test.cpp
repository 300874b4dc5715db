/*
 * Checks ShortInviteToken on lengths around the limits. For "ab\xD0" the lead byte counts as a
 * third character, so at most one is kept: "a…".
 */
#include "api/invite_text.h"

#include <gtest/gtest.h>

namespace torvik::api {
namespace {

TEST(ShortInviteTokenTest, ShowsAtMostFourCharactersAndNeverHalfTheToken) {
  struct Case {
    std::string token, want;
  } cases[] = {
      {"", ""},
      {"a", "…"},
      {"ab", "a…"},
      {"abcd", "ab…"},
      {"abcdefgh", "abcd…"},
      {"01HZX3K9M2Q4R5S6T7V8W9XAYB", "01HZ…"},
      {"ключ-приглашения", "ключ…"},  // whole UTF-8 sequences
      {"ab\xD0", "a…"},               // a cut sequence is not completed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(ShortInviteToken(c.token), c.want);
  }
}

}  // namespace
}  // namespace torvik::api
