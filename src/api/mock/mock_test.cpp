/*
 * Exercises the in-memory mock services (auth, rooms, billing, friends) built by NewMockServices.
 * Each coroutine call is driven to completion with RunSync, and both its result and its error text
 * are checked. Most tests use the MockTest fixture, which owns one MockServices bundle per test.
 * State such as the shared ID counter, bound HWIDs, revoked tokens and stored rooms therefore
 * starts anew for each test but carries across the calls inside it. Records are compared field by
 * field through std::tie tuples, while shared pointers are compared by identity to show when a
 * call hands back the stored record itself.
 */
#include "api/mock/mock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "api/mock/token.h"
#include "base/format.h"
#include "base/task.h"

namespace torvik::api::mock {
namespace {

using identity::UserPtr;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// Held as std::string so it can be concatenated with token prefixes in the table-driven cases
// below.
const std::string kDemo(kDemoUserID);

// Blocks the calling thread until the awaitable finishes; every service call in these tests goes
// through here, including those made from several threads at once.
template <class T>
T Await(Awaitable<T> task) {
  return RunSync(std::move(task));
}

// Ties thirteen Room fields by reference, so EXPECT_EQ passes only when all of them match, and a
// failure prints the whole tuple.
auto Fields(const Room& r) {
  return std::tie(r.ID, r.Name, r.Token, r.Active, r.OwnerID, r.IsOwner, r.RelayURL, r.VirtualIP,
                  r.InviteURL, r.DeepLink, r.TariffName, r.BandwidthBps, r.PricePerMinute);
}

// Same idea for users: the numbered ID, the HWID binding and the balance are all part of the
// comparison.
auto Fields(const identity::User& u) {
  return std::tie(u.ID, u.Username, u.HWID, u.IsGuest, u.Balance);
}

// Extracts only the IDs so room lists can be matched with container matchers regardless of pointer
// identity.
std::vector<std::string> IDs(const std::vector<RoomPtr>& rooms) {
  std::vector<std::string> ids;
  for (const auto& room : rooms) ids.push_back(room->ID);
  return ids;
}

// Each test gets its own MockServices, so counters and stored records never leak between tests.
class MockTest : public testing::Test {
 protected:
  // Protected and taking settings so MockWithSettingsTest can pass non-default values; plain
  // construction uses MockSettings{}.
  explicit MockTest(MockSettings settings = {}) : mock_(NewMockServices(std::move(settings))) {}

  AuthService& auth() { return *mock_.auth; }
  RoomService& rooms() { return *mock_.rooms; }
  BillingService& billing() { return *mock_.billing; }

  // Returns the stored room by value, so later service calls do not alter the copy a test is
  // holding.
  Room GetRoom(const std::string& id) { return *Await(rooms().GetRoom(ctx_, id)).value(); }

  MockServices mock_;
  Context ctx_ = Context::Background();
};

// Login accepts only the demo username with the exact password: a capitalised login and a trailing
// space in the password both fail. The first success binds the account to that HWID. After that, a
// different HWID gets a mismatch error even with correct credentials, while a wrong password from
// that HWID still reports invalid credentials.
TEST_F(MockTest, LoginAcceptsOnlyTheDemoAccountAndBindsItToTheFirstMachine) {
  struct Step {
    std::string login, password, hwid, error;
  };
  const Step steps[] = {
      {"alice", "wrong", "A", "invalid credentials"},  // before any binding
      {"bob", "pebble", "A", "invalid credentials"},
      {"Alice", "pebble", "A", "invalid credentials"},
      {"alice", "pebble ", "A", "invalid credentials"},
      {"alice", "pebble", "A", ""},  // binds the account to A
      {"alice", "pebble", "B", "HWID mismatch: account is bound to another device"},
      {"alice", "wrong", "B", "invalid credentials"},
      {"alice", "pebble", "A", ""},
  };
  // Taken before any login, so it captures the record as it was before binding.
  const UserPtr unbound = Await(auth().ValidateToken(ctx_, MockToken(kDemo))).value();
  UserPtr first;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.login + "/" + s.password + "/" + s.hwid);
    auto user = Await(auth().Login(ctx_, s.login, s.password, s.hwid));
    EXPECT_EQ(user.error().Text(), s.error);
    // error().Text() is empty on success, which is how the successful steps match their empty
    // expected error.
    if (!user) continue;
    EXPECT_EQ(Fields(**user), Fields(identity::User{kDemo, "alice", "A", false, 250.0}));
    // Remember the pointer from the first success; later successes must return that same object.
    if (!first) first = *user;
    EXPECT_EQ(*user, first);  // the stored record itself
  }
  // Binding stored a new record and left the one handed out before untouched.
  EXPECT_EQ(unbound->HWID, "any");
  // After binding, the token resolves to the bound record rather than to the one captured before.
  EXPECT_EQ(Await(auth().ValidateToken(ctx_, MockToken(kDemo))).value(), first);
}

// One counter numbers both guests and registered users. The first guest gets 2, the next new guest
// 3 and the following registration 4, and the number is zero-padded to eight digits in the ID.
TEST_F(MockTest, GuestsAndRegisteredUsersShareOneCounter) {
  auto guest = Await(auth().LoginGuest(ctx_, "hw-A")).value();
  EXPECT_EQ(Fields(*guest),
            Fields(identity::User{"mock-guest-00000002", "guest_2", "hw-A", true, 0}));
  // A repeat guest login from the same HWID returns the same stored pointer and does not use up a
  // number, as the next guest getting 3 shows.
  EXPECT_EQ(Await(auth().LoginGuest(ctx_, "hw-A")).value(), guest);

  auto other = Await(auth().LoginGuest(ctx_, "hw-B")).value();
  EXPECT_EQ(Fields(*other),
            Fields(identity::User{"mock-guest-00000003", "guest_3", "hw-B", true, 0}));

  auto bob = Await(auth().Register(ctx_, "bob", "bob@mail.test", "secret", "hw-C", "REF")).value();
  EXPECT_EQ(Fields(*bob), Fields(identity::User{"mock-user-00000004", "bob", "hw-C", false, 0}));
  // Only the demo account can log in with a password, so a registered user's own credentials are
  // rejected.
  EXPECT_EQ(Await(auth().Login(ctx_, "bob", "secret", "hw-C")).error().Text(),
            "invalid credentials");

  // A second registration under the same name replaces the first.
  auto bob2 = Await(auth().Register(ctx_, "bob", "", "", "hw-D", "")).value();
  EXPECT_EQ(bob2->ID, "mock-user-00000005");
  // The replaced registration's token no longer resolves, while the new one and the unrelated
  // guest still do.
  EXPECT_EQ(Await(auth().ValidateToken(ctx_, MockToken(bob->ID))).error().Text(),
            "token not found");
  EXPECT_EQ(Await(auth().ValidateToken(ctx_, MockToken(bob2->ID))).value(), bob2);
  EXPECT_EQ(Await(auth().ValidateToken(ctx_, MockToken(guest->ID))).value(), guest);
}

// The prefix must match exactly, with the same case and nothing before it. Spaces and tabs right
// after the prefix are skipped, and the user ID ends at the first whitespace, so any text after it
// is ignored. A prefix with no ID gives "invalid token". A well-formed token naming an unknown ID,
// including the demo ID plus one extra character, gives "token not found".
TEST_F(MockTest, ValidateTokenFindsTheUserTheTokenNames) {
  struct Case {
    std::string token, error;
  };
  const Case cases[] = {
      {MockToken(kDemo), ""},
      {"mock-token- \t" + kDemo, ""},
      {"mock-token-" + kDemo + " anything after", ""},
      {"mock-token-" + kDemo + "\nx", ""},
      {kDemo, "invalid token"},
      {"", "invalid token"},
      {"mock-token-", "invalid token"},
      {"mock-token- \t ", "invalid token"},
      {"Mock-Token-" + kDemo, "invalid token"},
      {" mock-token-" + kDemo, "invalid token"},
      {"mock-token-unknown", "token not found"},
      {"mock-token-" + kDemo + "x", "token not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.token));
    auto user = Await(auth().ValidateToken(ctx_, c.token));
    EXPECT_EQ(user.error().Text(), c.error);
    if (user) {
      EXPECT_EQ((*user)->ID, kDemo);
    }
  }
}

// Each step runs one call and then checks both the demo token and the guest token. This shows that
// logout revokes only the token it names, and that the user's next sign-in makes that token valid
// again.
TEST_F(MockTest, LogoutRevokesTheTokenUntilTheUsersNextSignIn) {
  auto guest = Await(auth().LoginGuest(ctx_, "hw-A")).value();
  struct Step {
    std::string name;
    std::function<Error()> call;
    std::string error;
    std::string demo_token_error;   // ValidateToken of the demo account's token afterwards
    std::string guest_token_error;  // and of the guest's
  };
  // Steps run in order and depend on each other: the second demo logout fails because the first
  // already revoked the token, and the guest's token stays valid through all the demo steps.
  const Step steps[] = {
      {"logout of a token that names nobody",
       [&] { return Await(auth().Logout(ctx_, "mock-token-unknown")).error(); }, "token not found",
       "", ""},
      {"logout of no mock token", [&] { return Await(auth().Logout(ctx_, kDemo)).error(); },
       "invalid token", "", ""},
      {"logout", [&] { return Await(auth().Logout(ctx_, MockToken(kDemo))).error(); }, "",
       "token not found", ""},
      {"logout again", [&] { return Await(auth().Logout(ctx_, MockToken(kDemo))).error(); },
       "token not found", "token not found", ""},
      {"the next sign-in",
       [&] { return Await(auth().Login(ctx_, "alice", "pebble", "A")).error(); }, "", "", ""},
      {"a guest's logout", [&] { return Await(auth().Logout(ctx_, MockToken(guest->ID))).error(); },
       "", "", "token not found"},
      {"the guest's next sign-in", [&] { return Await(auth().LoginGuest(ctx_, "hw-A")).error(); },
       "", "", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.call().Text(), s.error);
    EXPECT_EQ(Await(auth().ValidateToken(ctx_, MockToken(kDemo))).error().Text(),
              s.demo_token_error);
    EXPECT_EQ(Await(auth().ValidateToken(ctx_, MockToken(guest->ID))).error().Text(),
              s.guest_token_error);
  }
}

// Fields not named in the expected Room must still be at their defaults, so this also checks that
// the demo room is inactive and has no invite, relay or tariff data.
TEST_F(MockTest, DemoRoom) {
  EXPECT_EQ(Fields(GetRoom("room-1")), Fields(Room{.ID = "room-1",
                                                   .Name = "My LAN Party",
                                                   .Token = "sample-lan-seat-1",
                                                   .OwnerID = kDemo,
                                                   .IsOwner = true}));
}

// Every operation keyed by a room or invitation ID fails when nothing matches. Most messages quote
// the ID with escaping, so a"b appears as "a\"b", while ChangeRoomNode reports a fixed text
// without the ID.
TEST_F(MockTest, OperationsOnMissingThingsFail) {
  struct Case {
    const char* name;
    std::function<Error(RoomService&, Context)> call;
    std::string error;
  };
  const Case cases[] = {
      {"GetRoom", [](auto& r, auto c) { return Await(r.GetRoom(c, "nope")).error(); },
       R"(room "nope" not found)"},
      {"GetRoom quoted", [](auto& r, auto c) { return Await(r.GetRoom(c, "a\"b")).error(); },
       R"(room "a\"b" not found)"},
      {"SetActive", [](auto& r, auto c) { return Await(r.SetActive(c, "nope", true)).error(); },
       R"(room "nope" not found)"},
      {"UpdateRoom",
       [](auto& r, auto c) { return Await(r.UpdateRoom(c, "nope", "x", "")).error(); },
       R"(room "nope" not found)"},
      {"ChangeRoomNode",
       [](auto& r, auto c) { return Await(r.ChangeRoomNode(c, "nope", "mock-node-0001")).error(); },
       "room not found"},
      {"ReplaceInviteCode",
       [](auto& r, auto c) { return Await(r.ReplaceInviteCode(c, "nope")).error(); },
       R"(room "nope" not found)"},
      {"AcceptInvitation",
       [](auto& r, auto c) { return Await(r.AcceptInvitation(c, "inv-1")).error(); },
       "invitation not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(rooms(), ctx_).Text(), c.error) << c.name;
  }
}

// Tariff and node arguments do not affect the created room. IDs continue after the demo room as
// room-2 and then room-3, and each new room is owned by the demo user.
TEST_F(MockTest, CreatedRoomsAreNumberedAndOwnedByTheDemoAccount) {
  auto party =
      Await(rooms().CreateRoom(ctx_, "Party", "mock-tariff-0002", "mock-node-0001")).value();
  EXPECT_EQ(Fields(*party), Fields(Room{.ID = "room-2",
                                        .Name = "Party",
                                        .Token = "box-slot-next",
                                        .OwnerID = kDemo,
                                        .IsOwner = true,
                                        .RelayURL = "ws://localhost:8080/ws",
                                        .VirtualIP = "10.66.0.1/24"}));
  EXPECT_EQ(Await(rooms().CreateRoom(ctx_, "", "", "")).value()->ID, "room-3");

  EXPECT_THAT(IDs(Await(rooms().ListRooms(ctx_, kDemo)).value()),
              UnorderedElementsAre("room-1", "room-2", "room-3"));
  // ListRooms filters on owner ID only, so a guest ID, a username and an empty string all get
  // empty lists, not errors.
  for (const char* other : {"mock-guest-00000002", "alice", ""}) {
    auto listed = Await(rooms().ListRooms(ctx_, other));
    ASSERT_TRUE(listed) << other;
    EXPECT_THAT(*listed, IsEmpty()) << other;
  }
}

// Joining by invite overwrites room-1 with a room that has no owner, so the demo user then owns
// nothing. The next created room is still room-2, because its number comes from the count of
// stored rooms, which stays at one.
TEST_F(MockTest, JoinRoomByInviteReplacesTheDemoRoom) {
  auto joined = Await(rooms().JoinRoomByInvite(ctx_, "abc123")).value();
  const Room want{.ID = "room-1",
                  .Name = "Mock Room",
                  .Token = "test-pipe-ticket",
                  .InviteURL = "https://torvik.lan/join/abc123",
                  .DeepLink = "torvik://join/abc123"};
  EXPECT_EQ(Fields(*joined), Fields(want));
  EXPECT_EQ(Fields(GetRoom("room-1")), Fields(want));
  EXPECT_THAT(*Await(rooms().ListRooms(ctx_, kDemo)), IsEmpty());
  EXPECT_EQ(Await(rooms().CreateRoom(ctx_, "Next", "", "")).value()->ID, "room-2");
}

// The code counter belongs to the service, not the room: two replacements give R0000001 and then
// R0000002, and the stored room is updated to match each returned one.
TEST_F(MockTest, EveryReplacedInviteCodeIsANewOne) {
  for (const char* code : {"R0000001", "R0000002"}) {
    auto room = Await(rooms().ReplaceInviteCode(ctx_, "room-1")).value();
    EXPECT_EQ(room->InviteURL, std::string("https://torvik.lan/join/") + code);
    EXPECT_EQ(room->DeepLink, std::string("torvik://join/") + code);
    EXPECT_EQ(Fields(*room), Fields(GetRoom("room-1")));
  }
}

// Updates persist in the service, and every returned Room is a separate copy.
TEST_F(MockTest, RoomChangesAreKeptAndResultsAreCopies) {
  ASSERT_TRUE(Await(rooms().SetActive(ctx_, "room-1", true)));
  EXPECT_TRUE(GetRoom("room-1").Active);

  // An empty name leaves the current name in place; the tariff argument is ignored.
  EXPECT_EQ(Await(rooms().UpdateRoom(ctx_, "room-1", "", "mock-tariff-0001")).value()->Name,
            "My LAN Party");
  auto renamed = Await(rooms().UpdateRoom(ctx_, "room-1", "Renamed", "")).value();
  EXPECT_EQ(renamed->Name, "Renamed");
  // Changing the returned copy must not reach the stored room, which the name check two statements
  // below confirms.
  renamed->Name = "changed by the caller";
  // ChangeRoomNode ignores the node and returns the stored room as it is.
  EXPECT_EQ(Fields(*Await(rooms().ChangeRoomNode(ctx_, "room-1", "elsewhere")).value()),
            Fields(GetRoom("room-1")));
  EXPECT_EQ(GetRoom("room-1").Name, "Renamed");

  // Operations without effect succeed and leave the room as it is.
  EXPECT_TRUE(Await(billing().PauseRoom(ctx_, "room-1")));
  EXPECT_TRUE(Await(rooms().DeleteRoom(ctx_, "room-1")));
  EXPECT_TRUE(Await(rooms().LeaveRoom(ctx_, "room-1")));
  EXPECT_TRUE(Await(rooms().Heartbeat(ctx_, "room-1")));
  EXPECT_TRUE(Await(rooms().KickMember(ctx_, "room-1", "bob")));
  EXPECT_TRUE(Await(rooms().InviteUser(ctx_, "room-1", "bob")));
  EXPECT_TRUE(Await(rooms().DeclineInvitation(ctx_, "inv-1")));
  const Room room = GetRoom("room-1");
  EXPECT_TRUE(room.Active);
  EXPECT_EQ(room.Name, "Renamed");
}

// Tariffs, nodes, members, the invite preview, invitations and transaction history are fixed
// values; ElementsAre also pins the order of tariffs and transactions.
TEST_F(MockTest, FixedData) {
  std::vector<std::tuple<std::string, std::string, int64_t, int64_t, double>> tariffs;
  const auto got_tariffs = Await(rooms().GetTariffs(ctx_)).value();
  for (const auto& t : got_tariffs) {
    tariffs.emplace_back(t->ID, t->Name, t->MaxPeers, t->BandwidthBps, t->PricePerMinute);
  }
  EXPECT_THAT(tariffs,
              ElementsAre(std::tuple("mock-tariff-0001", "Duo (2 игрока)", 2, 0, 0.2),
                          std::tuple("mock-tariff-0002", "Squad (5 игроков)", 5, 0, 0.5),
                          std::tuple("mock-tariff-0003", "Clan (10 игроков)", 10, 0, 0.9)));

  auto nodes = *Await(rooms().GetNodes(ctx_));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(std::tie(nodes[0]->ID, nodes[0]->Name, nodes[0]->Location, nodes[0]->PingURL),
            std::tuple("mock-node-0001", "Dev Node", "localhost", ""));

  // Any room ID returns the same single member.
  auto members = *Await(rooms().GetRoomMembers(ctx_, "any-room"));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(std::tie(members[0]->Username, members[0]->VirtualIP),
            std::tuple("alice", "10.66.0.1/24"));

  auto invite = *Await(rooms().GetRoomByInvite(ctx_, "tok"));
  EXPECT_EQ(std::tie(invite->ID, invite->Name, invite->Owner, invite->Members, invite->DeepLink),
            std::tuple("room-1", "Mock Room", "alice", int64_t{1}, "torvik://join/tok"));

  EXPECT_THAT(*Await(rooms().GetInvitations(ctx_)), IsEmpty());

  std::vector<std::tuple<std::string, std::string, double, std::string, std::string>> history;
  const auto got_history = Await(billing().GetTransactions(ctx_)).value();
  for (const auto& t : got_history) {
    history.emplace_back(t.ID, t.Type, t.Amount, t.Description, t.CreatedAt);
  }
  EXPECT_THAT(history,
              ElementsAre(std::tuple("mock-tx-0001", "credit", 250.0, "Пополнение баланса",
                                     "2026-05-21T10:00:00Z"),
                          std::tuple("mock-tx-0002", "debit", 0.5, "Тарификация: My LAN Party",
                                     "2026-05-21T11:00:00Z")));
}

// Only the demo user ID has a balance. Other IDs fail with the ID in the message, so an empty ID
// leaves two spaces in the text.
TEST_F(MockTest, OnlyTheDemoAccountHasABalance) {
  auto guest = Await(auth().LoginGuest(ctx_, "hw-A")).value();
  struct Case {
    std::string user_id, error;
  };
  const Case cases[] = {
      {kDemo, ""},
      {guest->ID, "user mock-guest-00000002 not found"},
      {"", "user  not found"},
  };
  for (const auto& c : cases) {
    auto balance = Await(billing().GetBalance(ctx_, c.user_id));
    EXPECT_EQ(balance.error().Text(), c.error) << c.user_id;
    if (balance) {
      EXPECT_EQ(*balance, 250.0);
    }
  }
}

// Four threads each create 25 guests with distinct HWIDs and 25 rooms, 100 of each; the jthreads
// join at the end of the inner block. Numbers must come out with no gaps or repeats: guests
// mock-guest-00000002 through mock-guest-00000101 and rooms room-2 through room-101, because in a
// fresh fixture the first new guest and the first new room both get 2.
TEST_F(MockTest, ConcurrentCallersGetDistinctNumbers) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::vector<std::string>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Each thread writes only its own slot in seen, so the vectors need no locking.
          seen[t].push_back(Await(auth().LoginGuest(ctx_, Format("hw-%d-%d", t, i))).value()->ID);
          seen[t].push_back(Await(rooms().CreateRoom(ctx_, "r", "", "")).value()->ID);
        }
      });
    }
  }
  std::set<std::string> ids;
  for (const auto& list : seen) ids.insert(list.begin(), list.end());
  // Checks each of the 200 expected IDs is present; since exactly 200 were collected, any
  // duplicate would leave one of them missing.
  for (int n = 2; n < 2 + kThreads * kEach; ++n) {
    EXPECT_TRUE(ids.contains(Format("mock-guest-%08d", n))) << n;
    EXPECT_TRUE(ids.contains(Format("room-%d", n))) << n;
  }
}

// MockSettingsFrom reads each setting through the supplied lookup, which here is a map that
// returns an empty string for unset names. An empty value is treated like an unset one, and each
// variable that is set overrides only its own field.
TEST(MockSettingsTest, EnvironmentOverridesTheDefaults) {
  const MockSettings defaults;
  struct Case {
    std::map<std::string, std::string> env;
    MockSettings want;
  };
  // MockSettings is built positionally here: password, demo room token, joined room token, created
  // room token, web base URL.
  const Case cases[] = {
      {{}, defaults},
      {{{"TORVIK_MOCK_PASSWORD", ""}, {"TORVIK_MOCK_JOIN_TOKEN", ""}}, defaults},
      {{{"TORVIK_MOCK_PASSWORD", "granite"},
        {"TORVIK_MOCK_ROOM_TOKEN", "t-room"},
        {"TORVIK_MOCK_JOIN_TOKEN", "t-join"},
        {"TORVIK_MOCK_CREATE_TOKEN", "t-create"}},
       {"granite", "t-room", "t-join", "t-create", defaults.web_base_url}},
      {{{"TORVIK_MOCK_JOIN_TOKEN", "t-join"}},
       {defaults.demo_password, defaults.demo_room_token, "t-join", defaults.created_room_token,
        defaults.web_base_url}},
  };
  for (const auto& c : cases) {
    MockSettings got = MockSettingsFrom([&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(std::tie(got.demo_password, got.demo_room_token, got.joined_room_token,
                       got.created_room_token, got.web_base_url),
              std::tie(c.want.demo_password, c.want.demo_room_token, c.want.joined_room_token,
                       c.want.created_room_token, c.want.web_base_url));
  }
}

std::vector<std::string> FriendIDs(const std::vector<Friend>& friends) {
  std::vector<std::string> ids;
  for (const Friend& f : friends) ids.push_back(f.ID);
  return ids;
}

// The friend service keeps state across calls for the demo token. It starts with one friend and
// one pending request. Accepting the request appends the sender's user ID to the friends list and
// removes the request, so a second accept fails.
TEST_F(MockTest, FriendsKeepTheirCircleAcrossCalls) {
  FriendService& social = *mock_.friends;
  const std::string token = MockToken(kDemo);

  auto friends = Await(social.GetFriends(ctx_, token)).value();
  ASSERT_EQ(friends.size(), 1u);
  EXPECT_EQ(std::tie(friends[0].ID, friends[0].Name, friends[0].IsGuest, friends[0].Online),
            std::make_tuple("mock-friend-1", "bob", false, true));
  auto requests = Await(social.GetFriendRequests(ctx_, token)).value();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::tie(requests[0].ID, requests[0].FromID, requests[0].FromName),
            std::make_tuple("mock-request-1", "mock-user-carol", "carol"));

  // A request to a non-empty name succeeds without changing the lists checked later, while an
  // empty name is rejected.
  EXPECT_TRUE(Await(social.SendFriendRequest(ctx_, token, "dave")));
  EXPECT_EQ(Await(social.SendFriendRequest(ctx_, token, "")).error().Text(), "user name is empty");

  // Accepting makes the sender a friend; the request is gone, so a second accept fails.
  EXPECT_TRUE(Await(social.AcceptFriendRequest(ctx_, token, "mock-request-1")));
  EXPECT_THAT(FriendIDs(Await(social.GetFriends(ctx_, token)).value()),
              ElementsAre("mock-friend-1", "mock-user-carol"));
  EXPECT_THAT(Await(social.GetFriendRequests(ctx_, token)).value(), IsEmpty());
  EXPECT_EQ(Await(social.AcceptFriendRequest(ctx_, token, "mock-request-1")).error().Text(),
            "friend request mock-request-1 not found");

  EXPECT_TRUE(Await(social.RemoveFriend(ctx_, token, "mock-friend-1")));
  // After removing the first friend and declining with carol's user ID, the test expects no
  // friends left, and removing an already removed friend fails with its ID in the message.
  EXPECT_TRUE(Await(social.DeclineFriendRequest(ctx_, token, "mock-user-carol")));
  EXPECT_THAT(Await(social.GetFriends(ctx_, token)).value(), IsEmpty());
  EXPECT_EQ(Await(social.RemoveFriend(ctx_, token, "mock-friend-1")).error().Text(),
            "friend mock-friend-1 not found");
}

TEST_F(MockTest, FeatureFlagsTurnOnTheFriendsScreen) {
  EXPECT_THAT(Await(mock_.friends->GetFeatureFlags(ctx_, MockToken(kDemo))),
              ElementsAre("friends"));
}

// Passes every setting explicitly. The trailing slash on the web base URL is dropped by
// RoomService, as the invite URL check below shows.
class MockWithSettingsTest : public MockTest {
 protected:
  MockWithSettingsTest()
      : MockTest({.demo_password = "granite",
                  .demo_room_token = "t-room",
                  .joined_room_token = "t-join",
                  .created_room_token = "t-create",
                  .web_base_url = "https://web.torvik.test/"}) {}
};

// The demo password, the three room tokens and the base URL all reach the services they configure,
// and the default password stops working.
TEST_F(MockWithSettingsTest, SettingsReachTheServices) {
  EXPECT_EQ(Await(auth().Login(ctx_, "alice", "pebble", "A")).error().Text(),
            "invalid credentials");
  EXPECT_TRUE(Await(auth().Login(ctx_, "alice", "granite", "A")));

  EXPECT_EQ(GetRoom("room-1").Token, "t-room");
  EXPECT_EQ(Await(rooms().CreateRoom(ctx_, "n", "", "")).value()->Token, "t-create");
  auto joined = Await(rooms().JoinRoomByInvite(ctx_, "xyz")).value();
  EXPECT_EQ(joined->Token, "t-join");
  EXPECT_EQ(joined->InviteURL, "https://web.torvik.test/join/xyz");
}

}  // namespace
}  // namespace torvik::api::mock
