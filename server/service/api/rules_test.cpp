/*
 * Tests the service's rule functions one by one: version comparison, registration checks, request
 * body reading, password and token hashing, invite codes and UTC time text. Each table test runs
 * every case and names the failing one, so a broken rule shows all the inputs it gets wrong.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "credentials.h"
#include "registration.h"
#include "request_body.h"
#include "service/storage/store.h"
#include "time_text.h"
#include "versions.h"

namespace torvik::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(VersionsTest, ComparesNumerically) {
  struct Case {
    std::string a, b;
    int sign;
  };
  // Per the table, a leading "v" is ignored, missing parts count as 0, a part that is not a number
  // compares like 0, and a part too long for any integer type still compares by value.
  for (const auto& c : std::vector<Case>{{"0.7.6", "0.7.5", 1},
                                         {"0.10.0", "0.9.9", 1},
                                         {"1.2", "1.2.0", 0},
                                         {"v1.2.3", "1.2.3", 0},
                                         {"1.2.3", "1.2.10", -1},
                                         {"1.0.0", "", 1},
                                         {"", "", 0},
                                         {"1.x.0", "1.0.0", 0},
                                         {"99999999999999999999999.0", "1.0", 1}}) {
    int got = CompareVersions(c.a, c.b);
    // Only the sign matters: (got > 0) - (got < 0) maps any positive result to 1 and any negative
    // one to -1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(RegistrationTest, NamesEveryBadField) {
  RegistrationForm good{"alice", "alice@example.org", "correct horse", true};
  // A valid form yields an empty map, not one holding empty lists.
  EXPECT_THAT(ValidateRegistration(good), IsEmpty());
  struct Case {
    std::string what;
    RegistrationForm form;
    FieldErrors errors;
  };
  // Each case lists every message expected, so a form with several bad fields must report each of
  // them, and one field can carry two messages.
  std::vector<Case> cases = {
      {"short name",
       {"al", "a@b", "12345678", true},
       {{"name", {"Имя должно содержать от 3 до 32 символов"}}}},
      {"name with space",
       {"al ice", "a@b", "12345678", true},
       {{"name", {"Имя не должно содержать пробелов"}}}},
      {"name with no-break space",
       {"al\xC2\xA0ice", "a@b", "12345678", true},
       {{"name", {"Имя не должно содержать пробелов"}}}},
      {"33 characters",
       {std::string(33, 'x'), "a@b", "12345678", true},
       {{"name", {"Имя должно содержать от 3 до 32 символов"}}}},
      // Characters, not bytes: 32 Cyrillic letters are 64 bytes and fine.
      {"32 Cyrillic letters",
       {[] {
          std::string s;
          for (int i = 0; i < 32; ++i) s += "ж";
          return s;
        }(),
        "a@b", "12345678", true},
       {}},
      {"e-mail without @",
       {"alice", "alice.example.org", "12345678", true},
       {{"email", {"Укажите корректный адрес e-mail"}}}},
      {"7-character password",
       {"alice", "a@b", "1234567", true},
       {{"password", {"Пароль должен содержать не менее 8 символов"}}}},
      {"no consent",
       {"alice", "a@b", "12345678", false},
       {{"consent_accepted", {"Необходимо принять условия использования"}}}},
      {"everything",
       {"", "", "", false},
       {{"name", {"Имя должно содержать от 3 до 32 символов"}},
        {"email", {"Укажите корректный адрес e-mail"}},
        {"password", {"Пароль должен содержать не менее 8 символов"}},
        {"consent_accepted", {"Необходимо принять условия использования"}}}},
      // A login with "@" is taken for an e-mail.
      {"name with @",
       {"al@ce", "a@b", "12345678", true},
       {{"name", {"Имя не должно содержать символ @"}}}},
      {"invalid UTF-8 name",
       {"al\xFFice", "a@b", "12345678", true},
       {{"name",
         {"Имя должно содержать от 3 до 32 символов", "Имя не должно содержать пробелов"}}}},
  };
  // The maps are compared whole, so an extra or a missing message fails the case.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateRegistration(c.form), c.errors) << c.what;
  }
}

TEST(RequestBodyTest, AcceptsObjectsAndNamesWrongTypes) {
  // Empty text, an array, a string, an unfinished object, two objects in a row and null are all
  // refused with the same message.
  for (const char* bad : {"", "[]", "\"x\"", "{", "{} {}", "null"}) {
    auto parsed = ParseBodyObject(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().Text(), "Тело запроса должно быть JSON-объектом");
  }
  auto parsed = ParseBodyObject(R"({"name":"a","flag":true,"n":null,"num":5,"extra":[1]})");
  ASSERT_TRUE(parsed);
  BodyFields fields(*parsed);
  EXPECT_EQ(fields.String("name"), "a");
  EXPECT_EQ(fields.Bool("flag"), true);
  EXPECT_EQ(fields.String("n"), std::nullopt);
  EXPECT_EQ(fields.String("missing"), std::nullopt);
  // Absent and null keys record no error.
  EXPECT_FALSE(fields.error());
  EXPECT_EQ(fields.String("num"), std::nullopt);
  EXPECT_EQ(fields.Bool("name"), std::nullopt);
  // Both "num" and "name" had the wrong type; the kept error names "num", which was read first.
  EXPECT_EQ(fields.error().Text(), "Поле \"num\" должно быть строкой");
}

TEST(CredentialsTest, HashesPasswordsAndTokens) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().Text();
  // The hash is in the encoded argon2id form.
  EXPECT_THAT(*hash, ::testing::StartsWith("$argon2id$"));
  EXPECT_TRUE(PasswordMatches(*hash, "correct horse"));
  EXPECT_FALSE(PasswordMatches(*hash, "correct horsE"));
  // An empty hash matches nothing, not even an empty password.
  EXPECT_FALSE(PasswordMatches("", ""));

  std::string a = NewBearerToken(), b = NewBearerToken();
  EXPECT_EQ(a.size(), 43u);  // 32 bytes in base64url without padding
  EXPECT_NE(a, b);
  // Only base64url characters appear, with no padding.
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The token hash is a fixed hex digest, so the same token always hashes alike.
  EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CredentialsTest, TheStandInHashIsMadeOnceAndMatchesNothingGuessable) {
  const std::string& hash = DummyPasswordHash();
  EXPECT_THAT(hash, ::testing::StartsWith("$argon2id$"));
  // The same address comes back on a second call: the hash is made once and kept.
  EXPECT_EQ(&DummyPasswordHash(), &hash);
  EXPECT_EQ(DummyPasswordHash(), hash);
  for (const char* guess : {"", "password", "12345678"}) EXPECT_FALSE(PasswordMatches(hash, guess));
}

TEST(CredentialsTest, InviteCodesAreCrockfordBase32OfSixteenRandomBytes) {
  constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::set<std::string> codes;
  std::set<char> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string code = NewInviteCode();
    // 16 bytes are 128 bits; at 5 bits per character that takes 26 characters (130 bits).
    ASSERT_EQ(code.size(), 26u) << code;
    ASSERT_EQ(code.find_first_not_of(kAlphabet), std::string::npos) << code;
    EXPECT_EQ(InviteCodeKey(code), code);  // found by its key whatever the letter case typed
    // The last character is left out because it carries only the remaining 3 bits, so it can take
    // just 8 of the 32 characters.
    seen.insert(code.begin(), code.end() - 1);
    codes.insert(code);
  }
  // 1000 codes with no repeat among them.
  EXPECT_EQ(codes.size(), 1000u);
  EXPECT_EQ(seen.size(), kAlphabet.size());  // every character in use: 5 random bits each
}

TEST(TimeTextTest, FormatsUtc) {
  // Rfc3339 takes seconds since the epoch, and 0 gives the epoch itself.
  EXPECT_EQ(Rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Rfc3339(1779357600), "2026-05-21T10:00:00Z");
}

}  // namespace
}  // namespace torvik::service
