// Entering, leaving and managing rooms through App, with the mock's sign-in, a scripted room
// service, fake adapters, a relay that refuses every dial, and the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "api/mock/mock.h"
#include "base/format.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "core/app.h"
#include "core/app_bindings.h"
#include "core/records_json.h"
#include "room/ping_fake.h"
#include "tunnel/device_fake.h"

namespace torvik::core {
namespace {

using namespace std::chrono_literals;

using torvik::test::Eventually;

// Builds an inactive room named "Room <id>" with token "t-<id>" and no invite link. The price of
// 0.25 per minute is what the plain-room test reads back as a PricePerHour of 15 (0.25 × 60).
api::Room MakeRoom(std::string id, bool owner, std::string relay, std::string ip) {
  return api::Room{.ID = id,
                   .Name = "Room " + id,
                   .Token = "t-" + id,
                   .Active = false,
                   .IsOwner = owner,
                   .RelayURL = std::move(relay),
                   .VirtualIP = std::move(ip),
                   .PricePerMinute = 0.25};
}

// A room service over a few rooms that records its calls. GetRoom and GetRoomMembers of
// a held room wait until it is released.
class ScriptedRooms final : public api::RoomService {
 public:
  // Keyed by ID, so adding a room that is already present replaces it. The back-off test relies on
  // this to flip r1 to active and later to reset it to inactive.
  void Add(api::Room room) {
    std::lock_guard lock(mu_);
    rooms_[room.ID] = std::move(room);
  }
  // `token` also finds room `id` (by default a room's invite token is its id).
  void AddInvite(std::string token, std::string id) {
    std::lock_guard lock(mu_);
    invites_[std::move(token)] = std::move(id);
  }
  // The keys are room ids for GetRoom and "members <id>" for GetRoomMembers, so a room and its
  // member list can be held apart. Holding the same key again replaces its event.
  void Hold(const std::string& id) {
    std::lock_guard lock(mu_);
    holds_[id] = std::make_shared<Event>();
  }
  // Uses at(), so releasing a key that was never held throws. The entry stays in holds_ after it
  // is set.
  void Release(const std::string& id) {
    std::lock_guard lock(mu_);
    holds_.at(id)->Set();
  }
  // Returns a copy taken under the lock, because calls are recorded from the io threads while the
  // test thread reads them.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Matches by prefix. Count("SetActive") counts every SetActive call whatever its room and value,
  // while "SetActive plain false" counts only that exact call.
  size_t Count(std::string_view prefix) const {
    auto calls = Calls();
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string& c) { return c.starts_with(prefix); });
  }

  // The call is recorded before waiting on a hold. This lets a test see "GetRoom r1" while that
  // call is still blocked, which is what the queued-select test waits for.
  Awaitable<Result<api::RoomPtr>> GetRoom(Context ctx, std::string id) override {
    Record("GetRoom " + id);
    co_await WaitIfHeld(ctx, id);
    co_return Find(id);
  }
  Awaitable<Result<std::vector<api::RoomMemberPtr>>> GetRoomMembers(Context ctx,
                                                                    std::string id) override {
    Record("GetRoomMembers " + id);
    // Waits on the "members <id>" key rather than on the room id, so the room itself can be read
    // while its members stay held.
    co_await WaitIfHeld(ctx, "members " + id);
    // bob is a member of every room, at .9 of its network.
    std::string ip = "10.66.9.9/24";
    if (auto room = Find(id); room.ok()) {
      const std::string& own = (*room)->VirtualIP;
      ip = own.substr(0, own.rfind('.')) + ".9/24";
    }
    co_return std::vector<api::RoomMemberPtr>{
        std::make_shared<api::RoomMember>(api::RoomMember{"bob-" + id, ip})};
  }
  // The token goes through ByInvite first, so either a registered invite token or a bare room id
  // finds the room.
  Awaitable<Result<api::RoomPtr>> JoinRoomByInvite(Context, std::string token) override {
    Record("JoinRoomByInvite " + token);
    co_return Find(ByInvite(token));
  }
  Awaitable<Result<api::RoomPtr>> AcceptInvitation(Context, std::string id) override {
    Record("AcceptInvitation " + id);
    co_return Find(id);
  }
  Awaitable<Result<api::RoomPtr>> ChangeRoomNode(Context, std::string id,
                                                 std::string node) override {
    // Returns a changed copy, so the stored room keeps its relay. The node name becomes the last
    // path segment of the relay URL, and only the node "narrow" gets a /31 network, which the
    // network-check test uses to provoke a refusal.
    Record("ChangeRoomNode " + id + " " + node);
    auto room = Find(id);
    if (room.ok()) {
      auto moved = std::make_shared<api::Room>(**room);
      moved->RelayURL = "ws://127.0.0.1:1/" + node;
      if (node == "narrow") moved->VirtualIP = "10.66.0.1/31";
      moved->IsOwner = false;  // the client sets it itself
      co_return moved;
    }
    co_return room;
  }
  Awaitable<Result<api::Done>> SetActive(Context, std::string id, bool active) override {
    // The %v of a bool produces the "SetActive plain false" form that the tests count.
    Record(Format("SetActive %s %v", id, active));
    co_return api::Done{};
  }
  Awaitable<Result<api::Done>> DeleteRoom(Context, std::string id) override {
    // Each of these four calls only records itself and succeeds.
    co_return Done("DeleteRoom " + id);
  }
  Awaitable<Result<api::Done>> LeaveRoom(Context, std::string id) override {
    co_return Done("LeaveRoom " + id);
  }
  Awaitable<Result<api::Done>> KickMember(Context, std::string id, std::string who) override {
    co_return Done("KickMember " + id + " " + who);
  }
  Awaitable<Result<api::Done>> InviteUser(Context, std::string id, std::string who) override {
    co_return Done("InviteUser " + id + " " + who);
  }
  // The room with a new invite link and a name the client does not take from this reply.
  Awaitable<Result<api::RoomPtr>> ReplaceInviteCode(Context, std::string id) override {
    // The changed name lets the test confirm the client takes only InviteURL and DeepLink from
    // this reply. A missing room returns Find's error unchanged.
    Record("ReplaceInviteCode " + id);
    auto room = Find(id);
    if (!room.ok()) co_return room;
    auto replaced = std::make_shared<api::Room>(**room);
    replaced->Name = "not read";
    replaced->InviteURL = "https://x/join/NEW" + id;
    replaced->DeepLink = "torvik://join/NEW" + id;
    co_return replaced;
  }
  Awaitable<Result<api::RoomPtr>> UpdateRoom(Context, std::string id, std::string name,
                                             std::string) override {
    // The stored room is not renamed; only the returned copy carries the new name.
    Record("UpdateRoom " + id);
    auto room = Find(id);
    if (!room.ok()) co_return room;
    auto updated = std::make_shared<api::Room>(**room);
    updated->Name = name;
    co_return updated;
  }
  Awaitable<Result<std::vector<api::InvitationPtr>>> GetInvitations(Context) override {
    // Recorded so the signed-out test can check that the client answered without calling the
    // service.
    Record("GetInvitations");
    co_return std::vector<api::InvitationPtr>{
        std::make_shared<api::Invitation>(api::Invitation{"i1", "r1", "Room r1", "carol"})};
  }
  // Not recorded, so heartbeats never show up in Calls() or Count().
  Awaitable<Result<api::Done>> Heartbeat(Context, std::string) override { co_return api::Done{}; }
  Awaitable<Result<api::RoomPtr>> CreateRoom(Context, std::string, std::string,
                                             std::string) override {
    co_return Error::New("unused");
  }
  Awaitable<Result<api::Done>> DeclineInvitation(Context, std::string) override {
    co_return Error::New("unused");
  }
  Awaitable<Result<std::vector<api::NodePtr>>> GetNodes(Context) override {
    // The only service error a test checks for: GetNodes must pass it through and log it.
    co_return Error::New("nodes unavailable");
  }
  Awaitable<Result<api::RoomInvitePtr>> GetRoomByInvite(Context, std::string token) override {
    // The Russian error text here is passed to the preview test unchanged. Members is fixed at 2,
    // and DeepLink is set to "not read" because the preview answer does not include it.
    Record("GetRoomByInvite " + token);
    auto room = Find(ByInvite(token));
    if (!room.ok()) co_return Error::New("Приглашение недействительно или комната удалена");
    co_return std::make_shared<api::RoomInvite>(api::RoomInvite{.ID = (*room)->ID,
                                                                .Name = (*room)->Name,
                                                                .Owner = "owner-" + (*room)->ID,
                                                                .Members = 2,
                                                                .DeepLink = "not read"});
  }
  Awaitable<Result<std::vector<api::TariffPtr>>> GetTariffs(Context) override {
    // A single fixed tariff whose fields the query test checks after JSON conversion.
    co_return std::vector<api::TariffPtr>{
        std::make_shared<api::Tariff>(api::Tariff{"t1", "Basic", 8, 1000, 0.5})};
  }
  Awaitable<Result<std::vector<api::RoomPtr>>> ListRooms(Context, std::string) override {
    co_return Error::New("unused");
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  Result<api::Done> Done(std::string call) {
    Record(std::move(call));
    return api::Done{};
  }
  // An unknown token falls back to itself, so a room id doubles as its own invite token.
  std::string ByInvite(const std::string& token) const {
    std::lock_guard lock(mu_);
    auto it = invites_.find(token);
    return it == invites_.end() ? token : it->second;
  }
  // Returns a fresh copy on each call, so callers that edit the result never touch rooms_.
  Result<api::RoomPtr> Find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(id);
    if (it == rooms_.end()) return Error::New("room not found");
    return std::make_shared<api::Room>(it->second);
  }
  // The event pointer is copied out under the lock and awaited after the lock is dropped. This
  // lets Release, which takes mu_, run while a call waits. The shared_ptr keeps the event alive
  // even if Hold replaces it. The wait's result is discarded, so the call always goes on to Find
  // afterwards.
  Awaitable<void> WaitIfHeld(Context ctx, std::string key) {
    std::shared_ptr<Event> hold;
    {
      std::lock_guard lock(mu_);
      if (auto it = holds_.find(key); it != holds_.end()) hold = it->second;
    }
    if (hold) (void)co_await hold->Wait(ctx);
  }

  mutable std::mutex mu_;
  std::map<std::string, api::Room> rooms_;
  std::map<std::string, std::string> invites_;
  std::map<std::string, std::shared_ptr<Event>> holds_;
  std::vector<std::string> calls_;
};

// A dial the relay refuses, once `gate` (when given) is set.
Awaitable<Result<tunnel::RelayDialResult>> RefusedDial(Context ctx, std::shared_ptr<Event> gate) {
  if (gate) (void)co_await gate->Wait(ctx);
  co_return Error::New("connection refused");
}

// The balance the test sets, for every user.
class FixedBilling final : public api::BillingService {
 public:
  // Atomic because the test thread changes it while the App reads it on the io threads.
  std::atomic<double> balance{250};
  Awaitable<Result<double>> GetBalance(Context, std::string) override { co_return balance.load(); }
  Awaitable<Result<std::vector<api::Transaction>>> GetTransactions(Context) override {
    co_return std::vector<api::Transaction>{};
  }
  Awaitable<Result<api::Done>> PauseRoom(Context, std::string) override { co_return api::Done{}; }
};

// Builds a started App whose services, adapters, dial, pinger and clock are all fakes. Three rooms
// are preloaded: r1 is owned and has a relay, r2 is not owned and has a relay, and plain is owned
// and has no relay.
class RoomOperationsTest : public ::testing::Test {
 protected:
  RoomOperationsTest() {
    rooms_->Add(MakeRoom("r1", true, "ws://127.0.0.1:1/ws", "10.66.0.1/24"));
    rooms_->Add(MakeRoom("r2", false, "ws://127.0.0.1:1/ws", "10.66.1.5/24"));
    rooms_->Add(MakeRoom("plain", true, "", "10.66.2.1/24"));

    AppEnvironment env;
    env.clock = &clock_;
    env.executor = io_.executor();
    env.config = std::make_shared<store::ConfigFile>(
        [] { return Result<std::string>(Error::New("no settings in this test")); }, "https://x");
    // The same three services are handed out whatever the address and logger.
    env.wire_services = [this](const std::string&, LogFunc) {
      return WiredServices{.services = {.auth = auth_, .rooms = rooms_, .billing = billing_}};
    };
    env.log_to_stderr = false;
    // Each adapter the App opens is kept under mu_, so tests can count adapters and check whether
    // each one was closed.
    env.adapter.new_tun = [this](asio::any_io_executor,
                                 std::string name) -> Result<std::shared_ptr<tunnel::TunDevice>> {
      auto device = std::make_shared<tunnel::FakeTunDevice>(name);
      std::lock_guard lock(mu_);
      adapters_.push_back(device);
      return std::shared_ptr<tunnel::TunDevice>(device);
    };
    // Setup always succeeds with an empty Error.
    env.adapter.setup = [](const std::string&, const std::string&) { return Error(); };
    // dials_ is counted before the lock is taken. The gate is read under mu_ and passed by value,
    // so a dial already waiting keeps its own gate even if a test later installs a new one.
    env.dial = [this](Context ctx, std::string, std::string, std::string, std::string) {
      ++dials_;
      std::lock_guard lock(mu_);
      return RefusedDial(std::move(ctx), dial_gate_);
    };
    env.pinger = std::make_shared<room::FakePinger>();
    env.notifier = std::make_shared<notify::LogNotifier>();
    // "abc123" is the pending invite that the signed-out test reads back exactly once.
    app_ = std::make_unique<App>(std::move(env), "abc123", "");
    RunSync(app_->startup(Context::Background()));
  }
  // Stops the App before the fake services and io threads it uses are destroyed.
  ~RoomOperationsTest() override { app_->Stop(); }

  void SignInAlice() { ASSERT_TRUE(RunSync(app_->Login("alice", "pebble")).ok()); }
  std::vector<std::shared_ptr<tunnel::FakeTunDevice>> Adapters() {
    std::lock_guard lock(mu_);
    return adapters_;
  }
  // Drops a fixed 13-character prefix from each line so tests compare only the message text. Lines
  // before `first` are skipped, which confines a check to what a step logged.
  std::vector<std::string> LogsSince(size_t first) const {
    auto lines = app_->GetLogs();
    std::vector<std::string> messages;
    for (size_t i = first; i < lines.size(); ++i) messages.push_back(lines[i].substr(13));
    return messages;
  }
  // Needs an exact match of the whole message, not a substring.
  bool Logged(size_t first, std::string_view line) const {
    auto logs = LogsSince(first);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  AppStatus Status() { return app_->GetStatus(); }

  // Two threads run the App's coroutines alongside the test thread. This is why the fakes lock and
  // why the tests poll with Eventually.
  IoThreads io_{2};
  // Time moves only when a test calls Advance, so back-off delays never elapse on their own.
  FakeClock clock_;
  std::shared_ptr<api::AuthService> auth_ =
      std::make_shared<api::mock::AuthService>(api::mock::MockSettings{});
  std::shared_ptr<ScriptedRooms> rooms_ = std::make_shared<ScriptedRooms>();
  std::shared_ptr<FixedBilling> billing_ = std::make_shared<FixedBilling>();
  std::mutex mu_;
  std::vector<std::shared_ptr<tunnel::FakeTunDevice>> adapters_;
  std::atomic<int> dials_{0};         // of the relay, every one refused
  std::shared_ptr<Event> dial_gate_;  // when set, dials wait for it; guarded by mu_
  std::unique_ptr<App> app_;
};

// The first select must make an adapter. Switching then has to close it, open a second one,
// replace the Session and take r2's owner flag.
TEST_F(RoomOperationsTest, SelectRoomWhileATunnelRunsClosesTheOldAdapter) {
  SignInAlice();
  EXPECT_EQ(RunSync(app_->SelectRoom("r1")), Error());
  ASSERT_TRUE(Eventually([&] { return Adapters().size() == 1; }));
  auto first_session = app_->rooms().Session();
  EXPECT_TRUE(Status().IsOwner);

  // Log lines from before the second select are left out of the checks that follow.
  const size_t mark = app_->GetLogs().size();
  EXPECT_EQ(RunSync(app_->SelectRoom("r2")), Error());
  EXPECT_TRUE(Logged(mark, "room: stopping previous tunnel"));
  EXPECT_TRUE(Logged(mark,
                     "room: joined name=\"Room r2\" relay=ws://127.0.0.1:1/ws "
                     "ip=10.66.1.5/24 owner=false"));
  EXPECT_TRUE(Eventually([&] { return Adapters()[0]->Closed(); }));
  ASSERT_TRUE(Eventually([&] { return Adapters().size() == 2; }));
  EXPECT_FALSE(Adapters()[1]->Closed());
  EXPECT_NE(app_->rooms().Session(), first_session);
  EXPECT_FALSE(Status().IsOwner);
  EXPECT_TRUE(app_->rooms().HasTunnel());
}

// Without a relay URL no adapter is opened, yet a Session is still made and is filled with the
// user's own entry and bob's.
TEST_F(RoomOperationsTest, RoomWithoutRelayHasASessionButNoTunnel) {
  SignInAlice();
  const size_t mark = app_->GetLogs().size();
  EXPECT_EQ(RunSync(app_->SelectRoom("plain")), Error());
  EXPECT_TRUE(Logged(mark, "room: no relay/ip, TUN not started"));
  EXPECT_FALSE(app_->rooms().HasTunnel());
  ASSERT_TRUE(Eventually([&] { return Status().PeerCount == 2; }));  // self + preloaded bob
  const AppStatus status = Status();
  EXPECT_TRUE(status.Connected);
  EXPECT_FALSE(status.RoomActive);
  EXPECT_EQ(status.Username, "alice");
  EXPECT_EQ(status.Balance, 250);
  EXPECT_TRUE(status.IsOwner);
  // Peer addresses are reported without the prefix length. Bob is offline with no RTT, since no
  // tunnel exists to reach him.
  EXPECT_EQ(ToJson(status.Peers),
            R"([{"username":"alice","ip":"10.66.2.1","rtt":"","online":true},)"
            R"({"username":"bob-plain","ip":"10.66.2.9","rtt":"","online":false}])");
  EXPECT_TRUE(Adapters().empty());
  EXPECT_EQ(ToJson(app_->GetCurrentRoom()->PricePerHour), "15");
}

// A failed select or join must leave r1's room, Session and tunnel untouched.
TEST_F(RoomOperationsTest, AFailedEntryKeepsThePreviousRoomRunning) {
  SignInAlice();
  ASSERT_EQ(RunSync(app_->SelectRoom("r1")), Error());
  auto session = app_->rooms().Session();
  const size_t mark = app_->GetLogs().size();
  EXPECT_EQ(RunSync(app_->SelectRoom("missing")).Text(), "room not found");
  EXPECT_TRUE(Logged(mark, "room: select error: room not found"));
  EXPECT_EQ(app_->currentRoom()->ID, "r1");
  EXPECT_EQ(app_->rooms().Session(), session);
  EXPECT_TRUE(app_->rooms().HasTunnel());
  // The join path prefixes the service error with its own Russian text, which the select path does
  // not do.
  EXPECT_EQ(RunSync(app_->JoinByInvite("torvik://join/missing")).error().Text(),
            "комната не найдена: room not found");
  EXPECT_EQ(app_->currentRoom()->ID, "r1");
}

// Every way into a room checks the room's network before leaving r1. Prefixes outside /16 to /30
// are refused, as is an address equal to the network address. The "network" room has no relay, so
// this check runs even when no tunnel would start.
TEST_F(RoomOperationsTest, ARoomNetworkTheTunnelCannotUseIsRefusedAndThePreviousRoomStays) {
  rooms_->Add(MakeRoom("slash31", false, "ws://127.0.0.1:1/ws", "10.66.3.1/31"));
  rooms_->Add(MakeRoom("slash32", false, "ws://127.0.0.1:1/ws", "10.66.3.1/32"));
  rooms_->Add(MakeRoom("slash8", false, "ws://127.0.0.1:1/ws", "10.66.3.1/8"));
  rooms_->Add(MakeRoom("network", false, "", "10.66.3.0/24"));
  SignInAlice();
  ASSERT_EQ(RunSync(app_->SelectRoom("r1")), Error());
  ASSERT_TRUE(Eventually([&] { return Adapters().size() == 1; }));
  auto session = app_->rooms().Session();
  struct Case {
    const char* way;
    std::function<Error()> enter;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"select /31", [&] { return RunSync(app_->SelectRoom("slash31")); },
       "room network /31 is not usable: the prefix must be /16 to /30"},
      {"select /32", [&] { return RunSync(app_->SelectRoom("slash32")); },
       "room network /32 is not usable: the prefix must be /16 to /30"},
      {"invite /8", [&] { return RunSync(app_->JoinByInvite("torvik://join/slash8")).error(); },
       "room network /8 is not usable: the prefix must be /16 to /30"},
      {"invitation, no relay", [&] { return RunSync(app_->AcceptInvitation("network")); },
       "room address 10.66.3.0 is not usable: it is the network's own address"},
      {"node change", [&] { return RunSync(app_->ChangeRoomNode("narrow")); },
       "room network /31 is not usable: the prefix must be /16 to /30"},
  };
  // After each refusal, r1's room, relay, Session and tunnel must all be unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    EXPECT_EQ(c.enter().Text(), c.error);
    EXPECT_EQ(app_->currentRoom()->ID, "r1");
    EXPECT_EQ(app_->currentRoom()->RelayURL, "ws://127.0.0.1:1/ws");
    EXPECT_EQ(app_->rooms().Session(), session);
    EXPECT_TRUE(app_->rooms().HasTunnel());
  }
  // No refused entry opened an adapter, and r1's adapter was never closed.
  EXPECT_EQ(Adapters().size(), 1u);
  EXPECT_FALSE(Adapters()[0]->Closed());
}

TEST_F(RoomOperationsTest, TheRoomsPeerTableTakesOnlyAddressesOfTheRoomNetwork) {
  SignInAlice();
  ASSERT_EQ(RunSync(app_->SelectRoom("r1")), Error());               // 10.66.0.1/24
  ASSERT_TRUE(Eventually([&] { return Status().PeerCount == 2; }));  // self + preloaded bob
  for (const char* ip : {"192.168.1.10", "10.66.1.2", "10.66.0.255", "10.66.0.3"}) {
    app_->rooms().Peers()->HandleTunnelControl(
        Context::Background(), "10.66.0.1",
        Format(R"({"type":"peer_joined","ip":"%s","user":"x"})", ip));
  }
  std::vector<std::string> ips;
  for (const auto& peer : Status().Peers) ips.push_back(peer.IP);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.66.0.1", "10.66.0.3", "10.66.0.9"}));
}

// Without a sign-in, room calls fail before any service is reached. GetInvitations answers with an
// empty list, which converts to JSON "null" rather than an error.
TEST_F(RoomOperationsTest, SignedOutCallsFailOrAnswerEmpty) {
  EXPECT_EQ(RunSync(app_->SelectRoom("r1")).Text(), "not authenticated");
  EXPECT_EQ(RunSync(app_->GetRooms()).error().Text(), "not authenticated");
  EXPECT_EQ(RunSync(app_->CreateRoom("x", "", "")).Text(), "not authenticated");
  auto invitations = RunSync(app_->GetInvitations());
  ASSERT_TRUE(invitations.ok());
  EXPECT_EQ(ToJson(*invitations), "null");
  EXPECT_EQ(rooms_->Count("GetInvitations"), 0u);
  // Outside a room.
  EXPECT_EQ(RunSync(app_->UpdateRoom("n", "")).Text(), "no room selected");
  EXPECT_EQ(RunSync(app_->InviteUser("bob")).Text(), "нет активной комнаты");
  EXPECT_EQ(RunSync(app_->KickMember("bob")).Text(), "недостаточно прав");
  EXPECT_EQ(RunSync(app_->ChangeRoomNode("n2")).Text(), "нет активной комнаты");
  EXPECT_EQ(RunSync(app_->SetRoomActive(true)).Text(), "no room selected");
  EXPECT_EQ(RunSync(app_->ReplaceInviteCode("r1")).error().Text(), "not authenticated");
  // Leaving with no room is not an error.
  EXPECT_EQ(RunSync(app_->LeaveRoom()), Error());
  EXPECT_EQ(app_->GetCurrentRoom(), nullptr);
  EXPECT_TRUE(rooms_->Calls().empty());
  // The pending invite is handed out once and then cleared.
  EXPECT_EQ(app_->GetPendingInvite(), "abc123");
  EXPECT_EQ(app_->GetPendingInvite(), "");
}

// A signed-out join trims the spaces, takes the token after the join path and signs in as a guest.
// Once signed in, a second join returns no user and simply switches rooms.
TEST_F(RoomOperationsTest, JoinByInviteSignsInAsGuestOnlyWhenSignedOut) {
  // r1 is the user's own room: an invite still clears the owner flag.
  auto joined = RunSync(app_->JoinByInvite("  https://x/join/r1 "));
  ASSERT_TRUE(joined.ok()) << joined.error().Text();
  ASSERT_NE(*joined, nullptr);
  EXPECT_TRUE((*joined)->IsGuest);
  EXPECT_FALSE(Status().IsOwner);
  EXPECT_EQ(rooms_->Count("JoinRoomByInvite r1"), 1u);

  auto again = RunSync(app_->JoinByInvite("torvik://join/r2"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, nullptr);
  EXPECT_EQ(app_->currentRoom()->ID, "r2");
  EXPECT_EQ(ToJson(*again), "null");
}

// Plain tokens, deep links and web links all yield the same preview. Blank input and an empty
// token are refused before any service call, which is why only four GetRoomByInvite calls are
// recorded.
TEST_F(RoomOperationsTest, PreviewInviteReadsTheRoomWithoutSigningInOrEntering) {
  Bridge bridge;
  BindApp(bridge, *app_);
  struct Case {
    std::string invite, want;
  } cases[] = {
      {"r2", R"({"name":"Room r2","owner":"owner-r2","members":2})"},
      {"torvik://join/r2", R"({"name":"Room r2","owner":"owner-r2","members":2})"},
      {"  https://x/join/r2 ", R"({"name":"Room r2","owner":"owner-r2","members":2})"},
      {"torvik://join/missing", "error: Приглашение недействительно или комната удалена"},
      {" \t ", "error: пустое приглашение"},
      {"torvik://join/", "error: пустое приглашение"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.invite);
    auto answer =
        RunSync(bridge.Call(Context::Background(), "PreviewInvite", boost::json::array{c.invite}));
    EXPECT_EQ(answer.ok() ? *answer : "error: " + answer.error().Text(), c.want);
  }
  EXPECT_EQ(rooms_->Calls(),
            (std::vector<std::string>{"GetRoomByInvite r2", "GetRoomByInvite r2",
                                      "GetRoomByInvite r2", "GetRoomByInvite missing"}));
  EXPECT_EQ(app_->user(), nullptr);
  EXPECT_EQ(app_->currentRoom(), nullptr);
  EXPECT_TRUE(Adapters().empty());
}

// Only the first four characters of the token, followed by an ellipsis, may be logged. The loop
// checks that no line, including those from the failed join with the suffixed token, holds the
// first five.
TEST_F(RoomOperationsTest, InviteTokensReachTheLogOnlyAsAShortPrefix) {
  const std::string token = "01HZX3K9M2Q4R5S6T7V8W9XAYB";
  rooms_->AddInvite(token, "r2");
  const size_t mark = app_->GetLogs().size();
  ASSERT_TRUE(RunSync(app_->PreviewInvite("torvik://join/" + token)).ok());
  ASSERT_TRUE(RunSync(app_->JoinByInvite("torvik://join/" + token)).ok());
  EXPECT_FALSE(RunSync(app_->JoinByInvite(token + "x")).ok());
  EXPECT_TRUE(Logged(mark, "invite: preview token=01HZ…"));
  EXPECT_TRUE(Logged(mark, "invite: joining by token=01HZ…"));
  for (const auto& line : LogsSince(mark)) {
    EXPECT_EQ(line.find(token.substr(0, 5)), std::string::npos) << line;
  }
}

// A non-owner is refused before ChangeRoomNode reaches the service. For the owner, the move keeps
// the same Session and the owner flag even though the stub's reply clears IsOwner.
TEST_F(RoomOperationsTest, OnlyTheOwnerMovesTheRoomAndTheSessionStays) {
  SignInAlice();
  ASSERT_EQ(RunSync(app_->SelectRoom("r2")), Error());
  EXPECT_EQ(RunSync(app_->ChangeRoomNode("n2")).Text(), "только владелец может менять сервер");
  EXPECT_EQ(rooms_->Count("ChangeRoomNode"), 0u);
  EXPECT_EQ(app_->currentRoom()->RelayURL, "ws://127.0.0.1:1/ws");

  ASSERT_EQ(RunSync(app_->SelectRoom("r1")), Error());
  auto session = app_->rooms().Session();
  ASSERT_TRUE(Eventually([&] { return Status().PeerCount == 2; }));
  const size_t mark = app_->GetLogs().size();
  EXPECT_EQ(RunSync(app_->ChangeRoomNode("n2")), Error());
  EXPECT_TRUE(Logged(mark, "room: node changed relay=ws://127.0.0.1:1/n2"));
  EXPECT_EQ(app_->rooms().Session(), session);
  EXPECT_TRUE(app_->currentRoom()->IsOwner);
  EXPECT_TRUE(Status().IsOwner);
  EXPECT_EQ(Status().PeerCount, 1);  // the user's own entry only, no preload
}

// With a balance of 0, activation is refused without a service call, but pausing still goes
// through and logs the balance with two decimals. Once the refreshed balance of 12.5 arrives,
// activation succeeds.
TEST_F(RoomOperationsTest, ActivationNeedsABalanceButPausingDoesNot) {
  SignInAlice();
  ASSERT_EQ(RunSync(app_->SelectRoom("plain")), Error());
  billing_->balance = 0;
  app_->accounts().RefreshBalance();
  ASSERT_TRUE(Eventually([&] { return Status().Balance == 0; }));

  EXPECT_EQ(RunSync(app_->SetRoomActive(true)).Text(), "недостаточно средств: пополните баланс");
  EXPECT_EQ(rooms_->Count("SetActive"), 0u);
  const size_t mark = app_->GetLogs().size();
  EXPECT_EQ(RunSync(app_->SetRoomActive(false)), Error());
  EXPECT_TRUE(Logged(mark, "session: set active=false (balance=0.00)"));
  EXPECT_EQ(rooms_->Count("SetActive plain false"), 1u);

  billing_->balance = 12.5;
  app_->accounts().RefreshBalance();
  ASSERT_TRUE(Eventually([&] { return Status().Balance == 12.5; }));
  EXPECT_EQ(RunSync(app_->SetRoomActive(true)), Error());
  EXPECT_TRUE(Status().RoomActive);
}

// The relay refuses the paused room and the tunnel backs off; once the room turns active,
// whichever way the Session learns it, the tunnel dials again before its delay is over.
TEST_F(RoomOperationsTest, ARoomTurningActiveEndsTheTunnelsBackOff) {
  // The first case activates at 2 s, so the clock has not moved when the retry happens. The second
  // stores r1 as active and moves the clock to 3 s. Both values fall short of the 4 s back-off
  // end, which shows the retry came early.
  struct Case {
    std::string name;
    std::function<void()> activate;
    Duration clock_after;  // how far the clock has moved since the room was entered
  };
  const Case cases[] = {
      {"SetRoomActive(true)", [&] { EXPECT_EQ(RunSync(app_->SetRoomActive(true)), Error()); }, 2s},
      {"the status sync",
       [&] {
         auto room = MakeRoom("r1", true, "ws://127.0.0.1:1/ws", "10.66.0.1/24");
         room.Active = true;
         rooms_->Add(room);
         clock_.Advance(1s);  // the Session's first read, 3 s after its start
       },
       3s},
  };
  SignInAlice();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-adding r1 as inactive undoes the active copy that the status-sync case stored.
    rooms_->Add(MakeRoom("r1", true, "ws://127.0.0.1:1/ws", "10.66.0.1/24"));
    {
      std::lock_guard lock(mu_);
      // A fresh unset gate is needed for each case, since the previous one has already been set.
      dial_gate_ = std::make_shared<Event>();
    }
    const int first = dials_.load();
    const size_t mark = app_->GetLogs().size();
    ASSERT_EQ(RunSync(app_->SelectRoom("r1")), Error());
    const TimePoint start = clock_.Now();
    // The first dial fails 2 s after the entry, and its back-off would end at 4 s.
    ASSERT_TRUE(Eventually([&] { return dials_ == first + 1; }));
    clock_.Advance(2s);
    {
      std::lock_guard lock(mu_);
      dial_gate_->Set();
    }
    ASSERT_TRUE(Eventually([&] {
      return Logged(mark, "tunnel: dial relay: connection refused — retry in 2s (attempt 1)");
    }));
    EXPECT_FALSE(Status().RoomActive);

    c.activate();
    ASSERT_TRUE(Eventually([&] { return dials_ == first + 2; }));
    EXPECT_TRUE(Logged(mark, "tunnel: retrying at once"));
    EXPECT_TRUE(Status().RoomActive);
    EXPECT_EQ(clock_.Now() - start, c.clock_after);
    // Leaving ends the tunnel, so the next case starts from no room.
    ASSERT_EQ(RunSync(app_->LeaveRoom()), Error());
  }
}

// Replacing another room's link leaves the current room alone. Replacing the current room's link
// updates only its link fields, and the failed call for "missing" still counts as the third
// service call.
TEST_F(RoomOperationsTest, TheOwnerReplacesTheInviteLink) {
  SignInAlice();
  ASSERT_EQ(RunSync(app_->SelectRoom("r1")), Error());
  const size_t mark = app_->GetLogs().size();
  auto other = RunSync(app_->ReplaceInviteCode("r2"));
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ((*other)->InviteURL, "https://x/join/NEWr2");
  // MakeRoom sets no invite link, so the current room still has an empty one.
  EXPECT_EQ(app_->GetCurrentRoom()->InviteURL, "");  // another room: the current one stays

  auto replaced = RunSync(app_->ReplaceInviteCode("r1"));
  ASSERT_TRUE(replaced.ok()) << replaced.error().Text();
  EXPECT_EQ(ToJson(*replaced), ToJson(app_->GetCurrentRoom()));
  EXPECT_EQ((*replaced)->InviteURL, "https://x/join/NEWr1");
  EXPECT_EQ((*replaced)->DeepLink, "torvik://join/NEWr1");
  EXPECT_EQ((*replaced)->Name, "Room r1");  // only the link is taken from the reply
  EXPECT_TRUE(Logged(mark, "room: invite link replaced room=r1"));

  EXPECT_EQ(RunSync(app_->ReplaceInviteCode("missing")).error().Text(), "room not found");
  EXPECT_TRUE(Logged(mark, "room: replace invite link error: room not found"));
  EXPECT_EQ(rooms_->Count("ReplaceInviteCode"), 3u);
}

// Leaving an owned room deletes it on the service, and leaving another user's room calls
// LeaveRoom. Either way the room, connection, owner flag and tunnel are cleared.
TEST_F(RoomOperationsTest, LeavingDeletesOwnRoomsAndLeavesOthers) {
  SignInAlice();
  struct Case {
    std::string room;
    std::string call;
  };
  for (const Case& c : {Case{"r1", "DeleteRoom r1"}, Case{"r2", "LeaveRoom r2"}}) {
    ASSERT_EQ(RunSync(app_->SelectRoom(c.room)), Error());
    EXPECT_EQ(RunSync(app_->LeaveRoom()), Error());
    EXPECT_EQ(rooms_->Count(c.call), 1u);
    EXPECT_EQ(app_->GetCurrentRoom(), nullptr);
    EXPECT_FALSE(Status().Connected);
    EXPECT_FALSE(Status().IsOwner);
    EXPECT_FALSE(app_->rooms().HasTunnel());
  }
  // A room left before its turn to make an adapter never makes one; any that was made is
  // closed.
  EXPECT_TRUE(Eventually([&] {
    auto all = Adapters();
    return all.size() <= 2 && std::all_of(all.begin(), all.end(),
                                          [](const auto& adapter) { return adapter->Closed(); });
  }));
}

// Logout must close the adapter, drop the Session and room, and reset the balance.
TEST_F(RoomOperationsTest, LogoutEndsTunnelAndSession) {
  SignInAlice();
  ASSERT_EQ(RunSync(app_->SelectRoom("r1")), Error());
  ASSERT_TRUE(Eventually([&] { return Adapters().size() == 1; }));
  RunSync(app_->Logout());
  EXPECT_TRUE(Eventually([&] { return Adapters()[0]->Closed(); }));
  EXPECT_FALSE(Status().Connected);
  EXPECT_EQ(app_->rooms().Session(), nullptr);
  EXPECT_EQ(app_->currentRoom(), nullptr);
  EXPECT_EQ(Status().Balance, 0);  // signed out: no account, no monitor
}

// The first select is held inside GetRoom r1. The second must queue in transitions without reading
// r2, and then run after the first finishes, leaving r2 as the current room.
TEST_F(RoomOperationsTest, ASecondSelectWaitsForTheFirstThenSwitches) {
  SignInAlice();
  rooms_->Hold("r1");
  std::atomic<int> done{0};
  Spawn(io_.executor(), [](App* app, std::atomic<int>* done) -> Awaitable<void> {
    (void)co_await app->SelectRoom("r1");
    ++*done;
  }(app_.get(), &done));
  ASSERT_TRUE(Eventually([&] { return rooms_->Count("GetRoom r1") == 1; }));
  Spawn(io_.executor(), [](App* app, std::atomic<int>* done) -> Awaitable<void> {
    (void)co_await app->SelectRoom("r2");
    ++*done;
  }(app_.get(), &done));
  ASSERT_TRUE(Eventually([&] { return app_->transitions().Waiting() == 1; }));
  EXPECT_EQ(rooms_->Count("GetRoom r2"), 0u);
  rooms_->Release("r1");
  ASSERT_TRUE(Eventually([&] { return done == 2; }));
  EXPECT_EQ(app_->currentRoom()->ID, "r2");
}

// r1's member list is released only after the switch to plain, so its bob entry arrives late and
// must not reach plain's peer table.
TEST_F(RoomOperationsTest, ALatePreloadOfThePreviousRoomChangesNothing) {
  SignInAlice();
  rooms_->Hold("members r1");
  ASSERT_EQ(RunSync(app_->SelectRoom("r1")), Error());
  ASSERT_EQ(RunSync(app_->SelectRoom("plain")), Error());
  ASSERT_TRUE(Eventually([&] { return Status().PeerCount == 2; }));
  rooms_->Release("members r1");
  for (const auto& peer : Status().Peers) EXPECT_NE(peer.Username, "bob-r1");
  // The new room's own table reports to its own Session only.
  app_->PeerJoinedEvent("10.66.2.9", "dave");
  EXPECT_EQ(app_->rooms().Session()->PeerCount(), 1);
}

// A non-owner may invite but not kick. The converted invitations and tariffs are compared as JSON,
// the GetNodes error is logged, and a rename is applied to the current room without setting the
// owner flag.
TEST_F(RoomOperationsTest, QueriesConvertTheServiceRecords) {
  SignInAlice();
  ASSERT_EQ(RunSync(app_->SelectRoom("r2")), Error());
  EXPECT_EQ(RunSync(app_->KickMember("bob")).Text(), "недостаточно прав");
  EXPECT_EQ(RunSync(app_->InviteUser("bob")), Error());
  EXPECT_EQ(ToJson(*RunSync(app_->GetInvitations())),
            R"([{"id":"i1","room_id":"r1","room_name":"Room r1","inviter_name":"carol"}])");
  EXPECT_EQ(ToJson(*RunSync(app_->GetTariffs())),
            R"([{"id":"t1","name":"Basic","max_peers":8,"bandwidth_bps":1000,)"
            R"("price_per_minute":0.5}])");
  const size_t mark = app_->GetLogs().size();
  EXPECT_EQ(RunSync(app_->GetNodes()).error().Text(), "nodes unavailable");
  EXPECT_TRUE(Logged(mark, "GetNodes error: nodes unavailable"));
  EXPECT_EQ(RunSync(app_->UpdateRoom("Renamed", "")), Error());
  EXPECT_EQ(app_->GetCurrentRoom()->Name, "Renamed");
  EXPECT_FALSE(Status().IsOwner);
}

// Each listed room method must be registered on the bridge. PingNode with an empty address still
// answers, with "-1".
TEST_F(RoomOperationsTest, EveryRoomMethodIsBound) {
  Bridge bridge;
  BindApp(bridge, *app_);
  auto names = bridge.Names();
  for (const char* name :
       {"SelectRoom", "JoinByInvite", "AcceptInvitation", "ChangeRoomNode", "SetRoomActive",
        "LeaveRoom", "GetRooms", "UpdateRoom", "ReplaceInviteCode", "CreateRoom", "InviteUser",
        "KickMember", "GetInvitations", "DeclineInvitation", "GetNodes", "PingNode", "GetTariffs",
        "GetTransactions", "PreviewInvite"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  auto answer = RunSync(bridge.Call(Context::Background(), "PingNode", boost::json::array{""}));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "-1");
}

}  // namespace
}  // namespace torvik::core
