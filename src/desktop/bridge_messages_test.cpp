/*
 * Table tests for the message codec. Well-formed calls must decode to the expected id, method and
 * args, and malformed ones must give the exact refusal text. Answers and events must serialize
 * byte for byte as expected.
 */
#include "desktop/bridge_messages.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace torvik::desktop {
namespace {

TEST(BridgeMessagesTest, DecodesCalls) {
  struct Case {
    const char* text;
    const char* id_json;
    const char* method;
    // The args are compared as serialized JSON, so an absent or null args shows as [].
    const char* args_json;
  } cases[] = {
      {R"({"id":7,"method":"Login","args":["alice","secret"]})", "7", "Login",
       R"(["alice","secret"])"},
      {R"({"id":"x","method":"GetStatus"})", R"("x")", "GetStatus", "[]"},
      {R"({"method":"GetStatus","args":null})", "null", "GetStatus", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DecodedMessage m = DecodeCall(c.text);
    // ASSERT ends this case on a refusal and prints it, because the field checks below would mean
    // nothing then.
    ASSERT_TRUE(m.ok) << m.refusal;
    EXPECT_EQ(m.call.id_json, c.id_json);
    EXPECT_EQ(m.call.method, c.method);
    EXPECT_EQ(boost::json::serialize(m.call.args), c.args_json);
  }
}

TEST(BridgeMessagesTest, RefusesWhatIsNotACall) {
  // 100 opening and 100 closing brackets, well past the 64-level limit, to reach the too_deep
  // branch.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    std::string text;
    const char* refusal;
  } cases[] = {
      {"not json", R"({"id":null,"error":"bad request: expected a JSON object"})"},
      {"[1]", R"({"id":null,"error":"bad request: expected a JSON object"})"},
      {deep, R"({"id":null,"error":"bad request: JSON nested deeper than 64 levels"})"},
      {R"({"id":2,"method":5})", R"({"id":2,"error":"bad request: \"method\" must be a string"})"},
      {R"({"id":3,"method":"Echo","args":{}})",
       R"({"id":3,"error":"bad request: \"args\" must be an array"})"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 characters so that the deep input stays readable in a failure.
    SCOPED_TRACE(c.text.substr(0, 40));
    DecodedMessage m = DecodeCall(c.text);
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.refusal, c.refusal);
  }
}

TEST(BridgeMessagesTest, EncodesAnswersAndEvents) {
  // The result text is spliced in as it is, so the object keeps its own form inside the answer.
  EXPECT_EQ(AnswerMessage("1", std::string(R"({"a":[1,2]})")), R"({"id":1,"result":{"a":[1,2]}})");
  // Cyrillic text passes through unescaped while the quotes are escaped, which checks the String
  // encoding of ErrorMessage.
  EXPECT_EQ(AnswerMessage(R"("x")", Error::New("нет \"комнаты\"")),
            R"({"id":"x","error":"нет \"комнаты\""})");
  // An event with no values still carries an empty data array.
  EXPECT_EQ(EventMessage("tunnel:room_full", {}), R"({"event":"tunnel:room_full","data":[]})");
  EXPECT_EQ(EventMessage("peer:joined", {R"({"ip":"10.66.0.2","username":"anna"})"}),
            R"({"event":"peer:joined","data":[{"ip":"10.66.0.2","username":"anna"}]})");
}

}  // namespace
}  // namespace torvik::desktop
