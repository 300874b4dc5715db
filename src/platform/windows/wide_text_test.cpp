/*
 * Tests the UTF-8 and UTF-16 conversions both ways on valid text, and on broken input in each
 * direction, where each bad unit must become U+FFFD.
 */
#include "platform/windows/wide_text.h"

#include <gtest/gtest.h>

namespace torvik::platform {
namespace {

TEST(WideTextTest, ConvertsBothWaysAndBack) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"C:\\Users\\gamer\\AppData", u"C:\\Users\\gamer\\AppData"},
      {"Среднее = 7 мсек", u"Среднее = 7 мсек"},
      {"\xe2\x82\xbd", u"\u20bd"},          // ₽, three bytes
      {"\xf0\x9f\x8e\xae", u"\U0001F3AE"},  // a surrogate pair
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  // Each valid case must round-trip, the embedded null included, which is why its strings are
  // built with explicit lengths.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(WideTextTest, BrokenInputBecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } utf8_cases[] = {
      {"\xff", u"\uFFFD"},
      {"a\xc3", u"a\uFFFD"},                              // truncated
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                      // overlong '/'
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  // The decoder rejects one byte at a time, so an overlong, surrogate or out-of-range sequence
  // yields one U+FFFD per byte, not one for the whole sequence.
  for (const auto& c : utf8_cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  }
  struct WideCase {
    std::u16string utf16;
    std::string utf8;
  } utf16_cases[] = {
      {std::u16string(1, 0xD800), "\xef\xbf\xbd"},
      {std::u16string{0xDC00, u'x'}, "\xef\xbf\xbdx"},
      {std::u16string{0xD83C, 0xD83C, 0xDFAE}, "\xef\xbf\xbd\xf0\x9f\x8e\xae"},
  };
  // A lone high surrogate before a valid pair is replaced alone, and the pair after it still
  // joins.
  for (const auto& c : utf16_cases) {
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

}  // namespace
}  // namespace torvik::platform
