#include "api/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/records_json.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/task.h"
#include "net/testing/test_ca.h"
#include "net/testing/test_http_server.h"

namespace torvik::api::http {
namespace {

using net::testing::TestCa;
using net::testing::TestHttpServer;
using net::testing::TestReply;
using net::testing::TestRequest;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- rendering results for comparison ----

std::string Show(const identity::User& u) {
  return Format("user id=%s name=%s hwid=%s guest=%v balance=%v", u.ID, u.Username, u.HWID,
                u.IsGuest, u.Balance);
}
std::string Show(const Room& r) { return ToJson(r); }
std::string Show(const Transaction& t) { return ToJson(t); }
std::string Show(const Tariff& t) {
  return Format("tariff id=%s name=%s max=%d bw=%d price=%v", t.ID, t.Name, t.MaxPeers,
                t.BandwidthBps, t.PricePerMinute);
}
std::string Show(const RoomMember& m) { return Format("member %s %s", m.Username, m.VirtualIP); }
std::string Show(const RoomInvite& i) {
  return Format("invite id=%s name=%s owner=%s members=%d link=%s", i.ID, i.Name, i.Owner,
                i.Members, i.DeepLink);
}
std::string Show(const Node& n) {
  return Format("node id=%s name=%s loc=%s ping=%s", n.ID, n.Name, n.Location, n.PingURL);
}
std::string Show(const Invitation& i) {
  return Format("invitation id=%s room=%s/%s by=%s", i.ID, i.RoomID, i.RoomName, i.InviterName);
}
std::string Show(Done) { return "done"; }
std::string Show(double d) { return Format("%v", d); }
template <class T>
std::string Show(const std::shared_ptr<T>& p) {
  return p ? Show(*p) : "null";
}
template <class T>
std::string Show(const std::vector<T>& list) {
  std::string out = "[";
  for (const auto& item : list) out += (out.size() > 1 ? " | " : "") + Show(item);
  return out + "]";
}
template <class T>
std::string Show(const Result<T>& r) {
  return r.ok() ? Show(*r) : "error: " + r.error().Text();
}

// ---- a client against a real server on loopback ----

class Harness {
 public:
  explicit Harness(bool tls = false, std::string base_suffix = "")
      : server_(tls ? std::optional(ca_.Issue()) : std::nullopt) {
    net::HttpClientOptions options = ServiceHttpOptions();
    options.clock = &clock;
    options.proxy = nullptr;
    if (tls) options.extra_ca_pem = ca_.cert_pem();
    client =
        NewClient(server_.Origin() + base_suffix, LogFunc([log = log_](const std::string& line) {
                    std::lock_guard lock(log->mu);
                    log->lines.push_back(line);
                  }),
                  std::move(options));
  }

  TestHttpServer& server() { return server_; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(log_->mu);
    return log_->lines;
  }
  std::string LastLine() const {
    auto lines = Lines();
    return lines.empty() ? "" : lines.back();
  }
  TestRequest LastRequest() const {
    auto requests = server_.Requests();
    return requests.empty() ? TestRequest{} : requests.back();
  }

  FakeClock clock;  // never advanced unless a test says so: logged times are "0s"

 private:
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  TestCa ca_;
  TestHttpServer server_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();

 public:
  std::shared_ptr<Client> client;
};

Context Bg() { return Context::Background(); }

template <class T>
std::future<T> Start(IoThreads& io, Awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  SpawnThen<T>(io.executor(), std::move(task),
               [promise](T value) { promise->set_value(std::move(value)); });
  return future;
}

// ---- every endpoint, byte for byte ----

const std::string kFullRooms = R"([
  {"id":"r1","name":"LAN","is_active":true,"is_owner":true,"relay_token":"rt1",
   "relay_url":"wss://relay.test/ws","virtual_ip":"10.66.0.2/24","invite_url":"https://i.test/x",
   "deep_link":"torvik://join/x",
   "tariff":{"name":"Pro","bandwidth_bps":1250000,"price_per_minute":0.5}},
  {"id":"r2","name":"Solo","is_active":false,"is_owner":false,"tariff":null}])";
const Room kRoom1{.ID = "r1",
                  .Name = "LAN",
                  .Token = "rt1",
                  .Active = true,
                  .IsOwner = true,
                  .RelayURL = "wss://relay.test/ws",
                  .VirtualIP = "10.66.0.2/24",
                  .InviteURL = "https://i.test/x",
                  .DeepLink = "torvik://join/x",
                  .TariffName = "Pro",
                  .BandwidthBps = 1250000,
                  .PricePerMinute = 0.5};
const Room kRoom2{.ID = "r2", .Name = "Solo"};
// Carries keys the joined, created and changed shapes do not read.
const std::string kRoomReply = R"({"id":"r3","name":"Joined","is_active":true,"is_owner":true,
  "relay_token":"rt3","relay_url":"wss://relay.test/ws","virtual_ip":"10.66.0.3/24",
  "invite_url":"https://i.test/y","deep_link":"torvik://join/y",
  "tariff":{"name":"Basic","bandwidth_bps":500000,"price_per_minute":0.25}})";
const Room kCreated{.ID = "r3",
                    .Name = "Joined",
                    .Token = "rt3",
                    .Active = true,
                    .RelayURL = "wss://relay.test/ws",
                    .VirtualIP = "10.66.0.3/24"};
Room Joined() {
  Room r = kCreated;
  r.InviteURL = "https://i.test/y";
  r.DeepLink = "torvik://join/y";
  return r;
}
Room Changed() {
  Room r = Joined();
  r.TariffName = "Basic";
  r.BandwidthBps = 500000;
  r.PricePerMinute = 0.25;
  return r;
}

enum class Auth { kHeld, kNone, kValidated };

struct EndpointCase {
  std::string name;
  std::function<std::string(Client&)> call;
  std::string method;
  std::string target;
  std::string body;  // "" when the request has none
  std::string reply;
  std::string want;
  Auth auth = Auth::kHeld;
  std::string token_after = "held-token";
  std::string logged_target;  // "" when the log line shows `target`
};

std::vector<EndpointCase> EndpointCases() {
  const std::string kAccount = R"({"id":"u1","name":"alice","email":"a@x.test","balance":150.25,
      "is_guest":false,"token":"login-token","hwid":"hw-server"})";
  const std::string kNewAccount = R"({"id":"g7","name":"Guest-7","balance":3,"is_guest":false,
      "token":"new-token","hwid":"hw-server"})";
  return {
      {"Login", [](Client& c) { return Show(RunSync(c.Login(Bg(), "alice", "pa$$word", "hw-1"))); },
       "POST", "/api/auth/login", R"({"hwid":"hw-1","login":"alice","password":"pa$$word"})",
       kAccount, "user id=u1 name=alice hwid=hw-server guest=false balance=150.25", Auth::kNone,
       "login-token"},
      {"LoginGuest", [](Client& c) { return Show(RunSync(c.LoginGuest(Bg(), "hw-1"))); }, "POST",
       "/api/auth/guest", R"({"hwid":"hw-1"})", kNewAccount,
       "user id=g7 name=Guest-7 hwid=hw-1 guest=true balance=3", Auth::kNone, "new-token"},
      {"Register",
       [](Client& c) {
         return Show(RunSync(c.Register(Bg(), "bob", "bob@x.test", "s3cret!", "hw-1", "")));
       },
       "POST", "/api/auth/register",
       R"({"consent_accepted":true,"email":"bob@x.test","hwid":"hw-1","name":"bob","password":"s3cret!"})",
       R"({"id":"u2","name":"bob","balance":0,"is_guest":true,"token":"new-token","hwid":"x"})",
       "user id=u2 name=bob hwid=hw-1 guest=false balance=0", Auth::kNone, "new-token"},
      {"Register with a referral code",
       [](Client& c) {
         return Show(RunSync(c.Register(Bg(), "bob", "bob@x.test", "s3cret!", "hw-1", "FRIEND")));
       },
       "POST", "/api/auth/register",
       R"({"consent_accepted":true,"email":"bob@x.test","hwid":"hw-1","name":"bob","password":"s3cret!","referral_code":"FRIEND"})",
       R"({"id":"u2","name":"bob"})", "user id=u2 name=bob hwid=hw-1 guest=false balance=0",
       Auth::kNone, ""},
      {"ValidateToken", [](Client& c) { return Show(RunSync(c.ValidateToken(Bg(), "tested"))); },
       "GET", "/api/me", "",
       R"({"id":"u1","name":"alice","balance":10,"is_guest":true,"hwid":"hw-2","token":"other"})",
       "user id=u1 name=alice hwid=hw-2 guest=true balance=10", Auth::kValidated, "tested"},
      {"Logout", [](Client& c) { return Show(RunSync(c.Logout(Bg(), "held-token"))); }, "POST",
       "/api/auth/logout", "", "", "done", Auth::kHeld, ""},
      {"ListRooms", [](Client& c) { return Show(RunSync(c.ListRooms(Bg(), "u1"))); }, "GET",
       "/api/rooms", "", kFullRooms, Show(std::vector<Room>{kRoom1, kRoom2})},
      {"GetRoom", [](Client& c) { return Show(RunSync(c.GetRoom(Bg(), "r2"))); }, "GET",
       "/api/rooms", "", kFullRooms, Show(kRoom2)},
      {"SetActive", [](Client& c) { return Show(RunSync(c.SetActive(Bg(), "r1", true))); }, "PUT",
       "/api/rooms/r1/active", R"({"active":true})", "not read", "done"},
      {"GetTariffs", [](Client& c) { return Show(RunSync(c.GetTariffs(Bg()))); }, "GET",
       "/api/tariffs", "",
       R"([{"id":"t1","name":"Basic","max_peers":8,"bandwidth_bps":1250000,"price_per_minute":0.5},{"id":"t0"}])",
       "[tariff id=t1 name=Basic max=8 bw=1250000 price=0.5 | tariff id=t0 name= max=0 bw=0 "
       "price=0]"},
      {"GetRoomMembers", [](Client& c) { return Show(RunSync(c.GetRoomMembers(Bg(), "r1"))); },
       "GET", "/api/rooms/r1/members", "",
       R"([{"username":"alice","virtual_ip":"10.66.0.1/24"},{"username":"bob"}])",
       "[member alice 10.66.0.1/24 | member bob ]"},
      {"GetRoomByInvite",
       [](Client& c) { return Show(RunSync(c.GetRoomByInvite(Bg(), "inv/1?x=y"))); }, "GET",
       "/api/rooms/by-invite/inv%2F1%3Fx%3Dy", "",
       R"({"id":"r1","name":"LAN","owner":"alice","members":3,"deep_link":"torvik://join/inv"})",
       "invite id=r1 name=LAN owner=alice members=3 link=torvik://join/inv", Auth::kHeld,
       "held-token", "/api/rooms/by-invite/inv%…"},
      {"GetRoomByInvite from an older service without a count",
       [](Client& c) { return Show(RunSync(c.GetRoomByInvite(Bg(), "inv"))); }, "GET",
       "/api/rooms/by-invite/inv", "", R"({"id":"r1","name":"LAN","owner":"alice"})",
       "invite id=r1 name=LAN owner=alice members=0 link=", Auth::kHeld, "held-token",
       "/api/rooms/by-invite/i…"},
      {"JoinRoomByInvite",
       [](Client& c) { return Show(RunSync(c.JoinRoomByInvite(Bg(), "a/b?c#d%e f"))); }, "POST",
       "/api/rooms/by-invite/a%2Fb%3Fc%23d%25e%20f/join", "", kRoomReply, Show(Joined()),
       Auth::kHeld, "held-token", "/api/rooms/by-invite/a%2F…/join"},
      {"GetNodes", [](Client& c) { return Show(RunSync(c.GetNodes(Bg()))); }, "GET", "/api/nodes",
       "", R"([{"id":"n1","name":"Moscow","location":"RU","ping_url":"https://n1.test/ping"}])",
       "[node id=n1 name=Moscow loc=RU ping=https://n1.test/ping]"},
      {"ChangeRoomNode",
       [](Client& c) { return Show(RunSync(c.ChangeRoomNode(Bg(), "r1", "n2"))); }, "PATCH",
       "/api/rooms/r1/node", R"({"node_id":"n2"})", kRoomReply, Show(Joined())},
      {"CreateRoom with name only",
       [](Client& c) { return Show(RunSync(c.CreateRoom(Bg(), "LAN", "", ""))); }, "POST",
       "/api/rooms", R"({"name":"LAN"})", kRoomReply, Show(kCreated)},
      {"CreateRoom with tariff and node",
       [](Client& c) { return Show(RunSync(c.CreateRoom(Bg(), "LAN", "t1", "n1"))); }, "POST",
       "/api/rooms", R"({"name":"LAN","node_id":"n1","tariff_id":"t1"})", kRoomReply,
       Show(kCreated)},
      {"InviteUser",
       [](Client& c) { return Show(RunSync(c.InviteUser(Bg(), "r1", "bob@x.test"))); }, "POST",
       "/api/rooms/r1/invite", R"({"login":"bob@x.test"})", "", "done"},
      {"GetInvitations", [](Client& c) { return Show(RunSync(c.GetInvitations(Bg()))); }, "GET",
       "/api/invitations", "",
       R"([{"id":"i1","room_id":"r1","room_name":"LAN","inviter_name":"alice"}])",
       "[invitation id=i1 room=r1/LAN by=alice]"},
      {"AcceptInvitation", [](Client& c) { return Show(RunSync(c.AcceptInvitation(Bg(), "i1"))); },
       "POST", "/api/invitations/i1/accept", "", kRoomReply, Show(Joined())},
      {"DeclineInvitation",
       [](Client& c) { return Show(RunSync(c.DeclineInvitation(Bg(), "i1"))); }, "DELETE",
       "/api/invitations/i1", "", "", "done"},
      {"DeleteRoom", [](Client& c) { return Show(RunSync(c.DeleteRoom(Bg(), "r1"))); }, "DELETE",
       "/api/rooms/r1", "", "", "done"},
      {"LeaveRoom", [](Client& c) { return Show(RunSync(c.LeaveRoom(Bg(), "r1"))); }, "POST",
       "/api/rooms/r1/leave", "", "", "done"},
      {"KickMember", [](Client& c) { return Show(RunSync(c.KickMember(Bg(), "r 1", "Вася"))); },
       "DELETE", "/api/rooms/r%201/members/%D0%92%D0%B0%D1%81%D1%8F", "", "", "done"},
      {"Heartbeat", [](Client& c) { return Show(RunSync(c.Heartbeat(Bg(), "r1"))); }, "POST",
       "/api/rooms/r1/heartbeat", "", "", "done"},
      {"UpdateRoom with nothing to change",
       [](Client& c) { return Show(RunSync(c.UpdateRoom(Bg(), "r1", "", ""))); }, "PATCH",
       "/api/rooms/r1", "{}", kRoomReply, Show(Changed())},
      {"UpdateRoom", [](Client& c) { return Show(RunSync(c.UpdateRoom(Bg(), "r1", "New", "t2"))); },
       "PATCH", "/api/rooms/r1", R"({"name":"New","tariff_id":"t2"})", kRoomReply, Show(Changed())},
      {"ReplaceInviteCode",
       [](Client& c) { return Show(RunSync(c.ReplaceInviteCode(Bg(), "r 1"))); }, "POST",
       "/api/rooms/r%201/invite-code", "", kRoomReply, Show(Changed())},
      {"GetBalance", [](Client& c) { return Show(RunSync(c.GetBalance(Bg(), "u1"))); }, "GET",
       "/api/balance", "", R"({"balance":42.5})", "42.5"},
      {"PauseRoom", [](Client& c) { return Show(RunSync(c.PauseRoom(Bg(), "r1"))); }, "PUT",
       "/api/rooms/r1/active", R"({"active":false})", "", "done"},
      {"GetTransactions", [](Client& c) { return Show(RunSync(c.GetTransactions(Bg()))); }, "GET",
       "/api/transactions", "",
       R"([{"id":"tx1","type":"credit","amount":500,"description":"Пополнение","created_at":"2026-05-21T10:00:00Z"}])",
       Show(std::vector<Transaction>{{.ID = "tx1",
                                      .Type = "credit",
                                      .Amount = 500,
                                      .Description = "Пополнение",
                                      .CreatedAt = "2026-05-21T10:00:00Z"}})},
  };
}

TEST(ClientTest, EveryEndpointSendsItsRequestAndReadsItsReply) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Harness h(tls);
    for (const auto& c : EndpointCases()) {
      SCOPED_TRACE(c.name);
      h.client->SetToken("held-token");
      h.server().Handle("*", TestReply{.status = 200, .body = c.reply});

      EXPECT_EQ(c.call(*h.client), c.want);

      const TestRequest req = h.LastRequest();
      EXPECT_EQ(req.method, c.method);
      EXPECT_EQ(req.target, c.target);
      EXPECT_EQ(req.body, c.body);
      EXPECT_EQ(req.Header("Content-Type"), "application/json");
      EXPECT_EQ(req.Header("Accept"), "application/json");
      const std::string auth = c.auth == Auth::kHeld        ? "Bearer held-token"
                               : c.auth == Auth::kValidated ? "Bearer tested"
                                                            : "";
      EXPECT_EQ(req.Header("Authorization"), auth);
      EXPECT_EQ(h.client->Token(), c.token_after);
      EXPECT_EQ(h.LastLine(), Format("http: %s %s → 200 (0s)", c.method,
                                     c.logged_target.empty() ? c.target : c.logged_target));
    }
    // Neither bodies, passwords nor bearer tokens reach the log.
    for (const char* secret :
         {"pa$$word", "s3cret!", "held-token", "login-token", "tested", "hwid", "{"}) {
      EXPECT_THAT(h.Lines(), Each(Not(HasSubstr(secret))));
    }
  }
}

TEST(ClientTest, OneClientServesAllThreeServicesAndOffersItsToken) {
  Services services = NewHTTPServices("http://127.0.0.1:1", LogFunc(), ServiceHttpOptions());
  ASSERT_NE(services.auth, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<Client>(services.auth),
            std::dynamic_pointer_cast<Client>(services.rooms));
  EXPECT_EQ(std::dynamic_pointer_cast<Client>(services.auth),
            std::dynamic_pointer_cast<Client>(services.billing));
  auto tokens = std::dynamic_pointer_cast<TokenProvider>(services.auth);
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(tokens->Token(), "");
  std::dynamic_pointer_cast<Client>(services.auth)->SetToken("t");
  EXPECT_EQ(tokens->Token(), "t");
}

// ---- tokens ----

TEST(ClientTest, FailedSignInsRestoreTheTokenAndAFailedValidationDropsIt) {
  struct Case {
    std::string name;
    std::function<Result<identity::UserPtr>(Client&)> call;
    std::string sent_auth;
    std::string token_after;
  };
  const std::vector<Case> cases = {
      {"Login", [](Client& c) { return RunSync(c.Login(Bg(), "alice", "wrong", "hw")); }, "",
       "old"},
      {"LoginGuest", [](Client& c) { return RunSync(c.LoginGuest(Bg(), "hw")); }, "", "old"},
      {"Register",
       [](Client& c) { return RunSync(c.Register(Bg(), "n", "e@x.test", "p", "hw", "")); }, "",
       "old"},
      {"ValidateToken", [](Client& c) { return RunSync(c.ValidateToken(Bg(), "stale")); },
       "Bearer stale", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server().Handle("*", TestReply{.status = 401, .body = R"({"message":"Неверные данные"})"});
    h.server().Handle("/api/balance", TestReply{.body = R"({"balance":1})"});
    h.client->SetToken("old");

    auto user = c.call(*h.client);
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().Text(), "Неверные данные");
    EXPECT_EQ(h.LastRequest().Header("Authorization"), c.sent_auth);
    EXPECT_EQ(h.client->Token(), c.token_after);

    // Later requests carry what is left; with no token, no header at all.
    ASSERT_TRUE(RunSync(h.client->GetBalance(Bg(), "")).ok());
    const TestRequest after = h.LastRequest();
    EXPECT_EQ(HeaderValue(after.headers, "Authorization"),
              c.token_after.empty() ? std::nullopt : std::optional("Bearer " + c.token_after));
  }
}

TEST(ClientTest, LogoutDropsTheTokenItRevokesAtOnceWhateverTheServiceSays) {
  struct Case {
    std::string name;
    std::string revoked;
    TestReply reply;
    std::string result;
    std::string token_after;
  };
  const Case cases[] = {
      {"the client's own token", "mine", TestReply{.body = "{}"}, "done", ""},
      {"refused", "mine",
       TestReply{.status = 401, .body = R"({"message":"Требуется авторизация"})"},
       "error: Требуется авторизация", ""},
      {"another token", "other", TestReply{.body = "{}"}, "done", "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server().Handle("/api/auth/logout", c.reply);
    h.client->SetToken("mine");
    auto revoke = h.client->Logout(Bg(), c.revoked);
    EXPECT_EQ(h.client->Token(), c.token_after);  // before anything went out
    EXPECT_EQ(h.server().RequestCount(), 0u);
    EXPECT_EQ(Show(RunSync(std::move(revoke))), c.result);
    EXPECT_EQ(h.LastRequest().Header("Authorization"), "Bearer " + c.revoked);
    EXPECT_EQ(h.client->Token(), c.token_after);
  }
}

TEST(ClientTest, RequestsDuringASignInGoWithoutTheToken) {
  IoThreads io(1);  // outlives the client, whose thread may still touch it after a call
  Harness h;
  h.server().Handle("/api/auth/login", TestReply{.delay = std::chrono::hours(1)});
  h.server().Handle("/api/balance", TestReply{.body = R"({"balance":1})"});
  h.client->SetToken("old");
  auto [ctx, cancel] = Context::WithCancel(Bg());

  auto login = Start(io, h.client->Login(ctx, "alice", "pw", "hw"));
  ASSERT_TRUE(h.server().WaitForRequests(1));
  ASSERT_TRUE(RunSync(h.client->GetBalance(Bg(), "")).ok());
  EXPECT_EQ(h.LastRequest().Header("Authorization"), "");

  cancel();
  ASSERT_EQ(login.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = login.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(Canceled()));
  EXPECT_EQ(result.error().Text(), "request POST /api/auth/login: context canceled");
  EXPECT_EQ(h.client->Token(), "old");
}

// ---- replies ----

TEST(ClientTest, FailureStatusesBecomeTheServiceMessages) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {422,
       R"({"message":"invalid","errors":{"email":["taken","invalid"],"password":["too short"]}})",
       "taken; invalid; too short"},
      {401, R"({"message":"Сессия истекла"})", "Сессия истекла"},
      {500, "<html>oops</html>", "HTTP 500"},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    h.server().Handle("*", TestReply{.status = c.status, .body = c.body});
    auto result = RunSync(h.client->GetTariffs(Bg()));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), c.want);
    EXPECT_EQ(h.LastLine(), Format("http: GET /api/tariffs → %d (0s)", c.status));
  }
}

TEST(ClientTest, SuccessWithoutABody) {
  Harness h;
  h.server().Handle("*", TestReply{.status = 204});
  EXPECT_EQ(Show(RunSync(h.client->GetTariffs(Bg()))), "error: json: unexpected end of input");
  EXPECT_EQ(Show(RunSync(h.client->Heartbeat(Bg(), "r1"))), "done");

  // A 3xx that is not followed (no Location) is a success like any status below 400.
  h.server().Handle("*", TestReply{.status = 300, .body = R"({"balance":7})"});
  EXPECT_EQ(Show(RunSync(h.client->GetBalance(Bg(), ""))), "7");
  EXPECT_EQ(h.LastLine(), "http: GET /api/balance → 300 (0s)");
}

TEST(ClientTest, GetRoomFailsForAMissingRoomOrAFailedList) {
  Harness h;
  h.server().Handle("*", TestReply{.body = kFullRooms});
  EXPECT_EQ(Show(RunSync(h.client->GetRoom(Bg(), "r9"))), "error: room r9 not found");
  h.server().Handle("*", TestReply{.status = 503});
  EXPECT_EQ(Show(RunSync(h.client->GetRoom(Bg(), "r1"))), "error: HTTP 503");
  EXPECT_EQ(h.server().RequestCount(), 2u);
}

TEST(ClientTest, TheBaseURLIsUsedAsGiven) {
  Harness h(false, "/");
  h.server().Handle("*", TestReply{.body = "[]"});
  EXPECT_EQ(Show(RunSync(h.client->GetNodes(Bg()))), "[]");
  EXPECT_EQ(h.LastRequest().target, "//api/nodes");

  // A base URL that forms no URL fails before anything is sent or logged.
  auto broken =
      NewClient("http://bad host",
                LogFunc([](const std::string& line) { ADD_FAILURE() << "logged: " << line; }),
                ServiceHttpOptions());
  auto nodes = RunSync(broken->GetNodes(Bg()));
  ASSERT_FALSE(nodes.ok());
  EXPECT_THAT(nodes.error().Text(), StartsWith(R"(parse url "http://bad host/api/nodes": )"));
}

TEST(ClientTest, RepliesAreReadUpToFourMiB) {
  Harness h;
  const std::string at_limit = "[" + std::string(kMaxReplyBytes - 2, ' ') + "]";
  h.server().Handle("/api/nodes", TestReply{.body = at_limit});
  EXPECT_EQ(Show(RunSync(h.client->GetNodes(Bg()))), "[]");
  h.server().Handle("/api/nodes", TestReply{.body = at_limit + " "});
  auto nodes = RunSync(h.client->GetNodes(Bg()));
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.error().Text(), "request GET /api/nodes: response body exceeds 4194304 bytes");
}

// A password in the base URL or in the proxy's URL reaches neither an error nor a log line.
TEST(ClientTest, CredentialsStayOutOfErrorsAndLogLines) {
  TestHttpServer refusing;  // a proxy that answers CONNECT with 407
  refusing.Handle("*", TestReply{.status = 407});
  struct Case {
    std::string name, base_url, proxy_url, want;  // want: the error text
  } cases[] = {
      {"base URL", "http://user:secret@bad host", "",
       R"(parse url "http://bad host/api/nodes": leftover)"},
      {"proxy", "https://127.0.0.1:9", Format("http://user:secret@127.0.0.1:%d", refusing.port()),
       "request GET /api/nodes: proxy CONNECT 127.0.0.1:9: status 407"},
      {"proxy URL", "https://127.0.0.1:9", "http://user:secret@127.0.0.1:0",
       R"(request GET /api/nodes: proxy: parse url "http://127.0.0.1:0": invalid port)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<std::vector<std::string>>();
    net::HttpClientOptions options = ServiceHttpOptions();
    options.proxy = [proxy_url = c.proxy_url](auto, auto, auto) { return proxy_url; };
    auto client =
        NewClient(c.base_url, LogFunc([lines](const std::string& line) { lines->push_back(line); }),
                  std::move(options));
    auto nodes = RunSync(client->GetNodes(Bg()));
    ASSERT_FALSE(nodes.ok());
    EXPECT_EQ(nodes.error().Text(), c.want);
    EXPECT_THAT(*lines, Each(Not(HasSubstr("secret"))));
    if (!c.proxy_url.empty()) {
      ASSERT_EQ(lines->size(), 1u);
      EXPECT_THAT(lines->front(), HasSubstr("proxy"));
    }
  }
}

TEST(ClientTest, InviteTokensAreShortenedInLogLinesAndErrors) {
  const std::string token = "01HZX3K9M2Q4R5S6T7V8W9XAYB";
  Harness h;
  h.server().Handle("*", TestReply{.status = 404, .body = R"({"error":"нет такой комнаты"})"});
  auto joined = RunSync(h.client->JoinRoomByInvite(Bg(), token));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(h.LastRequest().target, "/api/rooms/by-invite/" + token + "/join");
  EXPECT_EQ(h.LastLine(), "http: POST /api/rooms/by-invite/01HZ…/join → 404 (0s)");

  const uint16_t port = h.server().port();
  h.server().Stop();
  auto preview = RunSync(h.client->GetRoomByInvite(Bg(), token));
  ASSERT_FALSE(preview.ok());
  EXPECT_EQ(preview.error().Text(),
            Format("request GET /api/rooms/by-invite/01HZ…: dial tcp 127.0.0.1:%d: Connection "
                   "refused",
                   port));
  EXPECT_THAT(h.Lines(), Each(Not(HasSubstr(token.substr(0, 5)))));
}

TEST(ClientTest, NoReplyWithinTheLimit) {
  IoThreads io(1);  // outlives the client, whose thread may still touch it after a call
  Harness h;
  h.server().Handle("*", TestReply{.delay = std::chrono::hours(1)});

  auto balance = Start(io, h.client->GetBalance(Bg(), ""));
  ASSERT_TRUE(h.server().WaitForRequests(1));
  h.clock.Advance(kRequestTimeout);
  ASSERT_EQ(balance.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  auto result = balance.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(),
            "request GET /api/balance: timeout: no complete reply within 10s");
  EXPECT_TRUE(result.error().Is(net::Timeout()));
  EXPECT_EQ(h.LastLine(),
            "http: GET /api/balance → error (10s): timeout: no complete reply within 10s");
}

TEST(ClientTest, ConnectionFailureIsWrappedWithTheRequest) {
  Harness h;
  const uint16_t port = h.server().port();
  h.server().Stop();
  auto result = RunSync(h.client->Heartbeat(Bg(), "r1"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), Format("request POST /api/rooms/r1/heartbeat: dial tcp "
                                          "127.0.0.1:%d: Connection refused",
                                          port));
  EXPECT_THAT(h.LastLine(),
              StartsWith("http: POST /api/rooms/r1/heartbeat → error (0s): dial tcp"));
}

// ---- redirects ----

TEST(ClientTest, RedirectedWritesAreRefusedUnlessMethodAndBodyStay) {
  struct Case {
    int status;
    bool followed;
  };
  TestCa ca;
  for (const Case c :
       {Case{301, false}, Case{302, false}, Case{303, false}, Case{307, true}, Case{308, true}}) {
    SCOPED_TRACE(c.status);
    TestHttpServer target(ca.Issue());  // the https address the plain one points to
    Harness h;
    target.Handle("*", TestReply{.status = 204});
    h.server().Handle("*", [&](const TestRequest& req) {
      return TestReply{.status = c.status, .headers = {{"Location", target.Url(req.target)}}};
    });
    // Trust the target's certificate.
    net::HttpClientOptions options = ServiceHttpOptions();
    options.clock = &h.clock;
    options.proxy = nullptr;
    options.extra_ca_pem = ca.cert_pem();
    auto client = NewClient(h.server().Origin(), LogFunc(), std::move(options));

    auto result = RunSync(client->SetActive(Bg(), "r1", true));

    if (c.followed) {
      EXPECT_TRUE(result.ok()) << result.error().Text();
      ASSERT_EQ(target.RequestCount(), 1u);
      EXPECT_EQ(target.Requests()[0].method, "PUT");
      EXPECT_EQ(target.Requests()[0].target, "/api/rooms/r1/active");
      EXPECT_EQ(target.Requests()[0].body, R"({"active":true})");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Text(),
                Format("request PUT /api/rooms/r1/active: redirect: сервер 127.0.0.1:%d "
                       "перенаправил запрос (возможно http→https) — проверьте URL в настройках",
                       target.port()));
      EXPECT_EQ(target.RequestCount(), 0u);
    }
  }
}

TEST(ClientTest, ReadsFollowRedirectsUpToTenRequests) {
  Harness h;
  h.server().Handle("/moved", TestReply{.body = "[]"});
  h.server().Handle("/api/nodes", TestReply{.status = 302, .headers = {{"Location", "/moved"}}});
  EXPECT_EQ(Show(RunSync(h.client->GetNodes(Bg()))), "[]");

  h.server().Handle("/api/rooms",
                    TestReply{.status = 302, .headers = {{"Location", "/api/rooms"}}});
  const size_t before = h.server().RequestCount();
  auto rooms = RunSync(h.client->ListRooms(Bg(), ""));
  ASSERT_FALSE(rooms.ok());
  EXPECT_EQ(rooms.error().Text(),
            "request GET /api/rooms: redirect: слишком много перенаправлений");
  // The caller's request and nine redirects were made; the eleventh request was not.
  EXPECT_EQ(h.server().RequestCount() - before, 10u);
  EXPECT_EQ(h.LastLine(),
            "http: GET /api/rooms → error (0s): redirect: слишком много перенаправлений");
}

TEST(ServiceRedirectPolicyTest, Rule) {
  auto req = [](std::string method, std::string url = "http://127.0.0.1/") {
    return net::HttpRequest{.method = std::move(method), .url = std::move(url)};
  };
  const std::string refused_tail =
      " перенаправил запрос (возможно http→https) — проверьте URL в настройках";
  struct Case {
    std::string name;
    net::HttpRequest next;
    std::vector<net::HttpRequest> previous;
    std::string want;  // "" = follow
  };
  const std::vector<Case> cases = {
      {"GET to GET", req("GET"), {req("GET")}, ""},
      {"HEAD to GET", req("GET"), {req("HEAD")}, ""},
      {"POST kept by 307", req("POST"), {req("POST")}, ""},
      {"POST turned into GET",
       req("GET", "https://api.example.test/api/rooms"),
       {req("POST")},
       "сервер api.example.test" + refused_tail},
      {"the first request decides",
       req("GET", "https://[::1]:8443/x"),
       {req("DELETE"), req("DELETE")},
       "сервер [::1]:8443" + refused_tail},
      {"nine redirects are fine", req("GET"), std::vector<net::HttpRequest>(9, req("GET")), ""},
      {"the eleventh request is not", req("GET"), std::vector<net::HttpRequest>(10, req("GET")),
       "слишком много перенаправлений"},
      {"the count comes first", req("GET"), std::vector<net::HttpRequest>(10, req("POST")),
       "слишком много перенаправлений"},
  };
  const net::RedirectPolicy policy = ServiceRedirectPolicy();
  for (const auto& c : cases) {
    EXPECT_EQ(policy(c.next, c.previous).Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvik::api::http
