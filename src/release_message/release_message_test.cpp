#include "release_message/release_message.h"

#include <gtest/gtest.h>

namespace torvik::release_message {
namespace {

TEST(ReleaseMessageTest, IsTheDomainLineThenOneLinePerField) {
  auto message = ReleaseMessage("linux", "0.8.0", "https://dl/x.deb", "ab12");
  ASSERT_TRUE(message.ok()) << message.error().Text();
  EXPECT_EQ(*message, "torvik.lan release offer v1\nlinux\n0.8.0\nhttps://dl/x.deb\nab12\n");
}

// A line break would let the end of one field pass for the start of the next: "0.8.0\nx"
// as the version with "y" as the URL signs the same text as "0.8.0" with "x\ny".
TEST(ReleaseMessageTest, RefusesFieldsWithLineBreaks) {
  struct Case {
    std::string platform, version, url, sha256;
    const char* error;
  };
  const Case cases[] = {
      {"linux\n", "0.8.0", "https://d", "ab", "release platform: contains a line break"},
      {"linux", "0.8.0\nx", "https://d", "ab", "release version: contains a line break"},
      {"linux", "0.8.0", "https://d\r", "ab", "release url: contains a line break"},
      {"linux", "0.8.0", "https://d", std::string("ab\0", 3),
       "release sha256: contains a line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto message = ReleaseMessage(c.platform, c.version, c.url, c.sha256);
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace torvik::release_message
