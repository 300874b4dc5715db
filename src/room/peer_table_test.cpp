/*
 * Tests PeerTable through recorders of everything it calls out to: a counting Session, a
 * PeerEvents that turns each call into a text line, a tracker keeping event names and peer counts,
 * and a captured log. Most tests drive a table without a room network through Control or direct
 * calls, then compare entries, log lines, events and counts; a subclass adds a table bounded to a
 * /29 network. The ping tests run PingAllPeers on an io_context with a fake clock and pinger and
 * move time by hand.
 */
#include "room/peer_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "base/testing/drain.h"
#include "room/ping_fake.h"

namespace torvik::room {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An entry as one line: "anna 10.66.0.2 rtt=12ms online".
std::string Show(const PeerInfo& p) {
  // An empty RTT leaves "rtt=" followed by a space and the state.
  return p.Username + " " + p.IP + " rtt=" + p.RTT + (p.Online ? " online" : " offline");
}
std::vector<std::string> Show(const std::vector<PeerInfo>& peers) {
  std::vector<std::string> lines;
  for (const auto& p : peers) lines.push_back(Show(p));
  return lines;
}

// Atomic counters because the room-switch test calls the table, and so the Session, from a second
// thread.
struct CountingSession : SessionPeers {
  void OnPeerJoined() override { ++joined; }
  void OnPeerLeft() override { ++left; }
  std::atomic<int> joined{0};
  std::atomic<int> left{0};
};

// Every event of the table as a line: "joined 10.66.0.2 anna", "left 10.66.0.2 anna",
// "count 3".
struct RecordingEvents : PeerEvents {
  void PeerJoined(const std::string& address, const std::string& username) override {
    Add("joined " + address + " " + username);
  }
  void PeerLeft(const std::string& address, const std::string& username) override {
    Add("left " + address + " " + username);
  }
  void PeerCountChanged(size_t count) override { Add("count " + std::to_string(count)); }

  // Locked for the same reason: events may arrive from the reader thread.
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Empties the record, so each check sees only what happened since the last Take.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct RecordingTracker : telemetry::Tracker {
  void Track(const std::string& name, const telemetry::Attrs& attrs) override {
    std::lock_guard lock(mu);
    events.push_back(name);
    if (auto it = attrs.find("peer_count"); it != attrs.end()) {
      // Keeps peer_count only when present; std::get throws if it does not hold an int64_t.
      counts.push_back(std::get<int64_t>(it->second));
    }
  }
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<int64_t> counts;
};

// A table wired to recorders of everything it calls out to.
class PeerTableTest : public ::testing::Test {
 protected:
  // Every test starts with the counting Session attached, so joins and departures are counted from
  // the first call.
  PeerTableTest() : table_(Hooks()) { table_.SetSession(session_); }

  PeerTableHooks Hooks() {
    PeerTableHooks hooks;
    hooks.events = events_;
    hooks.tracker = &tracker_;
    hooks.logf = LogFunc([this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    });
    hooks.clock = &clock_;
    hooks.pinger = pinger_;
    return hooks;
  }

  // Goes through room_, which these tests never cancel, with kSelf as the own address.
  void Control(std::string_view message) { table_.HandleTunnelControl(room_, kSelf, message); }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    // Takes and clears, so a bare Logs() call discards setup lines before the step under test.
    return std::exchange(logs_, {});
  }
  std::vector<std::string> Events() { return events_->Take(); }
  // Dereferences Find: the address must be in the table.
  std::string Rtt(const std::string& address) { return table_.Find(address)->info.RTT; }

  static constexpr const char* kSelf = "10.66.0.1";

  FakeClock clock_;
  std::shared_ptr<FakePinger> pinger_ = std::make_shared<FakePinger>();
  std::shared_ptr<CountingSession> session_ = std::make_shared<CountingSession>();
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  RecordingTracker tracker_;
  Context room_ = Context::Background();
  std::mutex mu_;
  std::vector<std::string> logs_;
  // Declared last: its initializer calls Hooks(), which reads the recorders, clock and pinger
  // above, so they must already be built.
  PeerTable table_;
};

// The list logs each peer before its join, each join raises the count by one, and a "peers" list
// is never tracked.
TEST_F(PeerTableTest, PeersMessageAddsEveryListedPeerWithoutTelemetry) {
  Control(R"({"type":"peers","peers":[{"ip":"10.66.0.2","user":"anna"},)"
          R"({"ip":"10.66.0.3","user":"boris"}]})");

  EXPECT_THAT(Logs(), ElementsAre("tunnel: existing peer ip=10.66.0.2 user=anna",
                                  "peer: joined username=\"anna\" ip=10.66.0.2",
                                  "tunnel: existing peer ip=10.66.0.3 user=boris",
                                  "peer: joined username=\"boris\" ip=10.66.0.3"));
  EXPECT_THAT(Show(table_.CollectPeers()),
              ElementsAre("anna 10.66.0.2 rtt= online", "boris 10.66.0.3 rtt= online"));
  EXPECT_EQ(session_->joined, 2);
  EXPECT_THAT(tracker_.events, IsEmpty());
  EXPECT_THAT(Events(),
              ElementsAre("joined 10.66.0.2 anna", "count 1", "joined 10.66.0.3 boris", "count 2"));
}

// A second join of the same address resets its RTT from "12ms" and its failure count from 1, is
// tracked again, but leaves the count at 2.
TEST_F(PeerTableTest, PeerJoinedReplacesTheEntryAndCountsAgain) {
  table_.AddSelf("10.66.0.1/24", "me");
  Control(R"({"type":"peer_joined","ip":"10.66.0.2","user":"anna"})");
  table_.RecordPing(room_, "10.66.0.2", "12ms");
  table_.RecordPing(room_, "10.66.0.2", "timeout");
  Logs();

  Control(R"({"type":"peer_joined","ip":"10.66.0.2","user":"anna"})");

  EXPECT_THAT(Logs(), ElementsAre("tunnel: peer_joined ip=10.66.0.2 user=anna",
                                  "peer: joined username=\"anna\" ip=10.66.0.2"));
  auto entry = table_.Find("10.66.0.2");
  EXPECT_EQ(Show(entry->info), "anna 10.66.0.2 rtt= online");
  EXPECT_EQ(entry->pingFails, 0);
  EXPECT_EQ(session_->joined, 2);
  EXPECT_THAT(tracker_.events, ElementsAre("peer_joined", "peer_joined"));
  EXPECT_THAT(tracker_.counts, ElementsAre(2, 2));  // the own entry counts too
  // The count changed with the own entry and the first join, not with the second.
  EXPECT_THAT(Events(),
              ElementsAre("count 1", "joined 10.66.0.2 anna", "count 2", "joined 10.66.0.2 anna"));
}

// peer_left keeps the entry and its last RTT and is tracked; the count stays, so no count event
// follows.
TEST_F(PeerTableTest, PeerLeftTurnsTheEntryOfflineAndKeepsItsRtt) {
  Control(R"({"type":"peer_joined","ip":"10.66.0.2","user":"anna"})");
  table_.RecordPing(room_, "10.66.0.2", "12ms");
  Logs();
  Events();

  Control(R"({"type":"peer_left","ip":"10.66.0.2"})");

  EXPECT_THAT(Logs(), ElementsAre("tunnel: peer_left ip=10.66.0.2",
                                  "peer: left username=\"anna\" ip=10.66.0.2"));
  EXPECT_EQ(Show(table_.Find("10.66.0.2")->info), "anna 10.66.0.2 rtt=12ms offline");
  EXPECT_EQ(session_->left, 1);
  EXPECT_THAT(tracker_.events, ElementsAre("peer_joined", "peer_left"));
  EXPECT_THAT(Events(), ElementsAre("left 10.66.0.2 anna"));  // entries stay: no count change
}

// An unknown departure adds no entry but still reaches Session, events and tracker, with an empty
// name and a peer_count of 0.
TEST_F(PeerTableTest, PeerLeftOfAnUnknownAddressComesWithoutAName) {
  Control(R"({"type":"peer_left","ip":"10.66.0.9"})");

  EXPECT_THAT(Logs(), ElementsAre("tunnel: peer_left ip=10.66.0.9",
                                  "peer: left username=\"\" ip=10.66.0.9"));
  EXPECT_EQ(session_->left, 1);
  EXPECT_THAT(tracker_.events, ElementsAre("peer_left"));
  EXPECT_THAT(tracker_.counts, ElementsAre(0));
  EXPECT_THAT(Events(), ElementsAre("left 10.66.0.9 "));
  EXPECT_EQ(table_.Size(), 0u);
}

TEST_F(PeerTableTest, PeerLeftOfTheOwnAddressIsIgnored) {
  table_.AddSelf("10.66.0.1/24", "me");

  // The self check applies before anything else, so nothing is counted, tracked or reported.
  Control(R"({"type":"peer_left","ip":"10.66.0.1"})");

  EXPECT_THAT(Logs(), ElementsAre("tunnel: ignoring peer_left for self ip=10.66.0.1 (reconnect "
                                  "race)"));
  EXPECT_TRUE(table_.Find("10.66.0.1")->info.Online);
  EXPECT_EQ(session_->left, 0);
  EXPECT_THAT(tracker_.events, IsEmpty());
  EXPECT_THAT(Events(), ElementsAre("count 1"));  // of AddSelf only

  // Without a known own address nothing is mistaken for it.
  table_.HandleTunnelControl(room_, "", R"({"type":"peer_left","ip":""})");
  // The empty address is then an unknown departure like any other and counts once.
  EXPECT_EQ(session_->left, 1);
}

// Covers bad JSON, non-object values, a non-string or unknown type, a type in other case, bad
// lists and fields, and trailing text; each must leave no entry and no log line.
TEST_F(PeerTableTest, MessagesThatDoNotDecodeOrAreOfOtherTypesChangeNothing) {
  for (const char* message : {
           "",
           "not json",
           "[]",
           "42",
           R"("peers")",
           R"({"type":7})",
           R"({"type":"ready"})",
           R"({"type":"error","reason":"room is full"})",
           R"({"type":"PEER_JOINED","ip":"x"})",
           R"({"type":"peers","peers":{}})",
           R"({"type":"peers","peers":[{"ip":1}]})",
           R"({"type":"peers","peers":[{"ip":"10.66.0.2","user":"a"},7]})",
           R"({"type":"peer_joined","ip":"10.66.0.2","user":false})",
           R"({"type":"peer_left","ip":["10.66.0.2"]})",
           R"({"type":"peer_joined"} trailing)",
       }) {
    SCOPED_TRACE(message);
    Control(message);
    EXPECT_EQ(table_.Size(), 0u);
    EXPECT_THAT(Logs(), IsEmpty());
  }
  EXPECT_EQ(session_->joined + session_->left, 0);
  EXPECT_THAT(tracker_.events, IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
}

// Only keys ignore case, the type value is matched exactly, and unknown keys such as "extra" are
// skipped.
TEST_F(PeerTableTest, KeysMatchWithoutRegardToCase) {
  Control(R"({"TYPE":"peer_joined","Ip":"10.66.0.2","USER":"anna","extra":1})");
  EXPECT_EQ(table_.Find("10.66.0.2")->info.Username, "anna");
}

TEST_F(PeerTableTest, DirectCallsReportLikeTheRelayButTrackNothing) {
  table_.PeerJoinedEvent("10.66.0.2", "anna");
  table_.PeerLeftEvent("10.66.0.2");
  table_.PeerLeftEvent("10.66.0.9");
  EXPECT_THAT(Events(), ElementsAre("joined 10.66.0.2 anna", "count 1", "left 10.66.0.2 anna",
                                    "left 10.66.0.9 "));
  EXPECT_EQ(session_->joined, 1);
  EXPECT_EQ(session_->left, 2);
  EXPECT_THAT(tracker_.events, IsEmpty());
}

TEST_F(PeerTableTest, PingResultsShapeTheRtt) {
  table_.PeerJoinedEvent("10.66.0.2", "anna");
  struct Step {
    const char* result;
    const char* rtt;
    int fails;
  };
  // Two timeouts keep the last time and the third shows "timeout"; "?" resets the failures but
  // keeps "timeout" shown, and the next real answer replaces it.
  for (const Step& s :
       {Step{"12ms", "12ms", 0}, Step{"timeout", "12ms", 1}, Step{"timeout", "12ms", 2},
        Step{"timeout", "timeout", 3}, Step{"timeout", "timeout", 4}, Step{"?", "timeout", 0},
        Step{"<1ms", "<1ms", 0}}) {
    SCOPED_TRACE(s.result);
    table_.RecordPing(room_, "10.66.0.2", s.result);
    EXPECT_EQ(Rtt("10.66.0.2"), s.rtt);
    EXPECT_EQ(table_.Find("10.66.0.2")->pingFails, s.fails);
  }
  table_.RecordPing(room_, "10.66.0.9", "5ms");  // unknown address: nothing
  EXPECT_EQ(table_.Size(), 1u);
}

TEST_F(PeerTableTest, PingsOfOfflinePeers) {
  table_.PeerJoinedEvent("10.66.0.2", "anna");
  table_.RecordPing(room_, "10.66.0.2", "12ms");
  table_.PeerLeftEvent("10.66.0.2");
  Logs();
  Events();
  const int joined = session_->joined, left = session_->left;

  // A timeout of an offline entry clears its RTT at once instead of counting failures down.
  table_.RecordPing(room_, "10.66.0.2", "timeout");
  EXPECT_EQ(Show(table_.Find("10.66.0.2")->info), "anna 10.66.0.2 rtt= offline");

  // An answer turns the entry online again without a Session call or an event; only a log line
  // tells.
  table_.RecordPing(room_, "10.66.0.2", "7ms");
  EXPECT_EQ(Show(table_.Find("10.66.0.2")->info), "anna 10.66.0.2 rtt=7ms online");
  EXPECT_THAT(Logs(), ElementsAre("peer: 10.66.0.2 reachable via ping — marking online"));
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(session_->joined, joined);
  EXPECT_EQ(session_->left, left);

  // "?" also brings a peer back, without touching its time.
  table_.PeerLeftEvent("10.66.0.2");
  table_.RecordPing(room_, "10.66.0.2", "?");
  EXPECT_EQ(Show(table_.Find("10.66.0.2")->info), "anna 10.66.0.2 rtt=7ms online");
}

TEST_F(PeerTableTest, CollectPeersListsOnlineFirstThenByAddressText) {
  table_.PeerJoinedEvent("10.66.0.2", "b");
  table_.PeerJoinedEvent("10.66.0.1", "a");
  table_.PeerLeftEvent("10.66.0.1");
  table_.PeerJoinedEvent("10.66.0.10", "c");
  auto peers = table_.CollectPeers();
  std::vector<std::string> order;
  for (const auto& p : peers) order.push_back(p.IP);
  EXPECT_THAT(order, ElementsAre("10.66.0.10", "10.66.0.2", "10.66.0.1"));
}

TEST_F(PeerTableTest, ALostConnectionTurnsEveryOnlineEntryOffline) {
  table_.AddSelf("10.66.0.1/24", "me");
  table_.PeerJoinedEvent("10.66.0.2", "anna");
  table_.PeerJoinedEvent("10.66.0.3", "boris");
  table_.PeerLeftEvent("10.66.0.3");
  const int left = session_->left;

  // Two entries were online, the own one and anna's; boris was already offline and does not count.
  EXPECT_EQ(table_.OnTunnelDisconnect(room_), 2);
  EXPECT_EQ(session_->left, left + 2);
  for (const auto& peer : table_.CollectPeers()) EXPECT_FALSE(peer.Online) << peer.IP;
  // Nothing is online any more, so a repeat marks none.
  EXPECT_EQ(table_.OnTunnelDisconnect(room_), 0);
}

TEST_F(PeerTableTest, PreloadAddsOfflineMembersWhoseAddressIsNotKnownYet) {
  EXPECT_TRUE(table_.AddSelf("10.66.0.1/24", "me"));
  // Without a prefix the text does not parse as CIDR and nothing is added.
  EXPECT_FALSE(table_.AddSelf("10.66.0.1", "me"));
  table_.PeerJoinedEvent("10.66.0.2", "anna");
  Events();

  const std::vector<api::RoomMember> members = {
      {"me", "10.66.0.1/24"},   {"anna", "10.66.0.2/24"}, {"boris", "10.66.0.3/24"},
      {"nobody", ""},           {"broken", "10.66.0.4"},  {"boris-again", "10.66.0.3/24"},
      {"carl", "10.66.0.10/24"}};
  // Only boris and carl are new: me and anna exist, nobody has no address, broken has no prefix,
  // and boris-again repeats an address added in this same call.
  EXPECT_EQ(table_.PreloadMembers(members), 2u);

  EXPECT_THAT(Show(table_.CollectPeers()),
              ElementsAre("me 10.66.0.1 rtt= online", "anna 10.66.0.2 rtt= online",
                          "carl 10.66.0.10 rtt= offline", "boris 10.66.0.3 rtt= offline"));
  EXPECT_THAT(Events(), ElementsAre("count 4"));  // one count for the whole preload
  EXPECT_EQ(table_.PreloadMembers(members), 0u);
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(session_->joined, 1);  // preloaded members are not joins
}

// The table of a room on 10.66.0.0/29: member addresses 10.66.0.1 to 10.66.0.6.
class RoomNetworkTableTest : public PeerTableTest {
 protected:
  // The own entry is added here and its log line and count event are cleared, so each test sees
  // only its own.
  RoomNetworkTableTest() : bounded_(Hooks(), *RoomNetwork::Parse("10.66.0.1/29")) {
    bounded_.SetSession(session_);
    EXPECT_TRUE(bounded_.AddSelf("10.66.0.1/29", "me"));
    Logs();
    Events();
  }
  // Hides the base Control, so these tests talk to the bounded table.
  void Control(std::string_view message) { bounded_.HandleTunnelControl(room_, kSelf, message); }

  PeerTable bounded_;
};

TEST_F(RoomNetworkTableTest,
       AddressesThatAreNoMemberOfTheRoomNetworkChangeNothingAndAreLoggedOnce) {
  const std::vector<std::string> refused = {
      "10.66.0.7",     // the network's broadcast address
      "10.66.0.0",     // the network's own address
      "10.66.0.8",     // the next network
      "192.168.1.10",  // the host's LAN
      "010.66.0.2",    // not as the relay writes addresses
      "10.66.0.2/29", "", "::1", "anna",
  };
  // Both preloaded addresses lie outside the member range and are refused too.
  const std::vector<api::RoomMember> members = {{"x", "10.66.0.9/29"}, {"y", "10.66.0.7/29"}};
  // Each refused address goes through all three message types; none may reach the Session, events
  // or tracker.
  for (const auto& ip : refused) {
    SCOPED_TRACE(ip);
    Control(Format(R"({"type":"peers","peers":[{"ip":"%s","user":"x"}]})", ip));
    Control(Format(R"({"type":"peer_joined","ip":"%s","user":"x"})", ip));
    Control(Format(R"({"type":"peer_left","ip":"%s"})", ip));
  }
  EXPECT_EQ(bounded_.PreloadMembers(members), 0u);
  EXPECT_FALSE(bounded_.AddSelf("10.66.0.9/29", "me"));

  EXPECT_THAT(Show(bounded_.CollectPeers()), ElementsAre("me 10.66.0.1 rtt= online"));
  EXPECT_EQ(session_->joined, 0);
  EXPECT_EQ(session_->left, 0);  // an outside departure would miscount the Session
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_THAT(tracker_.events, IsEmpty());
  EXPECT_THAT(Logs(), ElementsAre("peer: ignoring \"10.66.0.7\": not a member address of the "
                                  "room network 10.66.0.0/29 (further ones are not logged)"));
}

TEST_F(RoomNetworkTableTest, ARelayAnnouncingMorePeersThanTheNetworkHoldsFillsItAndNoMore) {
  // Every address from 10.66.0.0 to 10.66.1.255, twice, in one message and one by one.
  std::string list;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 512; ++i) {
      if (!list.empty()) list += ',';
      list += Format(R"({"ip":"10.66.%d.%d","user":"u%d"})", i / 256, i % 256, i);
    }
  }
  // The list holds 1024 entries: 512 addresses twice.
  Control(R"({"type":"peers","peers":[)" + list + "]}");
  for (int i = 0; i < 512; ++i) {
    Control(
        Format(R"({"type":"peer_joined","ip":"10.66.%d.%d","user":"v%d"})", i / 256, i % 256, i));
  }

  const auto peers = bounded_.CollectPeers();
  // Six entries, one per member address, however many announcements came.
  EXPECT_EQ(peers.size(), 6u);
  EXPECT_EQ(peers.size(), RoomNetwork::Parse("10.66.0.1/29")->HostCount());
  for (const auto& peer : peers) {
    EXPECT_TRUE(RoomNetwork::Parse("10.66.0.1/29")->IsHost(peer.IP)) << peer.IP;
  }
  // The six member addresses (ours among them), each announced twice in the list and once
  // alone.
  EXPECT_EQ(session_->joined, 18);
  // Only the six single peer_joined messages that landed are tracked; the list adds none.
  EXPECT_EQ(tracker_.events.size(), 6u);
  size_t ignored = 0;
  for (const auto& line : Logs()) {
    if (line.starts_with("peer: ignoring")) ++ignored;
  }
  EXPECT_EQ(ignored, 1u);
}

// Once the room's context is cancelled, list, join, leave, ping and disconnect all leave the table
// as the one earlier join made it.
TEST_F(PeerTableTest, NothingOfACancelledRoomTouchesTheTableOrTheSession) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  table_.HandleTunnelControl(ctx, kSelf, R"({"type":"peer_joined","ip":"10.66.0.2","user":"a"})");
  Logs();
  Events();
  cancel();

  for (const char* message : {R"({"type":"peers","peers":[{"ip":"10.66.0.3","user":"b"}]})",
                              R"({"type":"peer_joined","ip":"10.66.0.4","user":"c"})",
                              R"({"type":"peer_left","ip":"10.66.0.2"})"}) {
    table_.HandleTunnelControl(ctx, kSelf, message);
  }
  table_.RecordPing(ctx, "10.66.0.2", "5ms");
  EXPECT_EQ(table_.OnTunnelDisconnect(ctx), 0);

  EXPECT_THAT(Show(table_.CollectPeers()), ElementsAre("a 10.66.0.2 rtt= online"));
  EXPECT_EQ(session_->joined, 1);
  EXPECT_EQ(session_->left, 0);
  EXPECT_THAT(Logs(), IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
  // Only the join made before the cancel was tracked.
  EXPECT_THAT(tracker_.events, ElementsAre("peer_joined"));
}

// A room switch while the old room's relay reader is busy: once the switch has cancelled
// the room, the old reader changes nothing and never reaches the next room's Session.
TEST_F(PeerTableTest, ARoomSwitchRacingTheOldReaderLeavesTheNewRoomClean) {
  // Repeated to give the race between the reader and the switch many chances to show.
  for (int round = 0; round < 50; ++round) {
    auto [old_room, cancel_old] = Context::WithCancel(Context::Background());
    auto old_session = std::make_shared<CountingSession>();
    table_.SetSession(old_session);
    std::atomic<bool> started{false};
    // The reader holds its own copy of the old room's context, as a room's task would.
    std::thread reader([&, ctx = old_room] {
      for (int i = 0; i < 200; ++i) {
        table_.HandleTunnelControl(
            ctx, kSelf, Format(R"({"type":"peer_joined","ip":"10.66.1.%d","user":"x"})", i % 250));
        table_.HandleTunnelControl(ctx, kSelf, R"({"type":"peer_left","ip":"10.66.1.1"})");
        // Set after the first pair of messages, so the cancel below lands while the reader is
        // still sending.
        started = true;
      }
    });
    while (!started) std::this_thread::yield();

    // Cancel first, then snapshot and swap the Session: from here on nothing of the old room may
    // change the table.
    cancel_old();
    const auto at_switch = Show(table_.CollectPeers());
    auto new_session = std::make_shared<CountingSession>();
    table_.SetSession(new_session);
    reader.join();

    // The entries at the switch are exactly the entries after the reader finished.
    EXPECT_EQ(Show(table_.CollectPeers()), at_switch);
    EXPECT_EQ(new_session->joined + new_session->left, 0);
  }
}

// Runs `task` on `io` and reports when it has finished.
std::shared_ptr<std::atomic<bool>> Start(asio::io_context& io, Awaitable<void> task) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(io, std::move(task), [finished](std::exception_ptr) { *finished = true; });
  return finished;
}

using torvik::test::Drain;

TEST_F(PeerTableTest, PingTaskPingsEveryPeerButTheUserAtOnceAndEveryFiveSeconds) {
  table_.AddSelf("10.66.0.1/24", "me");
  table_.PeerJoinedEvent("10.66.0.2", "anna");
  // boris is preloaded offline, so the first pass must bring him online; the odd address is kept
  // because direct calls are unchecked and this table has no network.
  table_.PreloadMembers({{"boris", "10.66.0.3/24"}});
  table_.PeerJoinedEvent("not-an-address", "odd");
  pinger_->SetResult("10.66.0.2", {"12ms", "reply 2"});
  pinger_->SetResult("10.66.0.3", {"<1ms", "reply 3"});
  Logs();

  asio::io_context io;
  auto [room, cancel] = Context::WithCancel(Context::Background());
  auto finished = Start(io, table_.PingAllPeers(room, kSelf));
  Drain(io);

  EXPECT_THAT(pinger_->Calls(), ElementsAre("10.66.0.2", "10.66.0.3"));
  auto logs = Logs();
  // Start and tick lines in order, then four result lines in any order because the pings run in
  // parallel.
  ASSERT_EQ(logs.size(), 6u);
  EXPECT_EQ(logs[0], "ping: task started (every 5s)");
  EXPECT_EQ(logs[1], "ping: tick, peers: [10.66.0.2 10.66.0.3 not-an-address]");
  EXPECT_THAT(std::vector<std::string>(logs.begin() + 2, logs.end()),
              ::testing::UnorderedElementsAre("ping 10.66.0.2: rtt=12ms raw=\"reply 2\"",
                                              "ping 10.66.0.3: rtt=<1ms raw=\"reply 3\"",
                                              "peer: 10.66.0.3 reachable via ping — marking online",
                                              "ping not-an-address: rtt=timeout raw=\"\""));
  EXPECT_EQ(Rtt("10.66.0.2"), "12ms");
  EXPECT_TRUE(table_.Find("10.66.0.3")->info.Online);
  // The odd address got a timeout and now counts one failure.
  EXPECT_EQ(table_.Find("not-an-address")->pingFails, 1);

  // Four seconds is short of the tick, so no new pass; one more second reaches it and pings both
  // addresses again.
  clock_.Advance(4s);
  Drain(io);
  EXPECT_EQ(pinger_->Calls().size(), 2u);
  clock_.Advance(1s);
  Drain(io);
  EXPECT_EQ(pinger_->Calls().size(), 4u);

  cancel();
  io.restart();
  io.run_for(std::chrono::seconds(5));  // returns as soon as the task has ended
  EXPECT_TRUE(*finished);
  EXPECT_EQ(Logs().back(), "ping: task stopped");
}

TEST_F(PeerTableTest, ASlowPassDelaysTheNextOneAndDropsTheTicksItMissed) {
  table_.PeerJoinedEvent("10.66.0.2", "anna");
  // Held pings do not return until Release, so the first pass stays open.
  pinger_->Hold();
  asio::io_context io;
  auto [room, cancel] = Context::WithCancel(Context::Background());
  auto finished = Start(io, table_.PingAllPeers(room, kSelf));
  Drain(io);
  EXPECT_EQ(pinger_->Calls().size(), 1u);

  clock_.Advance(12s);  // the ticks at 5 s and 10 s fall due while the pass still runs
  Drain(io);
  EXPECT_EQ(pinger_->Calls().size(), 1u);
  pinger_->Release();
  Drain(io);
  clock_.Advance(0s);  // the owed tick is due now: the next pass starts without waiting
  Drain(io);
  // One pass serves both missed ticks; the following one comes at 15 s, not sooner.
  EXPECT_EQ(pinger_->Calls().size(), 2u);
  clock_.Advance(2s);
  Drain(io);
  EXPECT_EQ(pinger_->Calls().size(), 2u);
  clock_.Advance(1s);  // 15 s
  Drain(io);
  EXPECT_EQ(pinger_->Calls().size(), 3u);

  cancel();
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(*finished);
}

TEST_F(PeerTableTest, EndingTheRoomEndsAPassWithoutRecordingItsResults) {
  table_.PeerJoinedEvent("10.66.0.2", "anna");
  table_.RecordPing(room_, "10.66.0.2", "12ms");
  pinger_->Hold();
  asio::io_context io;
  auto [room, cancel] = Context::WithCancel(Context::Background());
  auto finished = Start(io, table_.PingAllPeers(room, kSelf));
  Drain(io);
  Logs();

  // The cancel ends the held ping; its result is neither logged nor recorded.
  cancel();
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(*finished);
  EXPECT_THAT(Logs(), ElementsAre("ping: task stopped"));
  // Still the values from before the pass.
  EXPECT_EQ(table_.Find("10.66.0.2")->pingFails, 0);
  EXPECT_EQ(Rtt("10.66.0.2"), "12ms");
  // Ending the task left no ticker timer behind on the fake clock.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

}  // namespace
}  // namespace torvik::room
