/*
 * Tests the relay token functions through their public calls only. Issued tokens must verify back
 * to equal claims, and tokens built with SignClaimsText pin the exact JSON text, so key order and
 * left-out claims are checked byte for byte. Failing cases compare the error texts meant for the
 * client, which tell a malformed token, a bad signature and expiry apart. Every test uses one
 * secret and one fixed time, so expiry depends on the claims alone.
 */
#include "token.h"

#include <gtest/gtest.h>

namespace torvik::relay {
namespace {

constexpr std::string_view kTokenSecret = "0123456789abcdef-test-secret";
// The time every verification runs at; Claims() expires exactly 3600 seconds later, so its token
// is accepted up to 3599 seconds after this.
const WallTime kTokenNow = WallTime(std::chrono::seconds(1'700'000'000));

// bandwidth_bps and issued stay 0, so the token carries neither claim.
RelayClaims Claims() {
  return RelayClaims{.room = "room-1",
                     .user = "alice",
                     .ip = "10.66.0.7/24",
                     .capacity = 4,
                     .expires = 1'700'000'000 + 3600};
}

// Only base64url characters and the one separating dot may appear, since neither part is padded.
TEST(RelayTokenTest, RoundTripsAndIsUrlSafe) {
  auto token = IssueRelayToken(Claims(), kTokenSecret);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(
      token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
      std::string::npos);
  auto claims = VerifyRelayToken(*token, kTokenSecret, kTokenNow);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(*claims, Claims());
}

TEST(RelayTokenTest, CarriesTheBandwidthLimitOnlyWhenThereIsOne) {
  RelayClaims limited = Claims();
  limited.bandwidth_bps = 250'000;
  auto token = IssueRelayToken(limited, kTokenSecret);
  ASSERT_TRUE(token);
  auto back = VerifyRelayToken(*token, kTokenSecret, kTokenNow);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bandwidth_bps, 250'000);
  // Without a limit the claims are those of a token made before limits existed.
  const char* unlimited =
      R"({"capacity":4,"expires":1700003600,"ip":"10.66.0.7/24","room":"room-1","user":"alice"})";
  // Equal whole tokens prove that the issuer writes exactly this compact, sorted-key text, because
  // the same text under the same secret gives the same signature.
  EXPECT_EQ(*IssueRelayToken(Claims(), kTokenSecret), SignClaimsText(unlimited, kTokenSecret));
}

TEST(RelayTokenTest, CarriesTheIssueTimeOnlyWhenGiven) {
  RelayClaims stamped = Claims();
  stamped.issued = 1'699'999'000;
  stamped.bandwidth_bps = 1000;
  // With both optional claims set, "bandwidth_bps" sorts first and "issued" falls between "ip" and
  // "room".
  const char* text =
      R"({"bandwidth_bps":1000,"capacity":4,"expires":1700003600,"ip":"10.66.0.7/24",)"
      R"("issued":1699999000,"room":"room-1","user":"alice"})";
  auto token = IssueRelayToken(stamped, kTokenSecret);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, SignClaimsText(text, kTokenSecret));
  auto back = VerifyRelayToken(*token, kTokenSecret, kTokenNow);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, stamped);
  // Without it, the claim is absent and reads back as 0.
  EXPECT_EQ(
      VerifyRelayToken(*IssueRelayToken(Claims(), kTokenSecret), kTokenSecret, kTokenNow)->issued,
      0);
  // Issuing refuses a negative issue time, just as verifying refuses "issued":-1 below.
  RelayClaims negative = Claims();
  negative.issued = -1;
  EXPECT_FALSE(IssueRelayToken(negative, kTokenSecret));
}

TEST(RelayTokenTest, KeepsNonAsciiNames) {
  RelayClaims claims = Claims();
  claims.user = "Вася \"the <best>\"";
  auto token = IssueRelayToken(claims, kTokenSecret);
  ASSERT_TRUE(token);
  auto back = VerifyRelayToken(*token, kTokenSecret, kTokenNow);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user, claims.user);
}

TEST(RelayTokenTest, RefusesForgedDamagedAndExpiredTokens) {
  const std::string token = *IssueRelayToken(Claims(), kTokenSecret);
  const size_t dot = token.find('.');
  std::string flipped_claims = token;
  // The ternary makes sure the character really changes; any change to the first part changes the
  // signed text.
  flipped_claims[3] = flipped_claims[3] == 'A' ? 'B' : 'A';
  std::string flipped_signature = token;
  // dot + 5 lies inside the signature part.
  flipped_signature[dot + 5] = flipped_signature[dot + 5] == 'A' ? 'B' : 'A';
  RelayClaims bigger = Claims();
  bigger.capacity = 100;
  // Joins the start of a token for other claims with this token's signature.
  std::string swapped = IssueRelayToken(bigger, kTokenSecret)->substr(0, dot) + token.substr(dot);

  struct Case {
    std::string name;
    std::string token;
    std::string secret;
    WallTime now;
    std::string error;
  };
  // A token of the wrong shape, or an empty secret, gives "invalid token"; a well-formed token
  // whose HMAC does not match gives "invalid token signature"; expiry is checked last.
  const Case cases[] = {
      {"claims changed", flipped_claims, std::string(kTokenSecret), kTokenNow,
       "invalid token signature"},
      {"signature changed", flipped_signature, std::string(kTokenSecret), kTokenNow,
       "invalid token signature"},
      {"claims of another token", swapped, std::string(kTokenSecret), kTokenNow,
       "invalid token signature"},
      {"wrong secret", token, "another secret of some length", kTokenNow,
       "invalid token signature"},
      {"empty secret", token, "", kTokenNow, "invalid token"},
      {"signature cut short", token.substr(0, token.size() - 2), std::string(kTokenSecret),
       kTokenNow, "invalid token"},
      {"no signature", token.substr(0, dot), std::string(kTokenSecret), kTokenNow, "invalid token"},
      {"padding", token + "=", std::string(kTokenSecret), kTokenNow, "invalid token"},
      {"empty", "", std::string(kTokenSecret), kTokenNow, "invalid token"},
      {"expired at the second", token, std::string(kTokenSecret),
       kTokenNow + std::chrono::seconds(3600), "token expired"},
      {"long expired", token, std::string(kTokenSecret), kTokenNow + std::chrono::hours(48),
       "token expired"},
  };
  for (const auto& c : cases) {
    auto claims = VerifyRelayToken(c.token, c.secret, c.now);
    ASSERT_FALSE(claims) << c.name;
    EXPECT_EQ(claims.error().Text(), c.error) << c.name;
  }
  // The token is refused from its expires second on: 3599 seconds after kTokenNow passes, 3600
  // fails above.
  EXPECT_TRUE(VerifyRelayToken(token, kTokenSecret, kTokenNow + std::chrono::seconds(3599)));
}

// Each text is properly signed, so every refusal here comes from reading the claims: wrong types,
// a fraction where an integer belongs, a missing user, an empty room, capacity 0, an address
// without prefix, and negative optional claims.
TEST(RelayTokenTest, RefusesWellSignedButMalformedClaims) {
  const char* claims[] = {
      "not json",
      "[]",
      R"({"capacity":2,"expires":1700003600,"ip":"10.66.0.7/24","room":"r"})",  // no user
      R"({"capacity":"2","expires":1700003600,"ip":"10.66.0.7/24","room":"r","user":"u"})",
      R"({"capacity":0,"expires":1700003600,"ip":"10.66.0.7/24","room":"r","user":"u"})",
      R"({"capacity":2,"expires":1700003600.5,"ip":"10.66.0.7/24","room":"r","user":"u"})",
      R"({"capacity":2,"expires":1700003600,"ip":"10.66.0.7","room":"r","user":"u"})",
      R"({"capacity":2,"expires":1700003600,"ip":"10.66.0.7/24","room":"","user":"u"})",
      R"({"bandwidth_bps":-1,"capacity":2,"expires":1700003600,"ip":"10.66.0.7/24","room":"r","user":"u"})",
      R"({"bandwidth_bps":"9","capacity":2,"expires":1700003600,"ip":"10.66.0.7/24","room":"r","user":"u"})",
      R"({"capacity":2,"expires":1700003600,"ip":"10.66.0.7/24","issued":-1,"room":"r","user":"u"})",
      R"({"capacity":2,"expires":1700003600,"ip":"10.66.0.7/24","issued":"1","room":"r","user":"u"})",
      R"({"capacity":2,"expires":1700003600,"ip":"10.66.0.7/24","issued":1.5,"room":"r","user":"u"})",
  };
  for (const char* text : claims) {
    auto verified = VerifyRelayToken(SignClaimsText(text, kTokenSecret), kTokenSecret, kTokenNow);
    ASSERT_FALSE(verified) << text;
    EXPECT_EQ(verified.error().Text(), "invalid token") << text;
  }
  // An unknown key such as "x" does not make the claims invalid.
  const char* good =
      R"({"capacity":2,"expires":1700003600,"ip":"10.66.0.7/24","room":"r","user":"u","x":1})";
  EXPECT_TRUE(VerifyRelayToken(SignClaimsText(good, kTokenSecret), kTokenSecret, kTokenNow));
}

// Issuing refuses what verifying would, and also a user name that is not valid UTF-8.
TEST(RelayTokenTest, IssuingChecksSecretAndClaims) {
  EXPECT_FALSE(IssueRelayToken(Claims(), ""));
  RelayClaims no_prefix = Claims();
  no_prefix.ip = "10.66.0.7";
  EXPECT_FALSE(IssueRelayToken(no_prefix, kTokenSecret));
  RelayClaims no_room = Claims();
  no_room.room.clear();
  EXPECT_FALSE(IssueRelayToken(no_room, kTokenSecret));
  RelayClaims bad_utf8 = Claims();
  bad_utf8.user = "\xff\xfe";
  EXPECT_FALSE(IssueRelayToken(bad_utf8, kTokenSecret));
}

}  // namespace
}  // namespace torvik::relay
