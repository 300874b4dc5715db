/*
 * Runs the SQL-backed Store against each engine the suite is instantiated with, SQLite and
 * PostgreSQL, each test on a fresh database from TestDatabase and a store from OpenStore. The
 * StoreTest fixture's helpers create accounts, rooms and memberships and report any store error,
 * so most cases are tables of steps applied in order to one store and checked one by one. Later
 * tests open a second store on the same database to act as another service process, run threads
 * against both, end PostgreSQL connections from outside, and read or change tables directly over a
 * raw connection from SqlEngineFor.
 */
#include "service/storage/sql_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "service/storage/migrations.h"
#include "service/storage/store.h"
#include "service/storage/testing/test_database.h"

namespace torvik::service {
namespace {

// A fixed clock in seconds passed as `now` to every call, so results never depend on the wall
// clock; windows and expiries are driven by offsets from it such as kNow + 60.
constexpr int64_t kNow = 1'700'000'000;
// The default subnet count for CreateRoom, large enough that ordinary tests never run out; tests
// that want the limit pass a small count such as 3.
constexpr int64_t kSubnets = 64;
// An ownership cap high enough that only tests passing their own smaller limit reach it.
constexpr int64_t kMaxOwned = 100;

// Parameterized on Engine, so each TEST_P below runs once for every value given to
// INSTANTIATE_TEST_SUITE_P at the end of the file.
class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // The database must exist before Open, since OpenStore takes its spec; a fatal failure in
    // Create stops SetUp here.
    ASSERT_NO_FATAL_FAILURE(database_.Create(GetParam()));
    ASSERT_NO_FATAL_FAILURE(store_ = Open());
  }

  // Reports an OpenStore failure without aborting and returns null, so callers check the result;
  // also used by tests that need a second store on the same database.
  std::unique_ptr<Store> Open() {
    auto store = OpenStore(database_.spec());
    EXPECT_TRUE(store) << store.error().Text();
    return store ? std::move(*store) : nullptr;
  }

  // An empty e-mail makes a guest with no password hash; with an e-mail a fixed hash text is
  // stored and the account is registered. A CreateAccount error is reported but the built account
  // is still returned, so later steps fail with their own messages.
  Account NewAccount(const std::string& name, const std::string& email = "", int64_t balance = 0) {
    Account account;
    account.id = NewId();
    account.name = name;
    account.email = email;
    account.password_hash = email.empty() ? "" : "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA";
    account.is_guest = email.empty();
    account.balance_minor = balance;
    account.created_at = kNow;
    Error error = store_->CreateAccount(account);
    EXPECT_FALSE(error) << error.Text();
    return account;
  }

  // Returns the room as CreateRoom stored it, which carries the subnet_index the store chose; on
  // failure the room as built, with its default subnet index.
  Room NewRoom(const Account& owner, const std::string& name, bool active = false,
               int64_t subnets = kSubnets) {
    Room room;
    room.id = NewId();
    room.name = name;
    room.owner_id = owner.id;
    room.tariff_id = "basic";
    room.node_id = "node-1";
    room.invite_token = NewId();
    room.is_active = active;
    room.created_at = kNow;
    // An inactive room has active_since 0, the same value SetRoomActive(false) leaves behind.
    room.active_since = active ? kNow : 0;
    auto created = store_->CreateRoom(room, subnets, kMaxOwned);
    EXPECT_TRUE(created) << created.error().Text();
    return created ? *created : room;
  }

  // Returns the host index the member got; the owner holds 1 and members start at 2, so -1 only
  // ever means AddMember failed.
  int64_t Join(const Room& room, const Account& account, int64_t max_members = 10) {
    auto host = store_->AddMember(room.id, account.id, max_members, kNow);
    EXPECT_TRUE(host) << host.error().Text();
    return host ? *host : -1;
  }

  // Name and host_index pairs in the order Members returns them, so a comparison with Hosts checks
  // the order as well as the addresses.
  std::vector<std::pair<std::string, int64_t>> MemberHosts(const Room& room) {
    auto members = store_->Members(room.id);
    EXPECT_TRUE(members) << members.error().Text();
    std::vector<std::pair<std::string, int64_t>> hosts;
    if (members) {
      for (const Member& m : *members) hosts.emplace_back(m.name, m.host_index);
    }
    return hosts;
  }

  TestDatabase database_;
  std::unique_ptr<Store> store_;
};

using Hosts = std::vector<std::pair<std::string, int64_t>>;

TEST_P(StoreTest, RemoteOnlyForPostgres) {
  // The store is remote only when the spec names a PostgreSQL database, as SqlEngine::remote
  // decides.
  EXPECT_EQ(store_->remote(), GetParam() == Engine::kPostgres);
}

TEST_P(StoreTest, AccountsAreFoundByIdNameAndLoginIgnoringCase) {
  Account alice = NewAccount("Alice", "Alice@Example.com", 1234);
  alice.hwid = "";
  // All three logins reach the same account: the first two as names, the third as an e-mail, each
  // compared without ASCII case.
  for (const char* login : {"alice", "ALICE", "alice@example.COM"}) {
    SCOPED_TRACE(login);
    auto found = store_->AccountByLogin(login);
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->id, alice.id);
  }
  auto by_id = store_->AccountById(alice.id);
  ASSERT_TRUE(by_id && by_id->has_value());
  const Account& a = **by_id;
  EXPECT_EQ(a.name, "Alice");
  EXPECT_EQ(a.email, "Alice@Example.com");
  EXPECT_EQ(a.password_hash, alice.password_hash);
  EXPECT_FALSE(a.is_guest);
  EXPECT_EQ(a.balance_minor, 1234);
  EXPECT_EQ(a.created_at, kNow);

  auto by_name = store_->AccountByName("aLiCe");
  ASSERT_TRUE(by_name && by_name->has_value());
  EXPECT_EQ((*by_name)->id, alice.id);

  // A login with "@" is an e-mail, any other a name; an account named so is not found by it.
  NewAccount("Carol@Home");
  // Each look-up succeeds with an empty optional rather than an error: an unknown name, an e-mail
  // text sent to the name look-up, an unknown id, and a name containing "@" looked up as a login
  // and so searched among e-mails.
  for (auto missing : {store_->AccountByLogin("bob"), store_->AccountByName("alice@example.com"),
                       store_->AccountById("nobody"), store_->AccountByLogin("carol@home")}) {
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
  }
}

TEST_P(StoreTest, NamesAndEmailsAreUniqueIgnoringAsciiCase) {
  NewAccount("Alice", "alice@example.com");
  struct Case {
    const char* name;
    const char* email;
    const Error* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {"ALICE", "", &NameTaken()},
      {"alice", "other@example.com", &NameTaken()},
      {"Bob", "ALICE@example.COM", &EmailTaken()},
      // Names and e-mails are one space of logins.
      {"Alice@Example.com", "", &NameTaken()},
      {"Carol", "ALICE", &EmailTaken()},
      {"Dave", "dave@example.com", nullptr},
      {"DAVE@example.com", "", &NameTaken()},
      {"Eve", "dave", &EmailTaken()},
      {"Guest1", "", nullptr},
      {"Guest2", "", nullptr},  // many accounts without e-mail
      {"Ärger", "", nullptr},
      {"äRGER", "", nullptr},  // only ASCII letters are folded
  };
  // "Ärger" and "äRGER" both pass because only ASCII letters are folded; the two guests pass
  // because an empty e-mail takes part in no uniqueness check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account account;
    account.id = NewId();
    account.name = c.name;
    account.email = c.email;
    Error error = store_->CreateAccount(account);
    if (c.want == nullptr) {
      EXPECT_FALSE(error) << error.Text();
    } else {
      // Both the error's kind and its exact text are compared, so an error carrying extra context
      // would fail the case.
      EXPECT_TRUE(error.Is(*c.want)) << error.Text();
      EXPECT_EQ(error.Text(), c.want->Text());
    }
  }
}

TEST_P(StoreTest, GuestsAreFoundByMachineAndBindingHappensOnce) {
  Account guest;
  guest.id = NewId();
  guest.name = "Guest-1";
  guest.is_guest = true;
  guest.hwid = "machine-a";
  // The guest gets its hwid at creation, so it can be found by machine without any BindHwid call.
  ASSERT_FALSE(store_->CreateAccount(guest));
  Account user = NewAccount("User", "user@example.com");

  auto found = store_->GuestByHwid("machine-a");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, guest.id);
  // A registered account bound to a machine is not that machine's guest.
  ASSERT_EQ(*store_->BindHwid(user.id, "machine-b"), "machine-b");
  // user is registered, so binding it to machine-b gives that machine no guest; an empty hwid
  // finds nothing either.
  EXPECT_FALSE(store_->GuestByHwid("machine-b")->has_value());
  EXPECT_FALSE(store_->GuestByHwid("")->has_value());

  // BindHwid returns the hwid the account ends up with: the first binding sticks, so asking for
  // machine-c gives machine-b back, the guest keeps machine-a, and an unknown account is an error
  // rather than an empty text.
  auto again = store_->BindHwid(user.id, "machine-c");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "machine-b");
  EXPECT_EQ(*store_->BindHwid(guest.id, "machine-z"), "machine-a");
  EXPECT_FALSE(store_->BindHwid("no-such-account", "machine-d"));
}

TEST_P(StoreTest, SessionsLeadToTheirAccountUntilRemoved) {
  Account alice = NewAccount("Alice", "alice@example.com");
  const SessionPolicy policy;
  // Sessions are keyed by the token's hash; the look-up at the same second finds the account at
  // once.
  ASSERT_FALSE(store_->AddSession("hash-1", alice.id, kNow, policy));
  auto found = store_->AccountBySession("hash-1", kNow, policy);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, alice.id);
  ASSERT_FALSE(store_->RemoveSession("hash-1"));
  EXPECT_FALSE(store_->AccountBySession("hash-1", kNow, policy)->has_value());
  // Removing a session that is already gone returns no error.
  EXPECT_FALSE(store_->RemoveSession("hash-1"));  // removing twice is no failure
}

// A session ends `idle_seconds` after its last recorded use or `absolute_seconds` after it
// was made; a use is recorded only when the recorded one is a minute old or more.
TEST_P(StoreTest, SessionsEndWhenUnusedOrOld) {
  Account alice = NewAccount("Alice", "alice@example.com");
  const SessionPolicy policy{.idle_seconds = 100, .absolute_seconds = 300, .max_per_account = 5};
  struct Step {
    const char* what;
    bool add;  // else a look-up
    const char* hash;
    int64_t at;
    bool found;
  };
  // Traced with idle 100 and absolute 300: the use at +59 is under the 60 s granularity, so "a"
  // keeps kNow as its last use and is idle at +100. "b" is used at +1099, +1198 and +1297, each 99
  // s apart and each recorded, so it never idles, but at +1300 it is 300 s old. The look-up at the
  // earlier +1200 still misses, so the refused session was deleted.
  const Step steps[] = {
      {"made", true, "a", kNow, true},
      {"used within the minute: not recorded", false, "a", kNow + 59, true},
      {"idle since the recorded use", false, "a", kNow + 100, false},
      {"made", true, "b", kNow + 1000, true},
      {"used", false, "b", kNow + 1099, true},
      {"used again", false, "b", kNow + 1198, true},
      {"used again", false, "b", kNow + 1297, true},
      {"too old however used", false, "b", kNow + 1300, false},
      {"removed, not only refused", false, "b", kNow + 1200, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.what << " at +" << step.at - kNow);
    if (step.add) {
      // Adding returns only an error; continue skips the look-up check for these steps.
      ASSERT_FALSE(store_->AddSession(step.hash, alice.id, step.at, policy));
      continue;
    }
    auto found = store_->AccountBySession(step.hash, step.at, policy);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->has_value(), step.found);
  }
}

TEST_P(StoreTest, AnAccountKeepsItsMostRecentlyUsedSessions) {
  Account alice = NewAccount("Alice", "alice@example.com");
  Account bob = NewAccount("Bob", "bob@example.com");
  // Only the per-account cap is set; alice may keep two sessions and bob's count is separate.
  const SessionPolicy policy{.max_per_account = 2};
  ASSERT_FALSE(store_->AddSession("a1", alice.id, kNow, policy));
  ASSERT_FALSE(store_->AddSession("a2", alice.id, kNow + 1, policy));
  ASSERT_FALSE(store_->AddSession("b1", bob.id, kNow + 2, policy));
  // At +100 the use of a1 is 100 s after its last one, at least the 60 s granularity, so it is
  // recorded and a1 becomes alice's most recently used session.
  ASSERT_TRUE(store_->AccountBySession("a1", kNow + 100, policy)->has_value());
  // A third session for alice exceeds the cap of 2, so her least recently used one, a2 last used
  // at kNow + 1, is dropped while a1 and bob's b1 stay.
  ASSERT_FALSE(store_->AddSession("a3", alice.id, kNow + 200, policy));
  for (const auto& [hash, live] : {std::pair{"a1", true}, std::pair{"a2", false},
                                   std::pair{"a3", true}, std::pair{"b1", true}}) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(store_->AccountBySession(hash, kNow + 200, policy)->has_value(), live);
  }
}

TEST_P(StoreTest, ExpiredSessionsAreRemovedTogether) {
  Account alice = NewAccount("Alice", "alice@example.com");
  const SessionPolicy policy{.idle_seconds = 100, .absolute_seconds = 1000, .max_per_account = 5};
  ASSERT_FALSE(store_->AddSession("old", alice.id, kNow, policy));
  ASSERT_FALSE(store_->AddSession("newer", alice.id, kNow + 50, policy));
  // With idle 100: at +99 neither session has idled; at +100 "old" has (made at kNow), at +150
  // "newer" has (made at +50), so each sweep removes exactly one and reports that count.
  EXPECT_EQ(*store_->RemoveExpiredSessions(kNow + 99, policy), 0);
  EXPECT_EQ(*store_->RemoveExpiredSessions(kNow + 100, policy), 1);
  EXPECT_EQ(*store_->RemoveExpiredSessions(kNow + 150, policy), 1);
  ASSERT_FALSE(store_->AddSession("fresh", alice.id, kNow + 150, policy));
  // No longer in the table: a policy that would still accept them finds nothing.
  const SessionPolicy lenient{.idle_seconds = 10000, .absolute_seconds = 10000};
  // The lenient policy would accept "old" by its times, so missing it shows the sweep deleted the
  // row rather than a check refusing it.
  EXPECT_FALSE(store_->AccountBySession("old", kNow + 150, lenient)->has_value());
  EXPECT_TRUE(store_->AccountBySession("fresh", kNow + 150, lenient)->has_value());
}

// At most 2 events per kind and address in any 60 s; refused ones do not count.
TEST_P(StoreTest, AddressAllowancesCountEventsInTheirWindow) {
  struct Step {
    const char* kind;
    const char* address;
    int64_t at;
    bool allowed;
  };
  // Traced with window 60 and limit 2: at +59 the events at 0 and +10 still count; at +60 the one
  // at 0 has left, leaving +10 and +60; +61 is refused; at +70 the one at +10 leaves, leaving +60
  // and +70. Had the refused attempts counted, +60 would have been refused too.
  const Step steps[] = {
      {"sign-up", "198.51.100.1", kNow, true},
      {"sign-up", "198.51.100.1", kNow + 10, true},
      {"sign-up", "198.51.100.1", kNow + 20, false},
      {"sign-up", "198.51.100.2", kNow + 20, true},  // another address
      {"sign-in", "198.51.100.1", kNow + 20, true},  // another kind
      {"sign-up", "198.51.100.1", kNow + 59, false},
      {"sign-up", "198.51.100.1", kNow + 60, true},  // the first one left the window
      {"sign-up", "198.51.100.1", kNow + 61, false},
      {"sign-up", "198.51.100.1", kNow + 70, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.kind << " " << step.address << " +" << step.at - kNow);
    // Window of 60 seconds and a limit of 2 for every step; only kind, address and time vary.
    auto allowed = store_->TakeAddressAllowance(step.kind, step.address, step.at, 60, 2);
    ASSERT_TRUE(allowed) << allowed.error().Text();
    EXPECT_EQ(*allowed, step.allowed);
  }
}

TEST_P(StoreTest, RoomsTakeTheSmallestFreeSubnet) {
  Account owner = NewAccount("Owner", "owner@example.com");
  // With 3 subnets the rooms get 0, 1 and 2 in creation order.
  Room r0 = NewRoom(owner, "zero", false, 3);
  Room r1 = NewRoom(owner, "one", false, 3);
  Room r2 = NewRoom(owner, "two", false, 3);
  EXPECT_EQ(r0.subnet_index, 0);
  EXPECT_EQ(r1.subnet_index, 1);
  EXPECT_EQ(r2.subnet_index, 2);

  Room extra = r0;
  extra.id = NewId();
  extra.invite_token = NewId();
  // A fourth room finds no free subnet and is refused with NoFreeSubnet, and nothing of it is
  // stored.
  auto refused = store_->CreateRoom(extra, 3, kMaxOwned);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(NoFreeSubnet()));
  EXPECT_FALSE(store_->RoomById(extra.id)->has_value());

  // Freeing subnet 1 while 0 and 2 are taken makes 1 the smallest free one; freeing 0 next gives 0
  // to the following room.
  ASSERT_FALSE(store_->DeleteRoom(r1.id));
  EXPECT_EQ(NewRoom(owner, "again", false, 3).subnet_index, 1);
  ASSERT_FALSE(store_->DeleteRoom(r0.id));
  EXPECT_EQ(NewRoom(owner, "first again", false, 3).subnet_index, 0);
}

// The owner's count comes before the subnets: an owner at the limit hears so even when no
// subnet is free.
TEST_P(StoreTest, AnOwnerOpensAtMostMaxOwnedRooms) {
  Account owner = NewAccount("Owner", "owner@example.com");
  Account other = NewAccount("Other", "other@example.com");
  auto make = [&](const Account& who) {
    Room room;
    room.id = NewId();
    room.owner_id = who.id;
    room.invite_token = NewId();
    // Every room here gets 3 subnets and an owner limit of 2, so owner fills subnets 0 and 1 and
    // other takes 2.
    return store_->CreateRoom(room, 3, 2);
  };
  ASSERT_TRUE(make(owner));
  auto second = make(owner);
  ASSERT_TRUE(second);
  auto refused = make(owner);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(RoomLimit())) << refused.error().Text();
  EXPECT_EQ(refused.error().Text(), "room limit");
  ASSERT_TRUE(make(other));  // the last free subnet
  // owner is at its limit and no subnet is free; RoomLimit is reported because the count is
  // checked first.
  auto both = make(owner);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().Is(RoomLimit())) << both.error().Text();
  // other owns only one room, below the limit of 2, so its refusal comes from the subnets.
  auto no_subnet = make(other);
  ASSERT_FALSE(no_subnet);
  EXPECT_TRUE(no_subnet.error().Is(NoFreeSubnet())) << no_subnet.error().Text();

  // Deleting the second room lowers owner's count to 1 and frees a subnet, so the next make
  // succeeds.
  ASSERT_FALSE(store_->DeleteRoom(second->id));
  EXPECT_TRUE(make(owner));
}

TEST(InviteCodeKeyTest, FoldsCaseLookalikesAndHyphens) {
  struct Case {
    const char* code;
    const char* key;
  };
  const Case cases[] = {
      {"abcd-efgh", "ABCDEFGH"}, {"iIlLoO", "111100"}, {"K7Q2-M9XZ", "K7Q2M9XZ"},
      {"a_b.c", "A_B.C"},        {"ü-1", "ü1"},        {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(InviteCodeKey(c.code), c.key);
  }
}

TEST_P(StoreTest, InviteCodesAreFoundAsTypedAndOldOnesExactly) {
  Account owner = NewAccount("Owner", "owner@example.com");
  Room room = NewRoom(owner, "new");
  // The room's new invite is kept with its key, which InviteCodeKey turns into "K110W3RD".
  ASSERT_FALSE(store_->ReplaceInvite(room.id, "K1LO-W3RD"));
  Room old = NewRoom(owner, "old");
  ASSERT_FALSE(store_->ReplaceInvite(old.id, "aB3_xY-zo"));
  // A room from before invite keys has none.
  auto connection = SqlEngineFor(database_.spec())->connect();
  ASSERT_TRUE(connection);
  ASSERT_FALSE(Exec(**connection, "UPDATE rooms SET invite_key = NULL WHERE id = ?", {old.id}));

  struct Case {
    const char* code;
    const std::string* room_id;  // nullptr: nothing found
  };
  // "KILOW3RD" and "k110w3rd" share the key of "K1LO-W3RD" and are found; "K1LO-W3R" is a
  // different key. The old room with no key is found only by its exact text, and the room's
  // replaced invite_token no longer finds it.
  const Case cases[] = {
      {"K1LO-W3RD", &room.id}, {"k1lo-w3rd", &room.id}, {"KILOW3RD", &room.id},
      {"k110w3rd", &room.id},  {"K1LO-W3R", nullptr},   {"aB3_xY-zo", &old.id},
      {"AB3_XY-ZO", nullptr},  {"aB3_xYzo", nullptr},   {room.invite_token.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto found = store_->RoomByInvite(c.code);
    ASSERT_TRUE(found) << found.error().Text();
    ASSERT_EQ(found->has_value(), c.room_id != nullptr);
    if (c.room_id != nullptr) {
      EXPECT_EQ((*found)->id, *c.room_id);
    }
  }
}

TEST_P(StoreTest, RoomsAreFoundAndChangedAsTheirMembersSeeThem) {
  Account owner = NewAccount("Owner", "owner@example.com");
  Account guest = NewAccount("Guest");
  Room older = NewRoom(owner, "older");
  Room newer = NewRoom(owner, "newer");
  Room other = NewRoom(guest, "guest's");
  // The owner holds host 1, so the guest's first join takes 2.
  EXPECT_EQ(Join(newer, guest), 2);

  auto by_invite = store_->RoomByInvite(older.invite_token);
  ASSERT_TRUE(by_invite && by_invite->has_value());
  EXPECT_EQ((*by_invite)->id, older.id);
  EXPECT_EQ((*by_invite)->tariff_id, "basic");
  EXPECT_FALSE(store_->RoomByInvite("nope")->has_value());

  auto rooms = store_->RoomsOf(guest.id);
  ASSERT_TRUE(rooms);
  ASSERT_EQ(rooms->size(), 2u);
  // RoomsOf lists the guest's rooms in creation order; in its own room the guest is the owner and
  // holds host 1.
  EXPECT_EQ((*rooms)[0].room.id, newer.id);  // created before the guest's own
  EXPECT_EQ((*rooms)[0].host_index, 2);
  EXPECT_EQ((*rooms)[1].room.id, other.id);
  EXPECT_EQ((*rooms)[1].host_index, 1);

  EXPECT_FALSE(store_->RoomOf(older.id, guest.id)->has_value());
  auto seen = store_->RoomOf(newer.id, guest.id);
  ASSERT_TRUE(seen && seen->has_value());
  EXPECT_EQ((*seen)->host_index, 2);

  // nullopt leaves the tariff unchanged, while name and node are replaced.
  ASSERT_FALSE(store_->UpdateRoom(newer.id, "renamed", std::nullopt, "node-2"));
  Room changed = **store_->RoomById(newer.id);
  EXPECT_EQ(changed.name, "renamed");
  EXPECT_EQ(changed.tariff_id, "basic");
  EXPECT_EQ(changed.node_id, "node-2");

  // Activation sets active_since to the time passed, and Heartbeat sets last_heartbeat separately.
  ASSERT_FALSE(store_->SetRoomActive(newer.id, true, kNow + 10));
  ASSERT_FALSE(store_->Heartbeat(newer.id, kNow + 20));
  changed = **store_->RoomById(newer.id);
  EXPECT_TRUE(changed.is_active);
  EXPECT_EQ(changed.active_since, kNow + 10);
  EXPECT_EQ(changed.last_heartbeat, kNow + 20);
  auto active = store_->ActiveRooms();
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].id, newer.id);

  // Deactivation resets active_since to 0, so ActiveRooms then lists nothing.
  ASSERT_FALSE(store_->SetRoomActive(newer.id, false, kNow + 30));
  changed = **store_->RoomById(newer.id);
  EXPECT_FALSE(changed.is_active);
  EXPECT_EQ(changed.active_since, 0);
  EXPECT_TRUE(store_->ActiveRooms()->empty());
}

TEST_P(StoreTest, MembersKeepTheirAddressAcrossLeavingAndJoining) {
  Account owner = NewAccount("Owner", "owner@example.com");
  Account b = NewAccount("B"), c = NewAccount("C"), d = NewAccount("D");
  Room room = NewRoom(owner, "lan");
  // Hosts are handed out from 2 upward; C joining again keeps 3 and adds nothing.
  EXPECT_EQ(Join(room, b), 2);
  EXPECT_EQ(Join(room, c), 3);
  EXPECT_EQ(Join(room, c), 3);  // already a member: nothing changes
  auto removed = store_->RemoveMember(room.id, b.id);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Removing B a second time reports false: there was no membership left to remove.
  EXPECT_FALSE(*store_->RemoveMember(room.id, b.id));
  // D gets 4, not the vacated 2, because the room still remembers 2 as B's; B rejoining gets it
  // back.
  EXPECT_EQ(Join(room, d), 4);  // 2 stays B's
  EXPECT_EQ(Join(room, b), 2);
  // The expected order puts B last, after its rejoin, rather than in host order.
  EXPECT_EQ(MemberHosts(room), (Hosts{{"Owner", 1}, {"C", 3}, {"D", 4}, {"B", 2}}));
  auto members = store_->Members(room.id);
  ASSERT_TRUE(members);
  EXPECT_TRUE((*members)[0].is_owner);
  EXPECT_FALSE((*members)[1].is_owner);
}

TEST_P(StoreTest, FullRoomsRefuseNewMembers) {
  Account owner = NewAccount("Owner", "owner@example.com");
  Account b = NewAccount("B"), c = NewAccount("C");
  Room room = NewRoom(owner, "pair");
  // A limit of 2 counts the owner, so B fills the room and C is refused with RoomFull.
  EXPECT_EQ(Join(room, b, 2), 2);
  auto refused = store_->AddMember(room.id, c.id, 2, kNow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(RoomFull()));
  // An existing member's AddMember returns its host even at the limit; an unknown room is an
  // error.
  EXPECT_EQ(*store_->AddMember(room.id, b.id, 2, kNow), 2);  // a member gets in regardless
  EXPECT_FALSE(store_->AddMember("no-such-room", c.id, 2, kNow));
}

TEST_P(StoreTest, AKickedMemberStaysOutUntilTheOwnerInvitesItAgain) {
  Account owner = NewAccount("Owner", "owner@example.com");
  Account friend_ = NewAccount("Friend"), pest = NewAccount("Pest");
  Room room = NewRoom(owner, "lan");
  EXPECT_EQ(Join(room, friend_), 2);
  EXPECT_EQ(Join(room, pest), 3);
  // A pending invitation naming pest, made by friend_, which the kick must take away.
  ASSERT_FALSE(store_->CreateInvitation({"stale", room.id, "", friend_.id, "", pest.id, kNow}));

  // KickMember returns true when it removed a membership; it also bans the account in this room,
  // removes its pending invitation there, and leaves friend_ untouched.
  auto kicked = store_->KickMember(room.id, pest.id, kNow);
  ASSERT_TRUE(kicked) << kicked.error().Text();
  EXPECT_TRUE(*kicked);
  EXPECT_TRUE(*store_->IsBanned(room.id, pest.id));
  EXPECT_FALSE(*store_->IsBanned(room.id, friend_.id));
  EXPECT_FALSE(store_->RoomOf(room.id, pest.id)->has_value());
  EXPECT_FALSE(store_->InvitationById("stale")->has_value());
  // Kicking again finds no member and returns false, but the ban stays.
  EXPECT_FALSE(*store_->KickMember(room.id, pest.id, kNow));  // no member, banned still

  auto refused = store_->AddMember(room.id, pest.id, 10, kNow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(Banned())) << refused.error().Text();
  EXPECT_EQ(refused.error().Text(), "banned");
  // An invitation from a member to a banned account is refused with Banned and nothing is stored.
  Error by_member = store_->CreateInvitation({"i-1", room.id, "", friend_.id, "", pest.id, kNow});
  EXPECT_TRUE(by_member.Is(Banned())) << by_member.Text();
  EXPECT_FALSE(store_->InvitationById("i-1")->has_value());

  // An invitation from the owner lifts the ban, and the rejoining account gets its old host 3
  // back.
  ASSERT_FALSE(store_->CreateInvitation({"i-2", room.id, "", owner.id, "", pest.id, kNow}));
  EXPECT_FALSE(*store_->IsBanned(room.id, pest.id));
  EXPECT_EQ(Join(room, pest), 3);  // its address kept

  // A ban holds in its own room only, and an account that never joined can be banned too.
  Room other = NewRoom(owner, "other");
  Account stranger = NewAccount("Stranger");
  // A kick of an account that never joined returns false yet bans it in that room only, so
  // stranger still joins the first room and gets 4.
  EXPECT_FALSE(*store_->KickMember(other.id, stranger.id, kNow));
  EXPECT_TRUE(*store_->IsBanned(other.id, stranger.id));
  EXPECT_FALSE(*store_->IsBanned(room.id, stranger.id));
  EXPECT_EQ(Join(room, stranger), 4);
}

// When every address of the /24 is remembered, a newcomer takes the smallest one whose
// account left, and that account loses its claim.
TEST_P(StoreTest, NewcomersReuseAddressesOfFormerMembersOnlyWhenNoneIsLeft) {
  Account owner = NewAccount("Owner", "owner@example.com");
  Room room = NewRoom(owner, "crowd");
  std::vector<Account> members;
  // Joins fill hosts 2 through 254 one by one; a member limit of 1000 keeps the count from ever
  // mattering, so only the free addresses run out.
  for (int i = 2; i <= 254; ++i) {
    members.push_back(NewAccount("M" + std::to_string(i)));
    ASSERT_EQ(Join(room, members.back(), 1000), i);
  }
  Account late = NewAccount("Late"), later = NewAccount("Later");
  // Every address is held, so late is refused with RoomFull although the member limit is far away.
  auto full = store_->AddMember(room.id, late.id, 1000, kNow);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(RoomFull()));

  // members[i] holds host i + 2, so these two leave hosts 12 and 5 remembered but unused.
  ASSERT_TRUE(*store_->RemoveMember(room.id, members[10].id));  // had 12
  ASSERT_TRUE(*store_->RemoveMember(room.id, members[3].id));   // had 5
  // late takes 5, the smallest host whose account left, and members[3] loses its claim to it.
  EXPECT_EQ(Join(room, late, 1000), 5);
  ASSERT_TRUE(*store_->RemoveMember(room.id, late.id));
  // members[3] now has no claim, so it joins as a newcomer and takes the smallest vacated host,
  // again 5 since late has left; later then gets 12.
  EXPECT_EQ(Join(room, members[3], 1000), 5) << "the claim went to the newcomer";
  EXPECT_EQ(Join(room, later, 1000), 12);
}

TEST_P(StoreTest, DeletingARoomTakesItsMembersAddressesInvitationsAndChargesAlong) {
  Account owner = NewAccount("Owner", "owner@example.com", 1000);
  Account guest = NewAccount("Guest");
  Room room = NewRoom(owner, "doomed", true);
  Join(room, guest);
  ASSERT_FALSE(store_->CreateInvitation({"inv-1", room.id, "", owner.id, "", guest.id, kNow}));
  // The room is active and the owner has 1000, so this charge succeeds and leaves 900.
  ASSERT_TRUE(store_->ChargeRoom(room.id, kNow, 100, "hour", kNow)->charged);

  ASSERT_FALSE(store_->DeleteRoom(room.id));
  EXPECT_FALSE(store_->RoomById(room.id)->has_value());
  EXPECT_TRUE(store_->RoomsOf(guest.id)->empty());
  EXPECT_TRUE(store_->RoomsOf(owner.id)->empty());
  EXPECT_TRUE(store_->Members(room.id)->empty());
  EXPECT_FALSE(store_->InvitationById("inv-1")->has_value());
  EXPECT_TRUE(store_->InvitationsFor(guest.id)->empty());
  // Charging a deleted room reports no charge rather than an error.
  EXPECT_FALSE(store_->ChargeRoom(room.id, kNow + 3600, 100, "hour", kNow)->charged);
  // The accounts and their money stay.
  EXPECT_EQ((*store_->AccountById(owner.id))->balance_minor, 900);
  EXPECT_EQ(store_->TransactionsOf(owner.id, 10)->size(), 1u);
}

TEST_P(StoreTest, InvitationsAreUniquePerRoomAndInviteeAndListedOldestFirst) {
  Account owner = NewAccount("Owner", "owner@example.com");
  Account guest = NewAccount("Guest");
  Room first = NewRoom(owner, "first");
  Room second = NewRoom(owner, "second");
  // Both invitations share kNow, so the expected order follows the order in which they were
  // created.
  ASSERT_FALSE(store_->CreateInvitation({"inv-b", second.id, "", owner.id, "", guest.id, kNow}));
  ASSERT_FALSE(store_->CreateInvitation({"inv-a", first.id, "", owner.id, "", guest.id, kNow}));
  // A second invitation for the same room and invitee is refused with AlreadyExists.
  Error again = store_->CreateInvitation({"inv-c", first.id, "", owner.id, "", guest.id, kNow});
  EXPECT_TRUE(again.Is(AlreadyExists())) << again.Text();

  auto invitations = store_->InvitationsFor(guest.id);
  ASSERT_TRUE(invitations);
  ASSERT_EQ(invitations->size(), 2u);
  EXPECT_EQ((*invitations)[0].id, "inv-b");
  EXPECT_EQ((*invitations)[0].room_name, "second");
  EXPECT_EQ((*invitations)[0].inviter_name, "Owner");
  EXPECT_EQ((*invitations)[1].id, "inv-a");

  auto one = store_->InvitationById("inv-a");
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->room_id, first.id);
  EXPECT_EQ((*one)->invitee_id, guest.id);
  EXPECT_EQ((*one)->created_at, kNow);
  ASSERT_FALSE(store_->DeleteInvitation("inv-a"));
  EXPECT_FALSE(store_->InvitationById("inv-a")->has_value());
  // Once the first is deleted, the same room and invitee may be invited again.
  EXPECT_FALSE(store_->CreateInvitation({"inv-d", first.id, "", owner.id, "", guest.id, kNow}));
}

TEST_P(StoreTest, FriendshipsWorkInBothDirections) {
  Account a = NewAccount("Ann", "ann@example.com");
  Account b = NewAccount("Ben", "ben@example.com");
  Account c = NewAccount("Cid", "cid@example.com");
  ASSERT_FALSE(store_->CreateFriendRequest({"f-1", a.id, "", b.id, "", false, kNow}));
  // A request between the same two accounts is refused in either direction: a pair has at most one
  // friendship.
  for (const auto& [from, to] : {std::pair{b.id, a.id}, std::pair{a.id, b.id}}) {
    Error error = store_->CreateFriendRequest({NewId(), from, "", to, "", false, kNow});
    EXPECT_TRUE(error.Is(AlreadyExists())) << error.Text();
  }
  ASSERT_FALSE(store_->CreateFriendRequest({"f-2", c.id, "", a.id, "", false, kNow}));

  auto of_a = store_->FriendshipsOf(a.id);
  ASSERT_TRUE(of_a);
  ASSERT_EQ(of_a->size(), 2u);
  // FriendshipsOf lists ann's friendships whichever side she is on, in creation order, with both
  // names filled in.
  EXPECT_EQ((*of_a)[0].id, "f-1");
  EXPECT_EQ((*of_a)[0].from_name, "Ann");
  EXPECT_EQ((*of_a)[0].to_name, "Ben");
  EXPECT_EQ((*of_a)[1].id, "f-2");
  EXPECT_EQ((*of_a)[1].from_name, "Cid");
  EXPECT_EQ(store_->FriendshipsOf(b.id)->size(), 1u);

  // FriendshipBetween finds the pair regardless of argument order; the request is still
  // unaccepted.
  auto between = store_->FriendshipBetween(b.id, a.id);
  ASSERT_TRUE(between && between->has_value());
  EXPECT_EQ((*between)->id, "f-1");
  EXPECT_FALSE((*between)->accepted);
  EXPECT_FALSE(store_->FriendshipBetween(b.id, c.id)->has_value());

  ASSERT_FALSE(store_->AcceptFriendship("f-1"));
  EXPECT_TRUE((*store_->FriendshipById("f-1"))->accepted);
  ASSERT_FALSE(store_->DeleteFriendship("f-1"));
  EXPECT_FALSE(store_->FriendshipById("f-1")->has_value());
  // After deletion the pair is free again, now in the other direction.
  EXPECT_FALSE(store_->CreateFriendRequest({"f-3", b.id, "", a.id, "", false, kNow}));
}

TEST_P(StoreTest, CreditsAndChargesAreListedNewestFirst) {
  Account a = NewAccount("Ann", "ann@example.com");
  auto balance = store_->Credit(a.id, 10000, "top-up", kNow);
  ASSERT_TRUE(balance) << balance.error().Text();
  EXPECT_EQ(*balance, 10000);
  // Both credits return the new balance: 10000 then 10550. They share a second, yet "bonus" is
  // listed before "top-up", so ties put the later entry first.
  EXPECT_EQ(*store_->Credit(a.id, 550, "bonus", kNow), 10550);  // the same second
  Room room = NewRoom(a, "lan", true);
  ASSERT_TRUE(store_->ChargeRoom(room.id, kNow, 300, "hour of lan", kNow + 1)->charged);

  // Three entries, newest first: the debit at +1, then the two credits. The balance ends at 10000
  // + 550 - 300 = 10250.
  auto all = store_->TransactionsOf(a.id, 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].type, "debit");
  EXPECT_EQ((*all)[0].amount_minor, 300);
  EXPECT_EQ((*all)[0].description, "hour of lan");
  EXPECT_EQ((*all)[0].created_at, kNow + 1);
  EXPECT_EQ((*all)[1].description, "bonus");
  EXPECT_EQ((*all)[1].type, "credit");
  EXPECT_EQ((*all)[2].description, "top-up");
  EXPECT_EQ((*all)[2].account_id, a.id);
  EXPECT_EQ(store_->TransactionsOf(a.id, 2)->size(), 2u);
  // A limit of 0 returns nothing; a limit of 2 cuts the list to 2.
  EXPECT_TRUE(store_->TransactionsOf(a.id, 0)->empty());
  EXPECT_EQ((*store_->AccountById(a.id))->balance_minor, 10250);

  // An unknown account, a zero amount and a negative amount each fail and leave no transaction
  // behind.
  EXPECT_FALSE(store_->Credit("no-such-account", 100, "x", kNow));
  EXPECT_FALSE(store_->Credit(a.id, 0, "nothing", kNow));
  EXPECT_FALSE(store_->Credit(a.id, -5, "theft", kNow));
  EXPECT_EQ(store_->TransactionsOf(a.id, 10)->size(), 3u);
}

TEST_P(StoreTest, ARoomIsChargedOncePerPeriodAndPausedWhenTheMoneyRunsOut) {
  Account owner = NewAccount("Owner", "owner@example.com", 500);
  Room room = NewRoom(owner, "lan", true);
  Room paused = NewRoom(owner, "paused", false);

  struct Step {
    const char* what;
    std::string room_id;
    int64_t period;
    bool charged;
    int64_t balance;
    bool paused;
  };
  // Traced with a balance of 500 and a price of 200: the first hour leaves 300 and the same hour
  // again charges nothing. The second leaves 100; the third takes the last 100 and pauses the
  // room. The fourth finds it paused and neither charges nor pauses. A paused room reports its
  // owner's balance, a missing room 0.
  const Step steps[] = {
      {"first hour", room.id, kNow, true, 300, false},
      {"same hour again", room.id, kNow, false, 300, false},
      {"a paused room", paused.id, kNow, false, 300, false},
      {"a room that is gone", "no-such-room", kNow, false, 0, false},
      {"second hour", room.id, kNow + 3600, true, 100, false},
      {"third hour takes what is left", room.id, kNow + 7200, true, 0, true},
      {"fourth hour: paused", room.id, kNow + 10800, false, 0, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Every step charges 200 for the step's period; only the room and the period change.
    auto outcome = store_->ChargeRoom(step.room_id, step.period, 200, "hour", kNow);
    ASSERT_TRUE(outcome) << outcome.error().Text();
    EXPECT_EQ(outcome->charged, step.charged);
    EXPECT_EQ(outcome->balance_minor, step.balance);
    EXPECT_EQ(outcome->paused, step.paused);
  }
  Room after = **store_->RoomById(room.id);
  EXPECT_FALSE(after.is_active);
  EXPECT_EQ(after.active_since, 0);
  auto debits = store_->TransactionsOf(owner.id, 10);
  ASSERT_EQ(debits->size(), 3u);
  // Debits are listed newest first, so the first is the third hour's, cut to the 100 that was
  // left.
  EXPECT_EQ(debits->front().amount_minor, 100);

  // Activated with nothing left: the next period pauses it without a debit.
  ASSERT_FALSE(store_->SetRoomActive(room.id, true, kNow));
  // The balance is 0, so the next period pauses the reactivated room at once and records no debit.
  auto empty = store_->ChargeRoom(room.id, kNow + 14400, 200, "hour", kNow);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->balance_minor, 0);
  EXPECT_TRUE(empty->paused);
  EXPECT_FALSE((*store_->RoomById(room.id))->is_active);
  EXPECT_EQ(store_->TransactionsOf(owner.id, 10)->size(), 3u);
}

TEST_P(StoreTest, AChargeTakesAtMostTheBalance) {
  Account owner = NewAccount("Owner", "owner@example.com", 50);
  Room room = NewRoom(owner, "lan", true);
  // A price of 100 against a balance of 50 debits only 50, leaves 0 and pauses the room.
  auto outcome = store_->ChargeRoom(room.id, kNow, 100, "hour", kNow);
  ASSERT_TRUE(outcome) << outcome.error().Text();
  EXPECT_TRUE(outcome->charged);
  EXPECT_EQ(outcome->balance_minor, 0);
  EXPECT_TRUE(outcome->paused);
  EXPECT_EQ((*store_->AccountById(owner.id))->balance_minor, 0);
  auto debits = store_->TransactionsOf(owner.id, 10);
  ASSERT_EQ(debits->size(), 1u);
  EXPECT_EQ(debits->front().type, "debit");
  EXPECT_EQ(debits->front().amount_minor, 50);
}

using Holders = std::vector<std::pair<std::string, int64_t>>;

// Pairs each holder's user with its host_index, in the order the RoomAccess lists them.
Holders HoldersOf(const RoomAccess& access) {
  Holders holders;
  for (const RoomAccess::Holder& h : access.members) holders.emplace_back(h.user, h.host_index);
  return holders;
}

TEST_P(StoreTest, AccessShowsWhoMayUseWhichRooms) {
  Account owner = NewAccount("Owner", "owner@example.com");
  Account guest = NewAccount("Guest");
  Room first = NewRoom(owner, "first", true);
  Room paused = NewRoom(owner, "paused", false);
  // The guest owns this room but leaves it, so it stays active with no holder at all.
  Room left = NewRoom(guest, "left alone", true);
  Join(first, guest);
  Join(paused, guest);
  ASSERT_TRUE(*store_->RemoveMember(left.id, guest.id));

  // AccessOf covers a paused room too, marking it inactive and still listing who holds which host.
  auto one = store_->AccessOf(paused.id);
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->room_id, paused.id);
  EXPECT_FALSE((*one)->active);
  EXPECT_EQ(HoldersOf(**one), (Holders{{"Owner", 1}, {"Guest", 2}}));
  EXPECT_FALSE(store_->AccessOf("no-such-room")->has_value());

  // ActiveAccess lists only the active rooms, in creation order; the abandoned room appears with
  // an empty member list.
  auto active = store_->ActiveAccess();
  ASSERT_TRUE(active) << active.error().Text();
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].room_id, first.id);
  EXPECT_TRUE((*active)[0].active);
  EXPECT_EQ(HoldersOf((*active)[0]), (Holders{{"Owner", 1}, {"Guest", 2}}));
  EXPECT_EQ((*active)[1].room_id, left.id);
  EXPECT_TRUE((*active)[1].members.empty());
}

// What the feed reports until `marker` comes, each room once in the order heard; every batch
// names each room once.
std::vector<std::string> HeardUntil(RoomChangeFeed& feed, const std::string& marker) {
  // Rooms heard so far, each once, in the order they first arrived.
  std::vector<std::string> heard;
  // One deadline for the whole wait, so a feed that stays silent fails the check after 30 s
  // instead of hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    auto batch = feed.Wait(give_up - std::chrono::steady_clock::now());
    if (!batch) {
      ADD_FAILURE() << batch.error().Text();
      return heard;
    }
    // A resync or a room repeated within one batch counts as a failure, though the rooms are still
    // collected.
    EXPECT_FALSE(batch->resync);
    EXPECT_EQ(std::set<std::string>(batch->rooms.begin(), batch->rooms.end()).size(),
              batch->rooms.size());
    for (const std::string& room : batch->rooms) {
      if (std::find(heard.begin(), heard.end(), room) == heard.end()) heard.push_back(room);
      if (room == marker) return heard;
    }
  }
  ADD_FAILURE() << "the marker was not announced within 30 s";
  return heard;
}

// Every committed change to what relays enforce names its room on the feed, and nothing else
// does. On PostgreSQL the changes come from a second store, as from another process.
TEST_P(StoreTest, TheFeedAnnouncesEveryChangeToWhatRelaysEnforce) {
  // A balance of 50 lets one charge of 100 empty the account and pause the room later in the
  // steps.
  Account owner = NewAccount("Owner", "owner@example.com", 50);
  Account guest = NewAccount("Guest"), other = NewAccount("Other");
  // After each change the marker room changes too: what comes before it is what the change
  // announced, as notifications arrive in the order their transactions committed.
  Room marker = NewRoom(other, "marker");
  // Toggled after each step, so every step produces exactly one announcement of the marker room
  // whether or not the step itself announced anything.
  bool marker_active = false;
  Room room;
  room.id = NewId();
  room.owner_id = owner.id;
  room.invite_token = NewId();

  std::unique_ptr<Store> second;
  Store* writer = store_.get();
  // On PostgreSQL the writes go through a second store, so the feed on store_ hears them only
  // through the database's notifications.
  if (GetParam() == Engine::kPostgres) {
    ASSERT_NO_FATAL_FAILURE(second = Open());
    writer = second.get();
  }
  auto feed = store_->WatchRoomChanges();
  ASSERT_TRUE(feed) << feed.error().Text();
  // A new feed's first batch is a resync, returned at once despite the hour's timeout.
  auto first = (*feed)->Wait(std::chrono::hours(1));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->resync);

  struct Step {
    const char* what;
    std::function<void()> change;
    bool announced;
  };
  // Heartbeats and renames, repeated joins, refusals and a charge of a paused room leave access
  // unchanged and must stay silent. Joining then kicking in one step changes access twice, yet
  // HeardUntil keeps the room once.
  const Step steps[] = {
      {"a new room", [&] { ASSERT_TRUE(writer->CreateRoom(room, kSubnets, kMaxOwned)); }, true},
      {"a room over the owner's limit",
       [&] {
         Room more = room;
         more.id = NewId();
         more.invite_token = NewId();
         // room already counts toward a limit of 1, so this CreateRoom is refused and must
         // announce nothing.
         EXPECT_FALSE(writer->CreateRoom(more, kSubnets, 1));
       },
       false},
      {"activation", [&] { ASSERT_FALSE(writer->SetRoomActive(room.id, true, kNow)); }, true},
      {"a heartbeat and a new name",
       [&] {
         ASSERT_FALSE(writer->Heartbeat(room.id, kNow));
         ASSERT_FALSE(writer->UpdateRoom(room.id, "renamed", std::nullopt, std::nullopt));
       },
       false},
      {"a member joins", [&] { ASSERT_TRUE(writer->AddMember(room.id, guest.id, 2, kNow)); }, true},
      {"a member joins again", [&] { ASSERT_TRUE(writer->AddMember(room.id, guest.id, 2, kNow)); },
       false},
      {"a full room refuses", [&] { EXPECT_FALSE(writer->AddMember(room.id, other.id, 2, kNow)); },
       false},
      {"a member leaves", [&] { ASSERT_TRUE(*writer->RemoveMember(room.id, guest.id)); }, true},
      {"a non-member leaves", [&] { ASSERT_FALSE(*writer->RemoveMember(room.id, guest.id)); },
       false},
      {"a member joins and is kicked",
       [&] {
         ASSERT_TRUE(writer->AddMember(room.id, guest.id, 10, kNow));
         ASSERT_TRUE(*writer->KickMember(room.id, guest.id, kNow));
       },
       true},
      {"a non-member is banned",
       [&] { ASSERT_FALSE(*writer->KickMember(room.id, other.id, kNow)); }, false},
      {"a banned account is refused",
       [&] { EXPECT_FALSE(writer->AddMember(room.id, guest.id, 10, kNow)); }, false},
      {"a charge that empties the balance",
       [&] { ASSERT_TRUE(writer->ChargeRoom(room.id, kNow, 100, "hour", kNow)->paused); }, true},
      {"a charge of a paused room",
       [&] { ASSERT_FALSE(writer->ChargeRoom(room.id, kNow + 3600, 100, "hour", kNow)->charged); },
       false},
      {"deletion", [&] { ASSERT_FALSE(writer->DeleteRoom(room.id)); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The change runs first and the marker toggle second, so anything the change announced arrives
    // before the marker.
    step.change();
    marker_active = !marker_active;
    ASSERT_FALSE(writer->SetRoomActive(marker.id, marker_active, kNow));
    std::vector<std::string> want;
    if (step.announced) want.push_back(room.id);
    want.push_back(marker.id);
    EXPECT_EQ(HeardUntil(**feed, marker.id), want);
  }
}

TEST_P(StoreTest, InterruptWakesTheFeed) {
  auto feed = store_->WatchRoomChanges();
  ASSERT_TRUE(feed) << feed.error().Text();
  // A zero timeout still returns the initial resync batch.
  ASSERT_TRUE((*feed)->Wait(std::chrono::seconds(0))->resync);

  // Before a Wait: the next one returns at once.
  (*feed)->Interrupt();
  // An Interrupt made before Wait is not lost: the next Wait returns at once with an empty batch
  // that is not a resync.
  auto woken = (*feed)->Wait(std::chrono::hours(1));
  ASSERT_TRUE(woken) << woken.error().Text();
  EXPECT_FALSE(woken->resync);
  EXPECT_TRUE(woken->rooms.empty());

  // From another thread, while the Wait goes on (or before it starts, which does as well).
  std::thread waiter([&feed] {
    auto batch = (*feed)->Wait(std::chrono::hours(1));
    EXPECT_TRUE(batch && batch->rooms.empty());
  });
  (*feed)->Interrupt();
  waiter.join();
}

// Many threads of two stores (as two service processes would) charge the same periods; each
// period is charged exactly once.
TEST_P(StoreTest, ConcurrentChargesOfOnePeriodHappenOnce) {
  Account owner = NewAccount("Owner", "owner@example.com", 1'000'000);
  Room room = NewRoom(owner, "lan", true);
  std::unique_ptr<Store> second = Open();
  ASSERT_TRUE(second);
  // Eight threads across two stores each try all 5 periods: 40 attempts for 5 possible charges.
  constexpr int kPeriods = 5;
  constexpr int kThreadsPerStore = 4;
  std::atomic<int> charged{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (Store* store : {store_.get(), second.get()}) {
    for (int t = 0; t < kThreadsPerStore; ++t) {
      threads.emplace_back([store, &room, &charged, &failed] {
        for (int p = 0; p < kPeriods; ++p) {
          auto outcome = store->ChargeRoom(room.id, kNow + p * 3600, 100, "hour", kNow);
          if (!outcome) {
            ++failed;
            ADD_FAILURE() << outcome.error().Text();
          } else if (outcome->charged) {
            ++charged;
          }
        }
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
  // No attempt may fail, so every conflict between the threads' transactions must be absorbed
  // inside the store.
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(charged, kPeriods);
  // Exactly 5 debits of 100: a balance of 1'000'000 - 500 and five transactions.
  EXPECT_EQ((*store_->AccountById(owner.id))->balance_minor, 1'000'000 - kPeriods * 100);
  EXPECT_EQ(store_->TransactionsOf(owner.id, 100)->size(), static_cast<size_t>(kPeriods));
}

// Threads of two stores that sign up one name (in different letter cases) or open rooms at
// the same time: one account, and every room in a subnet of its own.
TEST_P(StoreTest, ConcurrentSignUpsAndNewRoomsDoNotCollide) {
  Account owner = NewAccount("Owner", "owner@example.com");
  std::unique_ptr<Store> second = Open();
  ASSERT_TRUE(second);
  constexpr int kThreads = 8;
  std::atomic<int> created{0}, taken{0}, rooms{0};
  // Each thread writes only its own slot, so the vector needs no lock; -1 stays where a room was
  // refused.
  std::vector<int64_t> subnets(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    Store* store = t % 2 == 0 ? store_.get() : second.get();
    threads.emplace_back([store, t, &owner, &created, &taken, &rooms, &subnets] {
      Account account;
      account.id = NewId();
      // Even threads ask for "Racer" and odd ones "RACER" through the other store, so the names
      // collide only when compared without case.
      account.name = t % 2 == 0 ? "Racer" : "RACER";
      Error error = store->CreateAccount(account);
      if (!error) {
        ++created;
      } else if (error.Is(NameTaken())) {
        ++taken;
      } else {
        ADD_FAILURE() << error.Text();
      }
      Room room;
      room.id = NewId();
      room.name = "room";
      room.owner_id = owner.id;
      room.invite_token = NewId();
      // kThreads subnets for kThreads rooms: every subnet must be used exactly once.
      auto made = store->CreateRoom(room, kThreads, kMaxOwned);
      if (made) {
        ++rooms;
        subnets[t] = made->subnet_index;
      } else {
        ADD_FAILURE() << made.error().Text();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(taken, kThreads - 1);
  EXPECT_EQ(rooms, kThreads);
  std::sort(subnets.begin(), subnets.end());
  // Sorted, the subnets must be exactly 0 to 7, each once, so no two rooms shared one.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(subnets[t], t);
}

TEST_P(StoreTest, TelemetryIsKeptUpToItsCaps) {
  struct Step {
    const char* client;
    bool kept;
  };
  // At most 2 batches per client and 3 in all.
  const Step steps[] = {{"a", true}, {"a", true}, {"a", false}, {"b", true}, {"c", false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.client);
    auto kept = store_->AddTelemetry(step.client, R"({"events":[]})", kNow, 2, 3);
    ASSERT_TRUE(kept) << kept.error().Text();
    EXPECT_EQ(*kept, step.kept);
  }
}

TEST_P(StoreTest, DataOutlivesTheStoreAndMigrationsRunOnce) {
  Account owner = NewAccount("Owner", "owner@example.com", 700);
  Room room = NewRoom(owner, "kept");
  // Closes the first store, so the data read afterwards comes from the database alone.
  store_.reset();
  // Two stores opening at once, as two processes starting together would.
  std::unique_ptr<Store> one, two;
  // Both stores open and migrate at the same time.
  std::thread other([&] { one = Open(); });
  two = Open();
  other.join();
  ASSERT_TRUE(one && two);
  EXPECT_EQ((*two->AccountById(owner.id))->balance_minor, 700);
  EXPECT_EQ((*one->RoomById(room.id))->name, "kept");

  auto engine = SqlEngineFor(database_.spec());
  ASSERT_TRUE(engine);
  auto connection = engine->connect();
  ASSERT_TRUE(connection);
  auto versions = Query(**connection, "SELECT version FROM schema_version ORDER BY version");
  ASSERT_TRUE(versions) << versions.error().Text();
  // One schema_version row per migration, in the same order, so the concurrent migrations ran each
  // step once.
  ASSERT_EQ(versions->size(), SchemaMigrations().size());
  for (size_t i = 0; i < versions->size(); ++i) {
    EXPECT_EQ((*versions)[i].Int(0), SchemaMigrations()[i].version);
  }
}

TEST_P(StoreTest, HostileTextsAreStoredVerbatim) {
  const std::string texts[] = {
      "O'Brien",
      "'; DROP TABLE accounts; --",
      "\"quoted\" and `ticks`",
      "? $1 %s %d {}",
      "back\\slash\nnew line\ttab",
      "Ünïcødé 日本語 🎮",
      std::string(5000, 'x'),
  };
  int n = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    Account account;
    account.id = NewId();
    // A counter suffix gives every name its own text.
    account.name = text + std::to_string(n++);
    account.email = text + "@example.com";
    account.password_hash = text;
    ASSERT_FALSE(store_->CreateAccount(account));
    // The e-mail contains "@", so AccountByLogin searches e-mails.
    auto found = store_->AccountByLogin(account.email);
    ASSERT_TRUE(found && found->has_value());
    EXPECT_EQ((*found)->name, account.name);
    EXPECT_EQ((*found)->password_hash, text);

    Room room = NewRoom(account, text);
    EXPECT_EQ((*store_->RoomById(room.id))->name, text);
    ASSERT_TRUE(store_->Credit(account.id, 1, text, kNow));
    EXPECT_EQ(store_->TransactionsOf(account.id, 1)->front().description, text);
    // Telemetry under the caps is kept with the text as both client key and body.
    ASSERT_TRUE(*store_->AddTelemetry(text, text, kNow, 10, 100));
  }
  // A text shaped like a condition matches no account; it has no "@", so it is looked up as a
  // name.
  EXPECT_TRUE(store_->AccountByLogin("' OR '1'='1")->value_or(Account{}).id.empty());
}

// Texts neither engine can keep as they are get an error, never a silently cut value.
TEST_P(StoreTest, TextsWithNulOrBrokenUtf8AreRefused) {
  const std::string texts[] = {
      std::string("cut\0here", 8),
      "\xff\xfe",
      "\xc3",              // a sequence cut short
      "\xc0\xaf",          // an overlong '/'
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
  };
  // Each text must be refused by CreateAccount with a "not valid UTF-8" message, and by
  // AddTelemetry as well.
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    Account account;
    account.id = NewId();
    account.name = text;
    Error error = store_->CreateAccount(account);
    ASSERT_TRUE(error);
    EXPECT_NE(error.Text().find("not valid UTF-8"), std::string::npos) << error.Text();
    auto kept = store_->AddTelemetry("client", text, kNow, 10, 10);
    EXPECT_FALSE(kept);
  }
  // The text with a NUL was not stored cut at the NUL: no account named "cut" exists.
  EXPECT_FALSE(store_->AccountByName("cut")->has_value());
}

// Ends every other connection to the test's PostgreSQL database, as a server restart would.
void DropOtherConnections(const TestDatabase& database, bool expect_some) {
  // Its own connection is spared by pid <> pg_backend_pid(); every other backend on the database
  // is ended, one row per backend.
  auto admin = SqlEngineFor(database.spec())->connect();
  ASSERT_TRUE(admin);
  auto dropped = Query(**admin,
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_TRUE(dropped) << dropped.error().Text();
  if (expect_some) {
    ASSERT_FALSE(dropped->empty());
  }
}

// The server dropped every connection (as a restart does): the store opens new ones
// instead of failing the calls that find the old ones dead.
TEST(PostgresStoreTest, ReconnectsWhenTheServerDroppedItsConnections) {
  TestDatabase database;
  ASSERT_NO_FATAL_FAILURE(database.Create(Engine::kPostgres));
  auto store = OpenStore(database.spec());
  ASSERT_TRUE(store) << store.error().Text();
  // Several connections in the pool, as a busy server has.
  std::vector<std::thread> threads;
  // Four concurrent look-ups so that the pool holds several connections, all ended below.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store] { ASSERT_TRUE((*store)->AccountById("x")); });
  }
  for (std::thread& thread : threads) thread.join();

  ASSERT_NO_FATAL_FAILURE(DropOtherConnections(database, /*expect_some=*/true));

  Account account;
  account.id = NewId();
  account.name = "After";
  // The first calls after the drop meet dead connections, yet must succeed on new ones.
  Error error = (*store)->CreateAccount(account);
  EXPECT_FALSE(error) << error.Text();
  auto found = (*store)->AccountById(account.id);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(found->has_value());
}

// A feed whose connection the server dropped says so; a new one starts by resyncing.
TEST(PostgresStoreTest, AFeedThatLostItsConnectionFails) {
  TestDatabase database;
  ASSERT_NO_FATAL_FAILURE(database.Create(Engine::kPostgres));
  auto store = OpenStore(database.spec());
  ASSERT_TRUE(store) << store.error().Text();
  auto feed = (*store)->WatchRoomChanges();
  ASSERT_TRUE(feed) << feed.error().Text();
  ASSERT_TRUE((*feed)->Wait(std::chrono::seconds(0))->resync);

  ASSERT_NO_FATAL_FAILURE(DropOtherConnections(database, /*expect_some=*/false));

  // The feed reports the lost connection as an error within 30 s, and every later Wait fails too.
  auto lost = (*feed)->Wait(std::chrono::seconds(30));
  EXPECT_FALSE(lost);
  EXPECT_FALSE((*feed)->Wait(std::chrono::seconds(0)));  // for good
  // A new feed from the same store starts over, its first batch a resync.
  auto again = (*store)->WatchRoomChanges();
  ASSERT_TRUE(again) << again.error().Text();
  auto first = (*again)->Wait(std::chrono::seconds(0));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->resync);
}

TEST(OpenStoreTest, RefusesWhatItCannotOpen) {
  struct Case {
    const char* spec;
    const char* want;  // a part of the error's text
  };
  // Each spec must fail with a message containing the given fragment: no database named, a SQLite
  // path in a folder that does not exist, and a PostgreSQL socket folder that does not exist.
  const Case cases[] = {
      {"", "no database named"},
      {"/nonexistent-folder/service.db", "unable to open"},
      {"postgresql:///x?host=/nonexistent-folder", "postgres connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto store = OpenStore(c.spec);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().Text().find(c.want), std::string::npos) << store.error().Text();
  }
}

TEST(NewIdTest, MakesDistinctLowerCaseHexIds) {
  // Two calls give different ids, each 32 lower-case hex characters.
  const std::string a = NewId(), b = NewId();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// EngineName gives each instantiation its readable name in the test output.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         EngineName);

}  // namespace
}  // namespace torvik::service
