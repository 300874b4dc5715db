/*
 * Tests the JSON reading layer: ParseJson returns a Result whose errors start with "json: ", a
 * nesting limit is shared by ParseJson and ParseJsonLimited, numbers must read back exactly,
 * FindKey matches keys without letter case, and JsonObjectReader fills record fields through
 * chained Read calls. Most tests go through Parse, which records a failure on bad input but
 * returns null so the test keeps running. ReadRecord reads every Record field in a fixed order and
 * hands back the reader's first error, so the tests can check both the filled fields and the
 * message.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_writer.h"

namespace torvik {
namespace {

namespace json = boost::json;

// On a parse error the test is marked failed and a default (null) value is returned, so callers
// never dereference a Result that holds an error.
json::value Parse(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().Text();
  return v.ok() ? *v : json::value();
}

// Each input is empty, incomplete, followed by more content, uses syntax JSON lacks (a trailing
// comma, single quotes, a leading zero, a comment), or holds a number beyond double range; the
// last check shows that surrounding white space alone is accepted.
TEST(ParseJsonTest, RejectsWhatIsNotOneJsonValue) {
  for (const char* text :
       {"", "   ", "{", "{} x", "[1,]", "{'a':1}", "nul", "01", "[1] [2]", "// c\n1", "1e400"}) {
    auto v = ParseJson(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_TRUE(v.error().Text().starts_with("json: ")) << v.error().Text();
  }
  EXPECT_TRUE(ParseJson(" \n{\"a\": [1, 2]}\t ").ok());
}

// `depth` arrays or objects inside each other, alternating, with a number at the bottom.
std::string Nested(int depth) {
  // Even levels open an array and odd levels open an object with key "k"; the closers are
  // collected in opening order and then reversed, so Nested(2) gives [{"k":1}].
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 ? "{\"k\":" : "[";
    close += i % 2 ? '}' : ']';
  }
  std::reverse(close.begin(), close.end());
  return open + "1" + close;
}

// Both kMaxJsonDepth and one level below it must pass, and one level more must fail with a message
// that names 64. The 100000-level case must also be rejected by both parsers, and when both
// succeed their values must be equal.
TEST(ParseJsonTest, NestingIsLimitedForBothParsers) {
  struct Case {
    int depth;
    bool ok;
  };
  for (Case c : {Case{1, true}, Case{kMaxJsonDepth, true}, Case{kMaxJsonDepth + 1, false},
                 Case{100000, false}}) {
    SCOPED_TRACE(c.depth);
    const std::string text = Nested(c.depth);
    auto ours = ParseJson(text);
    EXPECT_EQ(ours.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ours.error().Text(), "json: nested deeper than 64 levels");
    }
    json::error_code ec;
    json::value plain = ParseJsonLimited(text, ec);
    // !ec is true when ParseJsonLimited reported no error, which must match the case's expected
    // outcome.
    EXPECT_EQ(!ec, c.ok) << ec.message();
    if (c.ok) {
      EXPECT_EQ(plain, *ours);
    }
  }
}

// ToJson writes the shortest text that reads back as the same double, so parsing that text must
// give the identical bits, not just a close value.
TEST(ParseJsonTest, ReadsNumbersExactly) {
  // Long mantissas are where a fast conversion is off by one unit in the last place.
  for (double want : {0.30000000000000004, 948.1197348080693, 0.0072135585322226871,
                      7.3983886562000001e+22, 2.2250738585072014e-308, 1e23, 5e-324}) {
    const std::string text = ToJson(want);
    const json::value v = Parse(text);
    ASSERT_TRUE(v.is_double()) << text;
    EXPECT_EQ(v.get_double(), want) << text;
  }
  // The extreme integers must arrive as int64 and uint64 values rather than as doubles, or
  // as_int64 and as_uint64 would fail.
  EXPECT_EQ(Parse("-9223372036854775808").as_int64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Parse("18446744073709551615").as_uint64(), std::numeric_limits<uint64_t>::max());
}

// Both "Server_URL" and "SERVER_url" match "server_url" when case is ignored, and the later one
// ("b") wins; "server_urls" differs in length and does not match.
TEST(FindKeyTest, MatchesWithoutLetterCaseAndTheLastMemberWins) {
  const json::value v = Parse(R"({"Server_URL":"a","x":1,"SERVER_url":"b","server_urls":"c"})");
  const json::value* found = FindKey(v.as_object(), "server_url");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->as_string(), "b");
  EXPECT_EQ(FindKey(v.as_object(), "missing"), nullptr);
}

// The defaults act as markers: any field the reader does not assign keeps its default, which the
// tests check.
struct Record {
  std::string text = "keep";
  bool flag = true;
  int64_t count = 7;
  double amount = 1.5;
  std::optional<bool> answer = true;
};

// Each Read returns the reader, so the calls chain; a failed Read does not stop the later ones,
// and error() reports only the first failure.
Error ReadRecord(std::string_view text, Record& r) {
  const json::value v = Parse(text);
  JsonObjectReader reader(v);
  reader.Read("text", r.text)
      .Read("flag", r.flag)
      .Read("count", r.count)
      .Read("amount", r.amount)
      .Read("answer", r.answer);
  return reader.error();
}

TEST(JsonObjectReaderTest, ReadsFields) {
  Record r;
  EXPECT_FALSE(ReadRecord(R"({"TEXT":"a\u003c\ud83d\ude00","flag":false,"count":-42,
                              "amount":250,"Answer":false,"unknown":{"x":[1]}})",
                          r));
  EXPECT_EQ(r.text, "a<😀");
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.count, -42);
  EXPECT_EQ(r.amount, 250);
  EXPECT_EQ(r.answer, false);
}

// A top-level null counts as an empty object, and a null member leaves an ordinary field at its
// default; only the optional field is reset to nullopt by null.
TEST(JsonObjectReaderTest, AbsentAndNullLeaveFieldsExceptOptionals) {
  for (const char* text :
       {"{}", "null", R"({"text":null,"flag":null,"count":null,"amount":null})"}) {
    Record r;
    EXPECT_FALSE(ReadRecord(text, r)) << text;
    EXPECT_EQ(r.text, "keep");
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.count, 7);
    EXPECT_EQ(r.amount, 1.5);
    EXPECT_EQ(r.answer, true);
  }
  Record r;
  EXPECT_FALSE(ReadRecord(R"({"answer":null})", r));
  EXPECT_EQ(r.answer, std::nullopt);
}

// Messages name the JSON kind, the field and the target type (float64 for double). The value 1e3
// is rejected for int64 even though it is whole, and 9223372036854775808 is one past the int64
// maximum; a non-object document gives a message with no field.
TEST(JsonObjectReaderTest, WrongTypesNameTheKey) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"text":5})", R"(json: cannot unmarshal number into field "text" of type string)"},
      {R"({"flag":"true"})", R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"count":1.5})", R"(json: cannot unmarshal number into field "count" of type int64)"},
      {R"({"count":1e3})", R"(json: cannot unmarshal number into field "count" of type int64)"},
      {R"({"count":9223372036854775808})",
       R"(json: cannot unmarshal number into field "count" of type int64)"},
      {R"({"amount":"1"})", R"(json: cannot unmarshal string into field "amount" of type float64)"},
      {R"({"answer":[]})", R"(json: cannot unmarshal array into field "answer" of type bool)"},
      {"[1]", "json: cannot unmarshal array into an object"},
      // The first error is kept; the other fields are still read.
      {R"({"text":{},"flag":0,"count":3})",
       R"(json: cannot unmarshal object into field "text" of type string)"},
  };
  for (const auto& c : cases) {
    Record r;
    EXPECT_EQ(ReadRecord(c.text, r).Text(), c.want) << c.text;
    // No case supplies a valid "text", so the field must keep its default even when a later field
    // fails.
    EXPECT_EQ(r.text, "keep");
  }
  Record r;
  (void)ReadRecord(R"({"text":{},"count":3})", r);
  EXPECT_EQ(r.count, 3);
}

// Each byte that starts no valid sequence becomes one U+FFFD: "\xff" gives one, and the truncated
// "\xe2\x82" gives two.
TEST(JsonObjectReaderTest, ReplacesInvalidUTF8) {
  Record r;
  EXPECT_FALSE(
      ReadRecord("{\"text\":\"a\xff"
                 "b\xe2\x82\"}",
                 r));
  EXPECT_EQ(r.text, "a\uFFFDb\uFFFD\uFFFD");
}

// ReadWith hands the raw member to the callback, and the callback's Error becomes the reader's
// error. The third item fails, so names holds only the two pushed before it.
TEST(JsonObjectReaderTest, ReadsNestedValuesWith) {
  std::vector<std::string> names;
  const json::value v = Parse(R"({"items":[{"name":"a"},{"name":"b"},{"name":1}]})");
  JsonObjectReader reader(v);
  reader.ReadWith("items", [&](const json::value& v) -> Error {
    if (!v.is_array()) return Error::New("not a list");
    for (const json::value& item : v.get_array()) {
      std::string name;
      // An Error tests true only when it is set, so this returns the first failure from the nested
      // reader and otherwise falls through.
      if (Error e = JsonObjectReader(item).Read("name", name).error()) return e;
      names.push_back(name);
    }
    return {};
  });
  EXPECT_EQ(reader.error().Text(),
            R"(json: cannot unmarshal number into field "name" of type string)");
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace torvik
