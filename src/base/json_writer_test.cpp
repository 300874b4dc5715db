/*
 * Tests JsonWriter's exact output through ToJson: text escaping, number formatting at the edges
 * where the plain and exponent forms switch, comma and colon placement, the container overloads of
 * WriteJson applied to a record defined in another namespace, and the layout produced by
 * IndentJson.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvik {
namespace {

TEST(JsonWriterTest, EscapesTexts) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text / slash", R"("plain text / slash")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                   "\x7f\""},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\u2028 \u2029", R"("\u2028 \u2029")"},
      {"привет ₽ 😀", "\"привет ₽ 😀\""},
      // Invalid UTF-8: each byte that starts no valid sequence becomes one \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJson(c.in), c.want) << c.in;
  }
}

// The cases sit on both sides of each switch: 1e-6 is plain and 1e-7 is in exponent form; 1e20 is
// plain and 1e21 is in exponent form. 123456789012345678901.0 shows the shortest digits padded
// with zeros instead of all exact digits.
TEST(JsonWriterTest, WritesNumbersLikeTheService) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {250, "250"},
      {0.2, "0.2"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJson(c.in), c.want) << c.want;
  }
  EXPECT_EQ(ToJson(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(ToJson(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

// Raw and Member take part in comma placement like any other value, and keys are escaped the same
// way as texts.
TEST(JsonWriterTest, PlacesCommasAndColons) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("<b>");
  w.Raw(R"({"x":[1,2]})");
  w.Member("c", false);
  w.Member("d", "text");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":[1,{},[],null],"\u003cb\u003e":{"x":[1,2]},"c":false,"d":"text"})");
}

}  // namespace

namespace sample {
struct Item {
  std::string name;
};
// Defined next to Item, so the template overloads and ToJson find it through argument-dependent
// lookup.
void WriteJson(JsonWriter& w, const Item& item) {
  w.BeginObject();
  w.Member("name", item.name);
  w.EndObject();
}
}  // namespace sample

namespace {

TEST(JsonWriterTest, WritesContainersOfRecords) {
  using sample::Item;
  EXPECT_EQ(ToJson(std::vector<Item>{}), "[]");
  EXPECT_EQ(ToJson(std::vector<Item>{{"a"}, {"b"}}), R"([{"name":"a"},{"name":"b"}])");
  EXPECT_EQ(ToJson(std::vector<std::shared_ptr<Item>>{std::make_shared<Item>(Item{"a"}), nullptr}),
            R"([{"name":"a"},null])");
  EXPECT_EQ(ToJson(std::shared_ptr<Item>()), "null");
  EXPECT_EQ(ToJson(std::optional<Item>()), "null");
  EXPECT_EQ(ToJson(std::optional<Item>(Item{"x"})), R"({"name":"x"})");
  // Keys are ordered by byte, so "B" (0x42) comes before "a" and "b".
  EXPECT_EQ(ToJson(std::map<std::string, int>{{"b", 1}, {"a", 2}, {"B", 3}}),
            R"({"B":3,"a":2,"b":1})");
  EXPECT_EQ(ToJson(std::vector<std::string>{"x", "y"}), R"(["x","y"])");
}

// Commas, colons and brackets inside the "c" text and the escaped backslash in "a\\" must not
// change the layout.
TEST(IndentJsonTest, LaysOutLikeTheSettingsFile) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"server_url":"https://x","telemetry":true})",
       "{\n  \"server_url\": \"https://x\",\n  \"telemetry\": true\n}"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"5", "5"},
      {R"({"a":[1,{"b":{}},[]],"c":"x,y:{z}[\"]"})",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": {}\n    },\n    []\n  ],\n"
       "  \"c\": \"x,y:{z}[\\\"]\"\n}"},
      {R"(["a\\",1])", "[\n  \"a\\\\\",\n  1\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IndentJson(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace torvik
