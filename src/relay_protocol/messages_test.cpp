/*
 * Tests the relay protocol messages. Every encoder must write compact JSON with sorted keys and
 * escaped strings. The relay's strict decoders must accept well-formed hello and join messages and
 * name the first problem otherwise, and the client's lenient decoder must ignore case and unknown
 * keys but refuse non-objects. Error checks compare only the start of the text, since ParseObject
 * appends the parser's own message.
 */
#include "relay_protocol/messages.h"

#include <gtest/gtest.h>

#include "base/json_read.h"

namespace torvik::relay_protocol {
namespace {

TEST(MessagesTest, WritesCompactJsonWithSortedKeys) {
  EXPECT_EQ(EncodeAuthResponse("ok", "alice", ""), R"({"reason":"","status":"ok","user":"alice"})");
  EXPECT_EQ(EncodeReady(), R"({"type":"ready"})");
  EXPECT_EQ(EncodeError("room is full"), R"({"reason":"room is full","type":"error"})");
  EXPECT_EQ(EncodePeers({}), R"({"peers":[],"type":"peers"})");
  EXPECT_EQ(EncodePeers({{"10.66.0.1", "alice"}, {"10.66.0.2", "bob"}}),
            R"({"peers":[{"ip":"10.66.0.1","user":"alice"},{"ip":"10.66.0.2","user":"bob"}],)"
            R"("type":"peers"})");
  EXPECT_EQ(EncodePeerJoined("10.66.0.2", "bob"),
            R"({"ip":"10.66.0.2","type":"peer_joined","user":"bob"})");
  EXPECT_EQ(EncodePeerLeft("10.66.0.2"), R"({"ip":"10.66.0.2","type":"peer_left"})");
  // A quote, a backslash and a newline in a value come out escaped.
  EXPECT_EQ(EncodePeerJoined("10.66.0.2", "a\"b\\c\n"),
            R"({"ip":"10.66.0.2","type":"peer_joined","user":"a\"b\\c\n"})");
}

TEST(MessagesTest, ReadsTheClientsHello) {
  auto hello = DecodeHello(R"({"capabilities":[],"token":"t.s","version":1})");
  ASSERT_TRUE(hello) << hello.error().Text();
  EXPECT_EQ(hello->token, "t.s");
  EXPECT_EQ(hello->version, 1);
  // Unknown keys are ignored, capabilities are optional.
  EXPECT_TRUE(DecodeHello(R"({"token":"t","version":2,"extra":{}})"));

  // Each bad input fails at the first check it breaks, in DecodeHello's order: JSON, object,
  // token, version, then capabilities. So a missing token is reported even when the version is
  // also missing, and neither 1.5 nor "1" counts as an integer.
  const std::pair<const char*, const char*> bad[] = {
      {"", "hello is not JSON"},
      {"{", "hello is not JSON"},
      {"[1]", "hello is not a JSON object"},
      {R"({"version":1})", R"(hello: "token" is not a string)"},
      {R"({"token":7,"version":1})", R"(hello: "token" is not a string)"},
      {R"({"token":"t"})", R"(hello: "version" is not an integer)"},
      {R"({"token":"t","version":"1"})", R"(hello: "version" is not an integer)"},
      {R"({"token":"t","version":1.5})", R"(hello: "version" is not an integer)"},
      {R"({"capabilities":null,"token":"t","version":1})",
       R"(hello: "capabilities" is not an array)"},
  };
  for (const auto& [text, error] : bad) {
    auto decoded = DecodeHello(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_TRUE(decoded.error().Text().starts_with(error)) << decoded.error().Text();
  }
}

// Nesting is capped like every JSON from outside: 64 levels are read, 65 are not.
TEST(MessagesTest, NestingDeeperThanTheLimitIsNotJson) {
  // depth counts the outer object, so depth - 1 bracket pairs inside it give depth levels in all.
  auto hello_with_extra = [](int depth) {
    return R"({"token":"t","version":1,"extra":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(DecodeHello(hello_with_extra(kMaxJsonDepth)));
  for (int depth : {kMaxJsonDepth + 1, 100000}) {
    auto decoded = DecodeHello(hello_with_extra(depth));
    ASSERT_FALSE(decoded) << depth;
    // Even at 100000 levels the text is this short message and repeats nothing of the input.
    EXPECT_EQ(decoded.error().Text(), "hello is not JSON: too deep");
  }
}

TEST(MessagesTest, ErrorsNeverRepeatTheToken) {
  // The version is wrong, so decoding fails after the token has been read, and the error still
  // must not contain it.
  auto decoded = DecodeHello(R"({"token":"secret-token-text","version":"x"})");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Text().find("secret-token-text"), std::string::npos);
}

TEST(MessagesTest, ReadsTheJoin) {
  auto join = DecodeJoin(R"({"ip":"10.66.0.7","room":"r1","type":"join"})");
  ASSERT_TRUE(join) << join.error().Text();
  EXPECT_EQ(join->ip, "10.66.0.7");
  EXPECT_EQ(join->room, "r1");
  // A join with only its type is valid, and ip and room read as empty.
  auto empty = DecodeJoin(R"({"type":"join"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ip, "");

  // The type is checked before ip and room, so a message without a type fails on the type even
  // when ip and room are good.
  const std::pair<const char*, const char*> bad[] = {
      {"join", "join is not JSON"},
      {"\"join\"", "join is not a JSON object"},
      {R"({"ip":"10.66.0.7","room":"r1"})", R"(expected a join message, got type "")"},
      {R"({"type":"Join"})", R"(expected a join message, got type "Join")"},
      {R"({"ip":7,"room":"r1","type":"join"})", R"(join: "ip" is not a string)"},
      {R"({"room":["r1"],"type":"join"})", R"(join: "room" is not a string)"},
  };
  for (const auto& [text, error] : bad) {
    auto decoded = DecodeJoin(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_TRUE(decoded.error().Text().starts_with(error)) << decoded.error().Text();
  }
}

TEST(MessagesTest, HelloAndJoinAreCompactWithSortedKeys) {
  EXPECT_EQ(EncodeHello("t\"k"), R"({"capabilities":[],"token":"t\"k","version":1})");
  EXPECT_EQ(EncodeJoin("10.66.0.7", "room-1"),
            R"({"ip":"10.66.0.7","room":"room-1","type":"join"})");
  // What one end writes, the other reads.
  auto hello = DecodeHello(EncodeHello("t.s"));
  ASSERT_TRUE(hello) << hello.error().Text();
  EXPECT_EQ(hello->token, "t.s");
  EXPECT_EQ(hello->version, kProtocolVersion);
  auto join = DecodeJoin(EncodeJoin("10.66.0.7", "room-1"));
  ASSERT_TRUE(join) << join.error().Text();
  EXPECT_EQ(join->ip, "10.66.0.7");
  EXPECT_EQ(join->room, "room-1");
}

TEST(MessagesTest, TheClientReadsIgnoringCaseAndUnknownKeysAndRefusesNonObjects) {
  AuthResponse auth;
  // An empty Error tests false, which is how success is checked here. STATUS and User fill Status
  // and User despite their case, and the absent reason stays empty.
  EXPECT_FALSE(DecodeRelayJSON(R"({"STATUS":"ok","User":"bob","extra":[1]})", auth));
  EXPECT_EQ(auth.Status, "ok");
  EXPECT_EQ(auth.User, "bob");
  EXPECT_EQ(auth.Reason, "");

  SetupReply reply;
  // An array, bytes that are not JSON, and a number for type are each refused.
  EXPECT_TRUE(DecodeRelayJSON("[1,2]", reply));
  EXPECT_TRUE(DecodeRelayJSON("\x45\x00\x00\x14", reply));  // an IPv4 header
  EXPECT_TRUE(DecodeRelayJSON(R"({"type":7})", reply));
  // Decoding the relay's own error message checks that the encoder and this decoder agree.
  EXPECT_FALSE(DecodeRelayJSON(EncodeError("room is full"), reply));
  EXPECT_EQ(reply.Type, "error");
  EXPECT_EQ(reply.Reason, "room is full");
}

}  // namespace
}  // namespace torvik::relay_protocol
