/*
 * Tests the two trimmers against one shared table of inputs, and that a trimmed result is a view
 * into the input rather than a copy.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace torvik {
namespace {

TEST(StringsTest, TrimsOnlyTheirOwnBlanksAtTheEnds) {
  // Each row gives the input, then what TrimAsciiSpace and what TrimBlanks must return; TrimBlanks
  // keeps \r, \n, \v and \f, and neither trims a NUL byte.
  struct Case {
    std::string text, space, blanks;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", "\r\n\v\f"},
      {"  a b  ", "a b", "a b"},
      {"\r\nkey = value\r\n", "key = value", "\r\nkey = value\r\n"},
      {"\tgzip, br\t", "gzip, br", "gzip, br"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // NBSP is not ASCII
      {" Среднее = 7 мсек\n", "Среднее = 7 мсек", "Среднее = 7 мсек\n"},
      {std::string("\0 a \0", 5), std::string("\0 a \0", 5), std::string("\0 a \0", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrimAsciiSpace(c.text), c.space);
    EXPECT_EQ(TrimBlanks(c.text), c.blanks);
  }
}

TEST(StringsTest, TheResultViewsTheInput) {
  const std::string text = "  middle  ";
  const std::string_view trimmed = TrimAsciiSpace(text);
  // Two leading spaces were dropped, so the view begins two bytes into the string's own buffer.
  EXPECT_EQ(trimmed.data(), text.data() + 2);
  EXPECT_EQ(TrimAsciiSpace("   ").size(), 0u);
}

}  // namespace
}  // namespace torvik
