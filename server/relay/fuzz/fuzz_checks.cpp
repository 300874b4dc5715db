/*
 * Turns arbitrary fuzzer bytes into calls on the relay's message decoders, encoders, token code
 * and router. Whenever a result breaks a stated property it aborts the process with a message, so
 * the fuzzers and the corpus replay both see the break as a crash. CheckControlMessage treats the
 * bytes as one client text message: whatever decodes is encoded again and parsed back. The same
 * text is also verified raw, then signed as claims so the claims reader is reached. CheckRoute
 * splits the bytes into a sender prefix, a member list and a packet, and checks the routing
 * decision against the packet's own header.
 */
#include "relay/fuzz/fuzz_checks.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "relay/routing.h"
#include "relay/token.h"
#include "relay_protocol/messages.h"

namespace torvik::relay::fuzz {
namespace {

namespace json = boost::json;

// A fixed secret and clock make every input verify the same way on every run; kNow is the current
// time for each VerifyRelayToken call here.
constexpr std::string_view kSecret = "fuzz-secret-0123456789";
const WallTime kNow = WallTime(std::chrono::seconds(1'700'000'000));

// Aborting instead of returning lets libFuzzer keep the input as a crash; the message goes to
// stderr first so the broken property is named.
void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// `encoded` parses as a JSON object whose `key` is the string `value`.
void RequireMember(const std::string& encoded, std::string_view key, std::string_view value) {
  // Parsing with an error code makes malformed output fail the Require with a message instead of
  // throwing.
  boost::system::error_code ec;
  json::value v = json::parse(encoded, ec);
  Require(!ec && v.is_object(), "an encoded message is a JSON object");
  // if_contains gives null for a missing key, which the next Require rejects before any
  // dereference.
  const json::value* member = v.get_object().if_contains(key);
  Require(member && member->is_string() && member->get_string() == value,
          "an encoded message carries its value unchanged");
}

// Reads four bytes big-endian; the caller has checked they exist. For example, bytes 1, 2, 3, 4
// give 0x01020304.
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

void CheckControlMessage(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Both outcomes are checked: a decoded hello must carry its token through an encoder unchanged,
  // and a refusal must carry a non-empty reason.
  if (auto hello = relay_protocol::DecodeHello(text)) {
    // A token that decoded is valid UTF-8 (the parser checks), so it survives encoding.
    RequireMember(relay_protocol::EncodeAuthResponse("ok", hello->token, ""), "user", hello->token);
  } else {
    Require(!hello.error().Text().empty(), "a refusal has a reason");
  }

  // Each encoder gets the decoded strings in every slot that takes a string, and each must give
  // them back unchanged in its JSON.
  if (auto join = relay_protocol::DecodeJoin(text)) {
    RequireMember(relay_protocol::EncodePeerJoined(join->ip, join->room), "ip", join->ip);
    RequireMember(relay_protocol::EncodePeerJoined(join->ip, join->room), "user", join->room);
    RequireMember(relay_protocol::EncodePeerLeft(join->ip), "ip", join->ip);
    RequireMember(relay_protocol::EncodeError(join->room), "reason", join->room);
    boost::system::error_code ec;
    // A list of one record must parse back as an array of exactly one entry.
    json::value peers = json::parse(relay_protocol::EncodePeers({{join->ip, join->room}}), ec);
    Require(!ec && peers.at("peers").as_array().size() == 1, "peers lists every peer");
  }

  // Nobody forges a signature by chance...
  Require(!VerifyRelayToken(text, kSecret, kNow), "an unsigned input is refused");
  // ...so sign the input as claims to reach the claims reader.
  auto claims = VerifyRelayToken(SignClaimsText(text, kSecret), kSecret, kNow);
  // Signed claims may still be refused for their content or for expiry against kNow; only accepted
  // ones are checked further.
  if (claims) {
    Require(claims->capacity >= 1 && !claims->room.empty() && !claims->user.empty(),
            "accepted claims are complete");
    // Issuing and verifying again must give claims equal to the first ones.
    auto again = IssueRelayToken(*claims, kSecret);
    Require(again.ok(), "accepted claims can be issued again");
    auto back = VerifyRelayToken(*again, kSecret, kNow);
    Require(back.ok() && *back == *claims, "claims survive a round trip");
  }
}

void CheckRoute(const uint8_t* data, size_t size) {
  // Six header bytes are needed: the prefix length, four address bytes and the member count.
  if (size < 6) return;
  // The modulo maps any byte to a prefix length from 0 to 32, so every input is usable; for
  // example, data[0] = 40 gives /7.
  Ipv4Prefix sender{ReadU32(data + 1), data[0] % 33};
  // At most eight members, so the four-byte member list stays short.
  size_t count = data[5] % 9;
  // Too short for the declared members: the input is skipped, not failed. Whatever follows the
  // members is the packet, possibly empty.
  if (size < 6 + 4 * count) return;
  std::vector<uint32_t> members;
  for (size_t i = 0; i < count; ++i) members.push_back(ReadU32(data + 6 + 4 * i));
  std::span<const uint8_t> packet(data + 6 + 4 * count, size - 6 - 4 * count);

  Route route = RoutePacket(packet, sender, members);
  // Any drop reason must leave no recipients.
  if (route.drop != DropReason::kNone) {
    Require(route.recipients.empty(), "a dropped packet goes nowhere");
    return;
  }
  // A forwarded packet must have an IPv4 header of at least 20 bytes whose source address, at
  // offset 12, is the sender's.
  Require(packet.size() >= 20 && packet[0] >> 4 == 4, "only IPv4 packets are forwarded");
  Require(ReadU32(packet.data() + 12) == sender.address, "only the sender's own address sends");
  // The quadratic duplicate search stays small because recipients are distinct members, so there
  // are at most eight.
  for (size_t i = 0; i < route.recipients.size(); ++i) {
    uint32_t r = route.recipients[i];
    Require(r != sender.address, "the sender never gets its own packet");
    Require(std::find(members.begin(), members.end(), r) != members.end(),
            "recipients are members");
    Require(std::find(route.recipients.begin() + i + 1, route.recipients.end(), r) ==
                route.recipients.end(),
            "nobody gets a packet twice");
  }
  // The destination is at offset 16. A single recipient equal to it is plain unicast and needs no
  // more checks.
  uint32_t destination = ReadU32(packet.data() + 16);
  if (route.recipients.size() == 1 && route.recipients[0] == destination) return;  // unicast
  // Anything else must go to the limited broadcast, a multicast address (top four bits 1110), or
  // the sender subnet's broadcast as SubnetBroadcast works it out.
  uint32_t broadcast = 0;
  Require(destination == 0xffffffffu || (destination >> 28) == 0xe ||
              (SubnetBroadcast(sender, &broadcast) && destination == broadcast),
          "only broadcast and multicast reach several members");
}

}  // namespace torvik::relay::fuzz
