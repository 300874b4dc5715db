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
#include "tunnel/peer_table.h"
#include "tunnel/relay_messages.h"

namespace torvik::tunnel::fuzz {
namespace {

namespace json = boost::json;

constexpr std::string_view kSelf = "10.66.0.1";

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

  AuthResponse auth;
  Error err = DecodeRelayJSON(message, auth);
  RequireDecoded(err, {auth.Status, auth.User, auth.Reason},
                 ExpectedFields(parsed, {"status", "user", "reason"}));

  SetupReply reply;
  err = DecodeRelayJSON(message, reply);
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
    plan.steps = std::move(steps);
  } else if (type == "peer_joined" || type == "peer_left") {
    Step step{type == "peer_joined"};
    if (!ReadPeer(*parsed, step)) return plan;
    if (!step.join && step.ip == kSelf) {
      plan.self_leave = true;
      return plan;
    }
    plan.track = step.join ? "peer_joined" : "peer_left";
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

// The calls a table is expected to make for one message.
struct Expected {
  struct Event {
    std::string name, ip, user;
  };
  std::vector<Event> events;
  std::vector<std::string> tracked;
  int joined = 0;
  int left = 0;
};

Expected Apply(const Plan& plan, Model& model) {
  Expected out;
  for (const Step& step : plan.steps) {
    if (step.join) {
      model[step.ip] = ModelPeer{step.user, "", true};
      ++out.joined;
      out.events.push_back({"peer:joined", step.ip, step.user});
      continue;
    }
    ++out.left;
    auto it = model.find(step.ip);
    if (it == model.end()) continue;
    it->second.online = false;
    if (!it->second.user.empty()) out.events.push_back({"peer:left", step.ip, it->second.user});
  }
  if (plan.track && !plan.steps.empty()) {
    out.tracked.push_back(std::string(plan.track) + " " + std::to_string(model.size()));
  }
  return out;
}

// --- the tables under test -----------------------------------------------------------------

// Everything one table called out to since the last Clear.
struct Observed {
  struct Toast {
    std::string title, body;
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> events;
  std::vector<Toast> toasts;
  std::vector<std::string> tracked;
  std::vector<std::string> logs;
  int joined = 0;
  int left = 0;

  bool Empty() const {
    return events.empty() && toasts.empty() && tracked.empty() && logs.empty() && joined == 0 &&
           left == 0;
  }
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

// One table and its recorders. Not movable: the hooks point into it.
struct Side {
  explicit Side(bool visible) {
    tracker.observed = &observed;
    PeerTableHooks hooks;
    hooks.emit = [this](const std::string& name, const std::vector<std::string>& values) {
      observed.events.emplace_back(name, values);
    };
    hooks.toast = [this](const std::string& title, const std::string& body) {
      observed.toasts.push_back({title, body});
    };
    hooks.window_visible = [visible] { return visible; };
    hooks.tracker = &tracker;
    hooks.logf = LogFunc([this](const std::string& line) { observed.logs.push_back(line); });
    table = std::make_unique<PeerTable>(std::move(hooks));
    table->SetSession(std::make_shared<CountingSession>(&observed));
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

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

void RequireCalls(const Observed& got, const Expected& want, const Plan& plan, bool visible) {
  Require(got.joined == want.joined && got.left == want.left,
          "the Session hears of every join and leave");
  Require(got.tracked == want.tracked, "telemetry follows single joins and leaves");
  Require(got.logs.empty() == (plan.steps.empty() && !plan.self_leave),
          "messages that do nothing are dropped silently");
  for (const auto& line : got.logs) Require(IsValidUTF8(line), "log lines are valid UTF-8");

  if (!visible) {
    Require(got.events.empty(), "a hidden window gets no events");
    Require(got.toasts.size() == want.events.size(), "a hidden window gets a toast per event");
    for (size_t i = 0; i < got.toasts.size(); ++i) {
      const auto& toast = got.toasts[i];
      Require(IsValidUTF8(toast.title) && IsValidUTF8(toast.body), "toasts are valid UTF-8");
      Require(toast.title.starts_with(want.events[i].user), "a toast names the peer");
    }
    return;
  }
  Require(got.toasts.empty(), "a visible window gets no toasts");
  Require(got.events.size() == want.events.size(), "a visible window gets every event");
  for (size_t i = 0; i < got.events.size(); ++i) {
    const auto& [name, values] = got.events[i];
    Require(name == want.events[i].name && values.size() == 1, "events are named and have a value");
    Require(IsValidUTF8(values[0]), "event values are valid UTF-8");
    auto value = ParseJson(values[0]);
    Require(value && value->is_object(), "an event value is a JSON object");
    std::string ip, user;
    Require(!JsonObjectReader(*value).Read("ip", ip).Read("username", user).error(),
            "an event value has texts");
    Require(ip == want.events[i].ip && user == want.events[i].user,
            "an event carries the peer's address and name");
  }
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

    for (Side* side : {&shown_, &hidden_}) {
      side->observed = {};
      side->table->HandleTunnelControl(ended_, kSelf, message);
      Require(side->observed.Empty(), "an ended room calls nobody");
      RequireTable(*side->table, model_, "an ended room changes nothing");
    }

    const Plan plan = PlanFor(message);
    const Expected want = Apply(plan, model_);
    for (Side* side : {&shown_, &hidden_}) {
      side->observed = {};
      side->table->HandleTunnelControl(room_, kSelf, message);
      RequireCalls(side->observed, want, plan, side == &shown_);
      RequireTable(*side->table, model_, "the table follows the messages");
    }
  }

  // As App does it: the old room ends before its table is reset.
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
    for (Side* side : {&shown_, &hidden_}) {
      const uint64_t generation = side->table->Reset();
      Require(side->table->AddSelf("10.66.0.1/24", "me"), "the own address parses");
      Require(side->table->PreloadMembers(generation, members) == 2, "members are preloaded");
      side->table->RecordPing(room_, "10.66.0.3", "5ms");
      side->observed = {};
    }
    model_ = {{"10.66.0.1", {"me", "", true}},
              {"10.66.0.2", {"anna", "", false}},
              {"10.66.0.3", {"boris", "5ms", true}}};
    for (Side* side : {&shown_, &hidden_}) {
      RequireTable(*side->table, model_, "a new room starts from its members");
    }
  }

  Side shown_{true};
  Side hidden_{false};
  Model model_;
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
