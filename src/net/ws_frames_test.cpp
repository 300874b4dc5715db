#include "net/ws_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvik::net::ws {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Every message the reader gives for `stream`, fed in pieces of `step` bytes, as
// "<opcode>:<payload>"; an error ends the list with "error:<text>".
std::vector<std::string> ReadAll(Role role, std::span<const uint8_t> stream, size_t step,
                                 size_t limit = 1 << 20) {
  FrameReader reader(role, limit);
  std::vector<std::string> out;
  for (size_t at = 0; at < stream.size(); at += step) {
    reader.Feed(stream.subspan(at, std::min(step, stream.size() - at)));
    for (;;) {
      auto next = reader.Next();
      if (!next) {
        out.push_back("error:" + next.error().Text());
        return out;
      }
      if (!*next) break;
      out.push_back(std::to_string(int((*next)->opcode)) + ":" + Text((*next)->payload));
    }
  }
  return out;
}

TEST(WsFramesTest, WhatOneEndWritesTheOtherReadsInAnyPieces) {
  for (Role writer_role : {Role::kClient, Role::kServer}) {
    FrameWriter writer(writer_role);
    const std::string big(70000, 'x');   // 64-bit length
    const std::string medium(300, 'm');  // 16-bit length
    writer.Append(Opcode::kText, Bytes(R"({"type":"ready"})"));
    writer.Append(Opcode::kBinary, Bytes(medium));
    writer.Append(Opcode::kBinary, Bytes(""));
    writer.Append(Opcode::kPing, Bytes(""));
    writer.Append(Opcode::kBinary, Bytes(big));
    writer.AppendClose(kCloseNormal, "bye");
    const Role reader_role = writer_role == Role::kClient ? Role::kServer : Role::kClient;
    const std::vector<std::string> want = {R"(1:{"type":"ready"})",
                                           "2:" + medium,
                                           "2:",
                                           "9:",
                                           "2:" + big,
                                           "8:\x03\xe8"
                                           "bye"};
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, writer.size()}) {
      EXPECT_EQ(ReadAll(reader_role, writer.data(), step), want) << "step " << step;
    }
  }
}

TEST(WsFramesTest, TheClientMasksWithChangingKeysAndTheServerDoesNot) {
  FrameWriter client(Role::kClient), server(Role::kServer);
  client.Append(Opcode::kBinary, Bytes("abcd"));
  client.Append(Opcode::kBinary, Bytes("abcd"));
  server.Append(Opcode::kBinary, Bytes("abcd"));
  const auto c = client.data();
  ASSERT_EQ(c.size(), 2 * (2 + 4 + 4));
  EXPECT_EQ(c[1], 0x80 | 4);
  EXPECT_NE(Text(c.subspan(2, 8)), Text(c.subspan(12, 8))) << "same key twice";
  EXPECT_EQ(Text(server.data()), std::string("\x82\x04"
                                             "abcd"));
}

TEST(WsFramesTest, FragmentsAreJoinedAndControlFramesMayComeBetweenThem) {
  // From a server: "he" + ping + "llo" as a fragmented text message.
  const std::string stream = std::string("\x01\x02he", 4) + std::string("\x89\x00", 2) +
                             std::string("\x80\x03llo", 5) + std::string("\x82\x01z", 3);
  EXPECT_EQ(ReadAll(Role::kClient, Bytes(stream), 1),
            (std::vector<std::string>{"9:", "1:hello", "2:z"}));
}

TEST(WsFramesTest, AMessageAfterAFragmentedOneIsMeasuredByItself) {
  // 200 bytes in two fragments, then 100 bytes in one frame, under a limit of 255: the
  // second message must not be counted with the fragments of the first.
  const std::string stream = std::string("\x02\x7e\x00\xc8", 4) + std::string(200, 'a') +
                             std::string("\x80\x00", 2) + std::string("\x82\x64", 2) +
                             std::string(100, 'b');
  for (size_t step : {size_t{1}, stream.size()}) {
    EXPECT_EQ(
        ReadAll(Role::kClient, Bytes(stream), step, 255),
        (std::vector<std::string>{"2:" + std::string(200, 'a'), "2:" + std::string(100, 'b')}))
        << "step " << step;
  }
}

TEST(WsFramesTest, TextIsCheckedAsAWholeMessageAndBinaryIsNot) {
  // "é" split between two fragments, then bytes that are no UTF-8 in a binary message.
  const std::string stream = std::string("\x01\x01\xc3", 3) + std::string("\x80\x01\xa9", 3) +
                             std::string("\x82\x02\xff\xfe", 4) +
                             std::string("\x88\x05\x03\xe8\xc3\xa9!", 7);
  EXPECT_EQ(ReadAll(Role::kClient, Bytes(stream), 1),
            (std::vector<std::string>{"1:\xc3\xa9", "2:\xff\xfe",
                                      std::string("8:\x03\xe8\xc3\xa9!", 7)}));
}

TEST(WsFramesTest, StreamsThatBreakTheProtocolAreRefused) {
  struct Case {
    const char* name;
    std::string stream;  // as read by a client
    const char* error;
    uint16_t close_code;
  } cases[] = {
      {"reserved bits", std::string("\xc2\x00", 2), "reserved bits set", kCloseProtocolError},
      {"unknown opcode", std::string("\x83\x00", 2), "unknown opcode", kCloseProtocolError},
      {"masked from server", std::string("\x82\x80\0\0\0\0", 6), "masked frame from the server",
       kCloseProtocolError},
      {"fragmented ping", std::string("\x09\x00", 2), "bad control frame", kCloseProtocolError},
      {"long ping", "\x89\x7e\x00\x7e" + std::string(126, 'p'), "bad control frame",
       kCloseProtocolError},
      {"lone continuation", std::string("\x80\x00", 2), "continuation without a message",
       kCloseProtocolError},
      {"message in a message",
       std::string("\x01\x01"
                   "a\x81\x01"
                   "b",
                   6),
       "new message inside a fragmented one", kCloseProtocolError},
      {"huge length", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10), "bad frame length",
       kCloseProtocolError},
      {"over the limit", "\x82\x7e\x01\x00" + std::string(256, 'x'), "message too big",
       kCloseTooBig},
      {"fragments over the limit",
       "\x02\x7e\x00\x80" + std::string(128, 'x') + "\x80\x7e\x00\x80" + std::string(128, 'x'),
       "message too big", kCloseTooBig},
      {"invalid UTF-8", std::string("\x81\x02\xc3\x28", 4), "invalid UTF-8 in text message",
       kCloseInvalidPayload},
      {"overlong UTF-8", std::string("\x81\x02\xc0\xaf", 4), "invalid UTF-8 in text message",
       kCloseInvalidPayload},
      {"surrogate", std::string("\x81\x03\xed\xa0\x80", 5), "invalid UTF-8 in text message",
       kCloseInvalidPayload},
      {"UTF-8 cut at the end of a fragmented text",
       std::string("\x01\x01"
                   "a\x80\x01\xc3",
                   6),
       "invalid UTF-8 in text message", kCloseInvalidPayload},
      {"close reason not UTF-8", std::string("\x88\x03\x03\xe8\xff", 5),
       "invalid UTF-8 in text message", kCloseInvalidPayload},
      {"one-byte close", std::string("\x88\x01\x03", 3), "bad close frame", kCloseProtocolError},
  };
  for (const auto& c : cases) {
    FrameReader reader(Role::kClient, 255);
    reader.Feed(Bytes(c.stream));
    Result<std::optional<Message>> next = std::optional<Message>();
    for (int i = 0; i < 4; ++i) {
      next = reader.Next();
      if (!next || !*next) break;
    }
    ASSERT_FALSE(next.ok()) << c.name;
    EXPECT_EQ(next.error().Text(), c.error) << c.name;
    EXPECT_EQ(FrameReader::CloseCodeOf(next.error()), c.close_code) << c.name;
  }
  // A client's frame must be masked.
  FrameReader server(Role::kServer, 255);
  server.Feed(Bytes(std::string("\x82\x01z", 3)));
  auto next = server.Next();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().Text(), "unmasked frame from the client");
}

TEST(WsFramesTest, ClosePayloadAndHandshakeKeys) {
  EXPECT_EQ(ParseClosePayload(Bytes("\x03\xf0going")).code, 1008);
  EXPECT_EQ(ParseClosePayload(Bytes("\x03\xf0going")).reason, "going");
  EXPECT_EQ(ParseClosePayload({}).code, 1005);
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(NewHandshakeKey().size(), 24u);
  EXPECT_NE(NewHandshakeKey(), NewHandshakeKey());
}

}  // namespace
}  // namespace torvik::net::ws
