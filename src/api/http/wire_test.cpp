/*
 * Tests the wire helpers through their public functions only. Each test builds literal JSON
 * bodies, parses them with ParseReply and checks what the readers and encoders make of them. The
 * tests cover letter case, unknown keys, nulls, values of the wrong type and trailing data, so a
 * change to these rules shows up here.
 */
#include "api/http/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "api/records_json.h"
#include "base/json_read.h"
#include "base/json_writer.h"

namespace torvik::api::http {
namespace {

using ::testing::StartsWith;

// Records a test failure for a body that does not parse, but still returns a null value, so the
// reader under test runs and the later assertions still report.
boost::json::value Parse(std::string_view text) {
  auto v = ParseReply(text);
  EXPECT_TRUE(v.ok()) << v.error().Text();
  return v.ok() ? *v : boost::json::value();
}

// Only ASCII letters, digits and - . _ ~ pass through. Every other byte is encoded separately, so
// a four-letter Cyrillic word becomes eight %XX groups, one for each of its UTF-8 bytes.
TEST(WireTest, PathSegmentEncodesEverythingButUnreservedBytes) {
  struct Case {
    std::string arg;
    std::string want;
  };
  // The length argument is needed for the NUL case: a plain literal would end the string at the
  // NUL byte and drop the \xff and +.
  const std::vector<Case> cases = {
      {"room-1_a.b~C9", "room-1_a.b~C9"},
      {"a/b?c#d%e f", "a%2Fb%3Fc%23d%25e%20f"},
      {"..", ".."},  // one segment still: the slash around it is ours
      {"Вася", "%D0%92%D0%B0%D1%81%D1%8F"},
      {std::string("\0\xff+", 3), "%00%FF%2B"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PathSegment(c.arg), c.want) << c.arg;
}

// Keys come out sorted whatever the order of the initializer. The quote and < are escaped,
// non-ASCII text stays raw, and booleans are written as bare true or false.
TEST(WireTest, BodiesAreCompactWithKeysInByteOrder) {
  EXPECT_EQ(EncodeBody({{"password", "p\"w<"}, {"login", "алиса"}, {"hwid", "h"}}),
            R"({"hwid":"h","login":"алиса","password":"p\"w\u003c"})");
  EXPECT_EQ(EncodeBody({{"name", "n"}, {"consent_accepted", true}}),
            R"({"consent_accepted":true,"name":"n"})");
  EXPECT_EQ(EncodeBody({{"active", false}}), R"({"active":false})");
  EXPECT_EQ(EncodeBody({}), "{}");
}

// Anything after the first complete value is dropped, even a second object with a valid key, so
// only the first balance counts.
TEST(WireTest, ParseReplyTakesTheFirstValueOnly) {
  struct Case {
    std::string body;
    std::string want;  // compact JSON of the value, or the error text
  };
  const std::vector<Case> cases = {
      {R"({"balance":"x"} {"balance":2})", R"({"balance":"x"})"},
      {" \n[1,2]garbage", "[1,2]"},
      {"null", "null"},
      {"42 43", "42"},
      {"", "json: unexpected end of input"},
      {" \r\n\t", "json: unexpected end of input"},
      {R"({"id":)", "json: incomplete JSON"},
      {"<html>", "json: syntax error"},
  };
  for (const auto& c : cases) {
    auto v = ParseReply(c.body);
    // serialize prints compact JSON, so a value and an error text can both be compared with one
    // string per case.
    EXPECT_EQ(v.ok() ? boost::json::serialize(*v) : v.error().Text(), c.want) << c.body;
  }
}

// The one body has keys in mixed letter case, an owner_id, unknown keys and an unknown tariff key.
// Each shape must pick up exactly its own fields and nothing from the others.
TEST(WireTest, RoomShapesReadTheirOwnKeys) {
  const std::string full = R"({
    "ID": "r1", "Name": "LAN", "is_active": true, "IS_OWNER": true, "relay_token": "rt",
    "relay_url": "wss://relay/ws", "virtual_ip": "10.66.0.2/24", "invite_url": "https://i/x",
    "deep_link": "torvik://join/x", "owner_id": "u9", "extra": [1, {"a": null}],
    "tariff": {"Name": "Pro", "bandwidth_bps": 1250000, "price_per_minute": 0.5, "x": 1}})";
  // The expected records grow step by step as the shapes grow. kCreated reads only base, kJoined
  // adds the two links, kChanged adds the tariff fields and kFull adds IsOwner.
  const Room base{.ID = "r1",
                  .Name = "LAN",
                  .Token = "rt",
                  .Active = true,
                  .RelayURL = "wss://relay/ws",
                  .VirtualIP = "10.66.0.2/24"};
  Room with_links = base;
  with_links.InviteURL = "https://i/x";
  with_links.DeepLink = "torvik://join/x";
  Room changed = with_links;
  changed.TariffName = "Pro";
  changed.BandwidthBps = 1250000;
  changed.PricePerMinute = 0.5;
  Room owned = changed;
  owned.IsOwner = true;

  struct Case {
    RoomShape shape;
    Room want;
  };
  for (const auto& c : {Case{RoomShape::kFull, owned}, Case{RoomShape::kChanged, changed},
                        Case{RoomShape::kJoined, with_links}, Case{RoomShape::kCreated, base}}) {
    Room got;
    EXPECT_FALSE(ReadRoom(Parse(full), c.shape, got));
    // Comparing the JSON forms checks every field at once, including OwnerID, which must stay
    // empty even though the body has owner_id.
    EXPECT_EQ(ToJson(got), ToJson(c.want));
  }
}

// A null field, a null tariff and a null in place of the whole object all leave fields at their
// defaults and are not errors.
TEST(WireTest, NullAndMissingLeaveFieldsEmpty) {
  Room room;
  EXPECT_FALSE(ReadRoom(Parse(R"({"id":"r1","name":null,"tariff":null})"), RoomShape::kFull, room));
  EXPECT_EQ(ToJson(room), ToJson(Room{.ID = "r1"}));

  Room from_null;
  EXPECT_FALSE(ReadRoom(Parse("null"), RoomShape::kFull, from_null));
  EXPECT_EQ(ToJson(from_null), ToJson(Room{}));

  // The vector starts with one element, so an empty result proves that ReadList clears its output
  // for a null array.
  std::vector<RoomMemberPtr> members = {std::make_shared<RoomMember>()};
  EXPECT_FALSE(ReadList(Parse("null"), members, ReadMember));
  EXPECT_TRUE(members.empty());

  std::vector<TariffPtr> tariffs;
  // The null element in the middle still yields a record: a non-null pointer to an empty Tariff,
  // and the array order is kept.
  EXPECT_FALSE(ReadList(Parse(R"([{"id":"t2"},null,{"id":"t1"}])"), tariffs, ReadTariff));
  ASSERT_EQ(tariffs.size(), 3u);
  EXPECT_EQ(tariffs[0]->ID, "t2");
  ASSERT_NE(tariffs[1], nullptr);
  EXPECT_EQ(tariffs[1]->ID, "");
  EXPECT_EQ(tariffs[2]->ID, "t1");
}

// The bad field sits between id and name in each body, so the checks on ID and Name show that
// reading goes on past the failure.
TEST(WireTest, WrongTypesFailButReadTheRest) {
  struct Case {
    std::string body;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {R"({"id":"t","max_peers":8.5,"name":"Basic"})",
       R"(json: cannot unmarshal number into field "max_peers" of type int64)"},
      {R"({"id":"t","bandwidth_bps":"fast","name":"Basic"})",
       R"(json: cannot unmarshal string into field "bandwidth_bps" of type int64)"},
      {R"({"id":"t","price_per_minute":true,"name":"Basic"})",
       R"(json: cannot unmarshal bool into field "price_per_minute" of type float64)"},
  };
  for (const auto& c : cases) {
    Tariff t;
    EXPECT_EQ(ReadTariff(Parse(c.body), t).Text(), c.want_error);
    EXPECT_EQ(t.ID, "t");
    EXPECT_EQ(t.Name, "Basic");
  }

  Room room;
  // A tariff given as a string fails the read, but the room's other keys are still taken.
  Error err = ReadRoom(Parse(R"({"id":"r1","tariff":"none"})"), RoomShape::kFull, room);
  EXPECT_THAT(err.Text(), StartsWith("json: cannot unmarshal string into an object"));
  EXPECT_EQ(room.ID, "r1");

  std::vector<NodePtr> nodes;
  // ReadList reports an object where an array belongs. In the next check, the element's own type
  // error comes back from ReadNode.
  EXPECT_EQ(ReadList(Parse(R"({"id":"n1"})"), nodes, ReadNode).Text(),
            "json: cannot unmarshal object into an array");
  EXPECT_EQ(ReadList(Parse(R"(["n1"])"), nodes, ReadNode).Text(),
            "json: cannot unmarshal string into an object");
}

// kNewAccount has no is_guest key, so IsGuest stays false. kMe has no token key, so Token stays
// empty. All three shapes read the other five keys.
TEST(WireTest, AccountShapesReadTheirOwnKeys) {
  const std::string body =
      R"({"id":"u1","name":"alice","email":"a@x","balance":150.25,"is_guest":true,
          "token":"t","hwid":"h"})";
  struct Case {
    AccountShape shape;
    bool guest;
    std::string token;
  };
  for (const auto& c :
       {Case{AccountShape::kAccount, true, "t"}, Case{AccountShape::kNewAccount, false, "t"},
        Case{AccountShape::kMe, true, ""}}) {
    AccountReply a;
    EXPECT_FALSE(ReadAccount(Parse(body), c.shape, a));
    EXPECT_EQ(a.ID, "u1");
    EXPECT_EQ(a.Name, "alice");
    EXPECT_EQ(a.HWID, "h");
    EXPECT_EQ(a.Balance, 150.25);
    EXPECT_EQ(a.IsGuest, c.guest);
    EXPECT_EQ(a.Token, c.token);
  }
  // "email" is part of the account reply only, so only there can its type be wrong.
  AccountReply a;
  EXPECT_TRUE(ReadAccount(Parse(R"({"email":5})"), AccountShape::kAccount, a));
  EXPECT_FALSE(ReadAccount(Parse(R"({"email":5})"), AccountShape::kNewAccount, a));
}

// Field messages win over the message and are ordered by field name bytes. For example, "email"
// comes before "password", which gives "taken; invalid; too short", and "B" (0x42) sorts before
// "a" and "b", which gives "1; 0; 2".
TEST(WireTest, ErrorTextFromTheErrorBody) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
  };
  // In the skipped-messages case, "a" is a string rather than an array and gives nothing, while
  // from "b" only the non-empty text "kept" survives, so the message "m" is not used.
  const std::vector<Case> cases = {
      {"field errors by field name, message unused", 422,
       R"({"message":"The given data was invalid.",
           "errors":{"password":["too short"],"email":["taken","invalid"]}})",
       "taken; invalid; too short"},
      {"message only", 401, R"({"message":"Неверный логин или пароль"})",
       "Неверный логин или пароль"},
      {"not JSON", 500, "<html>Internal Server Error</html>", "HTTP 500"},
      {"empty body", 502, "", "HTTP 502"},
      {"empty object", 404, "{}", "HTTP 404"},
      {"not an object", 400, R"(["boom"])", "HTTP 400"},
      {"errors as an array keeps the message", 400, R"({"errors":["a"],"message":"m"})", "m"},
      {"message of the wrong type keeps the errors", 422, R"({"message":7,"errors":{"a":["x"]}})",
       "x"},
      {"keys in any letter case", 403, R"({"Message":"недостаточно прав"})", "недостаточно прав"},
      {"field names compare by bytes", 422, R"({"errors":{"b":["2"],"B":["1"],"a":["0"]}})",
       "1; 0; 2"},
      {"non-text and empty messages skipped", 422,
       R"({"errors":{"a":"whole","b":[1,null,"","kept"]},"message":"m"})", "kept"},
      {"no usable field message falls back", 422, R"({"errors":{"a":[]},"message":"m"})", "m"},
      {"trailing data ignored", 409, R"({"message":"conflict"}{"message":"other"})", "conflict"},
      {"invalid UTF-8 replaced", 400, "{\"message\":\"bad \xff\"}", "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(c.status, ParseErrorBody(c.body)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvik::api::http
