#include "tunnel/fuzz/fuzz_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json_read.h"
#include "relay_protocol/messages.h"
#include "room/peer_table.h"

namespace torvik::tunnel::fuzz {

using room::PeerEvents;
using room::PeerTable;
using room::PeerTableHooks;
using room::RoomNetwork;
using room::SessionPeers;
namespace {

namespace json = boost::json;

constexpr std::string_view kSelf = "10.66.0.1";
// The room's network: member addresses 10.66.0.1 to 10.66.0.6, small enough for inputs to
// name all of them.
constexpr std::string_view kRoom = "10.66.0.1/29";

// The member addresses of kRoom, exactly as the table must accept them.
bool IsMember(const std::string& ip) {
  return ip.size() == 9 && ip.starts_with("10.66.0.") && ip[8] >= '1' && ip[8] <= '6';
}

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool IsValidUTF8(std::string_view text) { return ToValidUTF8(text) == text; }

// --- the record decoders -------------------------------------------------------------------

// What a record decoder must make of `parsed` by its documented rules: the text of each
// key in order, or nothing when it must refuse the payload.
std::optional<std::vector<std::string>> ExpectedFields(const Result<json::value>& parsed,
                                                       std::initializer_list<const char*> keys) {
  if (!parsed) return std::nullopt;
  std::vector<std::string> fields(keys.size());
  if (parsed->is_null()) return fields;
  if (!parsed->is_object()) return std::nullopt;
  size_t i = 0;
  for (const char* key : keys) {
    const json::value* v = FindKey(parsed->get_object(), key);
    if (v && !v->is_null()) {
      if (!v->is_string()) return std::nullopt;
      fields[i] = ToValidUTF8(std::string_view(v->get_string().data(), v->get_string().size()));
    }
    ++i;
  }
  return fields;
}

void RequireDecoded(const Error& err, const std::vector<std::string>& got,
                    const std::optional<std::vector<std::string>>& expected) {
  if (!expected) {
    Require(static_cast<bool>(err), "a payload of the wrong shape is refused");
    // The text ends up in the interface ("read auth response: ...").
    Require(!err.Text().empty() && IsValidUTF8(err.Text()), "a refusal has a readable text");
    return;
  }
  Require(!err, "a payload of the right shape decodes");
  Require(got == *expected, "a decoded record holds the texts of its members");
  for (const auto& field : got) Require(IsValidUTF8(field), "decoded texts are valid UTF-8");
}

void CheckDecoders(std::string_view message) {
  auto parsed = ParseJson(message);

  relay_protocol::AuthResponse auth;
  Error err = relay_protocol::DecodeRelayJSON(message, auth);
  RequireDecoded(err, {auth.Status, auth.User, auth.Reason},
                 ExpectedFields(parsed, {"status", "user", "reason"}));

  relay_protocol::SetupReply reply;
  err = relay_protocol::DecodeRelayJSON(message, reply);
  RequireDecoded(err, {reply.Type, reply.Reason}, ExpectedFields(parsed, {"type", "reason"}));
}

// --- the model of the peer table -----------------------------------------------------------

struct ModelPeer {
  std::string user;
  std::string rtt;
  bool online = false;
};
using Model = std::map<std::string, ModelPeer>;

// One join or leave that a message calls for.
struct Step {
  bool join = false;
  std::string ip;
  std::string user;
};

struct Plan {
  std::vector<Step> steps;
  const char* track = nullptr;  // the telemetry event that follows, if any
  bool self_leave = false;      // a "peer_left" for the own address (logged, then ignored)
  bool refused = false;         // named an address outside the room (ignored, logged once)
};

bool ReadPeer(const json::value& value, Step& step) {
  return !JsonObjectReader(value).Read("ip", step.ip).Read("user", step.user).error();
}

// What HandleTunnelControl is documented to do with `message` in a live room.
Plan PlanFor(std::string_view message) {
  Plan plan;
  auto parsed = ParseJson(message);
  if (!parsed) return plan;
  std::string type;
  if (JsonObjectReader(*parsed).Read("type", type).error()) return plan;

  if (type == "peers") {
    // "type" read cleanly, so the payload is an object.
    const json::value* list = FindKey(parsed->get_object(), "peers");
    if (!list || list->is_null()) return plan;
    if (!list->is_array()) return plan;
    std::vector<Step> steps;
    for (const auto& element : list->get_array()) {
      Step step{true};
      if (!ReadPeer(element, step)) return plan;  // one bad member drops the whole list
      steps.push_back(std::move(step));
    }
    for (auto& step : steps) {
      if (IsMember(step.ip)) {
        plan.steps.push_back(std::move(step));
      } else {
        plan.refused = true;
      }
    }
  } else if (type == "peer_joined" || type == "peer_left") {
    Step step{type == "peer_joined"};
    if (!ReadPeer(*parsed, step)) return plan;
    if (!step.join && step.ip == kSelf) {
      plan.self_leave = true;
      return plan;
    }
    if (!IsMember(step.ip)) {
      plan.refused = true;
      return plan;
    }
    plan.track = step.join ? "peer_joined" : "peer_left";
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

// The calls a table is expected to make for one message. Events are lines as
// EventLine writes them.
struct Expected {
  std::vector<std::string> events;
  std::vector<std::string> tracked;
  int joined = 0;
  int left = 0;
};

std::string EventLine(const char* kind, const std::string& ip, const std::string& user) {
  return std::string(kind) + " ip=" + ip + " user=" + user;
}

Expected Apply(const Plan& plan, Model& model) {
  Expected out;
  for (const Step& step : plan.steps) {
    if (step.join) {
      const size_t before = model.size();
      model[step.ip] = ModelPeer{step.user, "", true};
      ++out.joined;
      out.events.push_back(EventLine("joined", step.ip, step.user));
      if (model.size() != before) out.events.push_back("count " + std::to_string(model.size()));
      continue;
    }
    ++out.left;
    auto it = model.find(step.ip);
    std::string user;
    if (it != model.end()) {
      it->second.online = false;
      user = it->second.user;
    }
    out.events.push_back(EventLine("left", step.ip, user));
  }
  if (plan.track && !plan.steps.empty()) {
    out.tracked.push_back(std::string(plan.track) + " " + std::to_string(model.size()));
  }
  return out;
}

// --- the tables under test -----------------------------------------------------------------

// Everything one table called out to since the last Clear.
struct Observed {
  std::vector<std::string> events;
  std::vector<std::string> tracked;
  std::vector<std::string> logs;
  int joined = 0;
  int left = 0;

  bool Empty() const {
    return events.empty() && tracked.empty() && logs.empty() && joined == 0 && left == 0;
  }
};

struct RecordingEvents : PeerEvents {
  explicit RecordingEvents(Observed* o) : observed(o) {}
  void PeerJoined(const std::string& address, const std::string& username) override {
    observed->events.push_back(EventLine("joined", address, username));
  }
  void PeerLeft(const std::string& address, const std::string& username) override {
    observed->events.push_back(EventLine("left", address, username));
  }
  void PeerCountChanged(size_t count) override {
    observed->events.push_back("count " + std::to_string(count));
  }
  Observed* observed;
};

struct CountingSession : SessionPeers {
  explicit CountingSession(Observed* o) : observed(o) {}
  void OnPeerJoined() override { ++observed->joined; }
  void OnPeerLeft() override { ++observed->left; }
  Observed* observed;
};

struct RecordingTracker : telemetry::Tracker {
  void Track(const std::string& name, const telemetry::Attrs& attrs) override {
    auto it = attrs.find("peer_count");
    Require(it != attrs.end() && std::holds_alternative<int64_t>(it->second),
            "telemetry carries the peer count");
    observed->tracked.push_back(name + " " + std::to_string(std::get<int64_t>(it->second)));
  }
  Observed* observed = nullptr;
};

// A table with its recorders; a room switch replaces the table. Not movable: the hooks
// point into it.
struct Side {
  Side() {
    tracker.observed = &observed;
    NewTable();
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  void NewTable() {
    PeerTableHooks hooks;
    hooks.events = std::make_shared<RecordingEvents>(&observed);
    hooks.tracker = &tracker;
    hooks.logf = LogFunc([this](const std::string& line) { observed.logs.push_back(line); });
    table = std::make_unique<PeerTable>(std::move(hooks), *RoomNetwork::Parse(kRoom));
    table->SetSession(std::make_shared<CountingSession>(&observed));
  }

  Observed observed;
  RecordingTracker tracker;
  std::unique_ptr<PeerTable> table;
};

using Row = std::tuple<bool, std::string, std::string, std::string>;  // !online, ip, user, rtt

void RequireTable(PeerTable& table, const Model& model, const char* what) {
  std::vector<Row> want;
  for (const auto& [ip, peer] : model) want.emplace_back(!peer.online, ip, peer.user, peer.rtt);
  std::sort(want.begin(), want.end());  // online first, then by address text

  const auto peers = table.CollectPeers();
  std::vector<Row> got;
  for (const auto& p : peers) got.emplace_back(!p.Online, p.IP, p.Username, p.RTT);
  Require(got == want, what);
  Require(table.Size() == peers.size(), "Size agrees with CollectPeers");
  for (const auto& p : peers) {
    auto entry = table.Find(p.IP);
    Require(entry && entry->info.IP == p.IP && entry->info.Username == p.Username,
            "every listed entry is found under its own address");
  }
  auto self = table.Find(std::string(kSelf));
  Require(self && self->info.Online, "the own entry stays online");
}

// `refusal_logged`: the table has logged its one refusal line before this message.
void RequireCalls(const Observed& got, const Expected& want, const Plan& plan,
                  bool refusal_logged) {
  Require(got.joined == want.joined && got.left == want.left,
          "the Session hears of every join and leave");
  Require(got.tracked == want.tracked, "telemetry follows single joins and leaves");
  const bool first_refusal = plan.refused && !refusal_logged;
  Require(got.logs.empty() == (plan.steps.empty() && !plan.self_leave && !first_refusal),
          "messages that do nothing are dropped silently, and refusals logged once per table");
  for (const auto& line : got.logs) Require(IsValidUTF8(line), "log lines are valid UTF-8");

  Require(got.events == want.events,
          "every join and leave is reported with the peer's address and name, and the count "
          "with every new address");
  for (const auto& line : got.events) Require(IsValidUTF8(line), "event texts are valid UTF-8");
}

class Harness {
 public:
  Harness() {
    auto [ended, cancel_ended] = Context::WithCancel(Context::Background());
    cancel_ended();
    ended_ = ended;
    std::tie(room_, cancel_room_) = Context::WithCancel(Context::Background());
    StartRoom();
  }

  void Message(std::string_view message) {
    CheckDecoders(message);

    side_.observed = {};
    side_.table->HandleTunnelControl(ended_, kSelf, message);
    Require(side_.observed.Empty(), "an ended room calls nobody");
    RequireTable(*side_.table, model_, "an ended room changes nothing");

    const Plan plan = PlanFor(message);
    const Expected want = Apply(plan, model_);
    side_.observed = {};
    side_.table->HandleTunnelControl(room_, kSelf, message);
    RequireCalls(side_.observed, want, plan, refusal_logged_);
    refusal_logged_ = refusal_logged_ || plan.refused;
    RequireTable(*side_.table, model_, "the table follows the messages");
  }

  // As the application does it: the old room ends before its table is replaced.
  void SwitchRoom() {
    cancel_room_();
    ended_ = room_;
    std::tie(room_, cancel_room_) = Context::WithCancel(Context::Background());
    StartRoom();
  }

 private:
  // The own entry, two members from the room's list, one of which answered a ping.
  void StartRoom() {
    const std::vector<api::RoomMember> members = {{"anna", "10.66.0.2/24"},
                                                  {"boris", "10.66.0.3/24"}};
    side_.NewTable();
    refusal_logged_ = false;
    Require(side_.table->AddSelf(kRoom, "me"), "the own address parses");
    Require(side_.table->PreloadMembers(members) == 2, "members are preloaded");
    side_.table->RecordPing(room_, "10.66.0.3", "5ms");
    side_.observed = {};
    model_ = {{"10.66.0.1", {"me", "", true}},
              {"10.66.0.2", {"anna", "", false}},
              {"10.66.0.3", {"boris", "5ms", true}}};
    RequireTable(*side_.table, model_, "a new room starts from its members");
  }

  Side side_;
  Model model_;
  bool refusal_logged_ = false;  // by the current table
  Context room_;
  CancelFunc cancel_room_;
  Context ended_;
};

}  // namespace

void CheckTunnelControl(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Harness harness;
  if (input.find('\0') == std::string_view::npos) {
    harness.Message(input);
    return;
  }
  for (;;) {
    const size_t end = input.find('\0');
    const std::string_view message = input.substr(0, end);
    if (message.empty()) {
      harness.SwitchRoom();
    } else {
      harness.Message(message);
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
}

}  // namespace torvik::tunnel::fuzz
