#include "identity/hwid.h"

#include <gtest/gtest.h>

namespace torvik::identity {
namespace {

TEST(HWIDTest, HashesThePartsJoinedWithBars) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;  // sha256sum of the joined text
  };
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"BFEBFBFF000906EA", "WD-WCC4N7KXJ1F2", "PM1A2B3C4D5E"},
       "106eb6318790332ebd1662159c299f2397849f33fc9ab7b28bade29e74364917"},
      // Empty parts still get their separators: "|" and "a||b".
      {{"", ""}, "cbe5cfdf7c2118a9c3d78ef1d684f3afa089201352886449a06a6511cfef74a7"},
      {{"a", "", "b"}, "23360994fdaa608ee91c88e2901c2e83d5322dc145fafebe06e4d9036d5d1e28"},
  };
  for (const auto& c : cases) {
    auto got = HashHWIDParts(c.parts);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want) << testing::PrintToString(c.parts);
  }
}

TEST(HWIDTest, AFailedCollectionIsWrapped) {
  auto got = HWIDFromParts(NoHardwareIdentifiers());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "collect hwid parts: no hardware identifiers found");
  EXPECT_TRUE(got.error().Is(NoHardwareIdentifiers()));

  auto ok = HWIDFromParts(std::vector<std::string>{"abc"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HWIDTest, EachServerGetsAValueOfItsOwn) {
  struct Case {
    const char* hwid;
    const char* base_url;
    const char* want;  // HMAC-SHA256(hwid, kServerHWIDLabel + origin), computed elsewhere
  };
  const char* svc = "a6bec26eaa052e3a8309dd98c01775347030ec7ddfdcdd9c7cd17932602ae5f5";
  const Case cases[] = {
      {"b6f0", "https://svc.example", svc},
      // The same server written other ways gets the same value.
      {"b6f0", "HTTPS://SVC.example:443/", svc},
      {"b6f0", " https://svc.example/api ", svc},
      // Another server, another machine, the mock: other values.
      {"b6f0", "http://127.0.0.1:8080",
       "bf53281c313b62002c830a0bae754585cc1bb7c735e7b56d63fc172872fe7b26"},
      {"c0ffee", "https://svc.example",
       "c8f313a9966d7ae9c58a90db722a2d2c1fc24f1c3f11e70f7ba067fd43fbfb70"},
      {"b6f0", "", "d0781d93d5ab1202781155d3a326960308357c6514be758d1095cd38a226f91e"},
      // A machine without an identifier says so to every server.
      {"unknown", "https://svc.example", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hwid) + " " + c.base_url);
    auto got = ServerHWID(c.hwid, c.base_url);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HWIDTest, ThisMachineGivesTheSameIdentifierEveryTime) {
  auto first = CollectHWID();
  if (!first.ok()) {
    // A bare container may offer nothing; then the one documented failure, nothing else.
    EXPECT_TRUE(first.error().Is(NoHardwareIdentifiers())) << first.error().Text();
    return;
  }
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  auto second = CollectHWID();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
}

}  // namespace
}  // namespace torvik::identity
