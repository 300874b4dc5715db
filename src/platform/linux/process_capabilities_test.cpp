/*
 * Checks ParseFileCapabilities and GrantsNetAdmin against attributes built word by word as setcap
 * lays them out. The first test runs a table of cases through the parser, compares every field of
 * the result and then asks whether it grants CAP_NET_ADMIN. The second feeds byte strings that are
 * too short, of an unknown revision or with an unknown flag, and expects one and the same error
 * text for each.
 */
#include "platform/linux/process_capabilities.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvik::platform::caps {
namespace {

// The attribute as `setcap` writes it: a little-endian magic word (revision and the
// effective flag), then permitted and inheritable words, then (version 3) the root id.
std::vector<uint8_t> Attribute(std::vector<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : words) {
    // Low byte first: 0x02000001 becomes the bytes 01 00 00 02.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return bytes;
}

TEST(ProcessCapabilitiesTest, ReadsTheFileCapabilitiesOfEveryRevision) {
  // CAP_NET_ADMIN is capability 12, so it is bit 12 of the low permitted word.
  constexpr uint32_t kNetAdmin = 1u << 12;
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    FileCapabilities caps;
    bool grants_net_admin;
  };
  // Revision 1 carries only one permitted and one inheritable word, so its attribute is three
  // words. Bit 8 of the fourth word, the upper permitted word, becomes bit 40 of permitted (32 +
  // 8). A root id other than 0 keeps GrantsNetAdmin false.
  for (const Case& c : {
           Case{"cap_net_admin+ep, revision 2",
                Attribute({0x02000001, kNetAdmin, 0, 0, 0}),
                {kNetAdmin, 0, true, 0},
                true},
           Case{"cap_net_admin+ep, revision 3",
                Attribute({0x03000001, kNetAdmin, 0, 0, 0, 0}),
                {kNetAdmin, 0, true, 0},
                true},
           Case{"cap_net_admin+p",
                Attribute({0x02000000, kNetAdmin, 0, 0, 0}),
                {kNetAdmin, 0, false, 0},
                false},
           Case{"cap_net_admin+ei",
                Attribute({0x02000001, 0, kNetAdmin, 0, 0}),
                {0, kNetAdmin, true, 0},
                false},
           Case{"cap_net_raw+ep",
                Attribute({0x02000001, 1u << 13, 0, 0, 0}),
                {1u << 13, 0, true, 0},
                false},
           Case{"a high capability",
                Attribute({0x02000001, kNetAdmin, 0, 1u << 8, 0}),
                {kNetAdmin | (uint64_t{1} << 40), 0, true, 0},
                true},
           Case{"revision 1", Attribute({0x01000001, kNetAdmin, 0}), {kNetAdmin, 0, true, 0}, true},
           Case{"for the root of a user namespace",
                Attribute({0x03000001, kNetAdmin, 0, 0, 0, 100000}),
                {kNetAdmin, 0, true, 100000},
                false},
       }) {
    SCOPED_TRACE(c.what);
    auto caps = ParseFileCapabilities(c.data);
    ASSERT_TRUE(caps.ok()) << caps.error().Text();
    EXPECT_EQ(*caps, c.caps);
    EXPECT_EQ(GrantsNetAdmin(*caps), c.grants_net_admin);
  }
}

TEST(ProcessCapabilitiesTest, RefusesMalformedAttributes) {
  for (const auto& data : {
           // Revision 2 needs five words (20 bytes), and revision 3 needs six (24). 0x02000003
           // sets a flag bit beside the effective one.
           std::vector<uint8_t>{}, Attribute({0x02000001, 1, 0}),  // revision 2 cut short
           Attribute({0x03000001, 1, 0, 0, 0}),                    // revision 3 without its root id
           Attribute({0x04000001, 1, 0, 0, 0}),                    // an unknown revision
           Attribute({0x02000003, 1, 0, 0, 0}),                    // an unknown flag
       }) {
    EXPECT_EQ(ParseFileCapabilities(data).error().Text(), "malformed file capabilities");
  }
}

}  // namespace
}  // namespace torvik::platform::caps
