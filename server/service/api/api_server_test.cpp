/*
 * Tests the ApiServer end to end over real HTTP. Each test starts a server on a loopback port with
 * a fresh store, a fake clock, a fake relay directory and an empty temporary releases folder, then
 * drives the routes through an HTTP client and checks statuses, JSON bodies and headers. The
 * fixture's Do builds every request, and TryRegister, Register, Guest and Login wrap the sign-in
 * routes; the passwords and tokens they handle go into secrets_, and TearDown fails the test if
 * any logged line contains one. Tests change config_ in place, and the server reads it through a
 * pointer, so the next request sees the new limit. Every test runs once per storage engine.
 */
#include "api_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "login_throttle.h"
#include "net/http_client.h"
#include "relay/token.h"
#include "service/storage/testing/test_database.h"

namespace torvik::service {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The fake wall clock starts here, so every time a test expects is derived from it, e.g. the relay
// claims' kStart + 12 * 3600, which is twelve hours later.
constexpr int64_t kStart = 1779357600;  // 2026-05-21T10:00:00Z

// The relays as the API sees them: who is online.
class FakeRelays : public RelayDirectory {
 public:
  // Rooms on the "local" node, whose relay URL in TestConfig is empty, are given this address, as
  // RoomsCarryWhatTheTunnelNeeds checks.
  std::string LocalRelayUrl() const override { return "ws://127.0.0.1:7/relay"; }
  // Returned by reference to the member, so the string outlives every call; tests verify the relay
  // tokens the API signs against this same secret.
  const std::string& Secret() const override { return secret_; }
  // Locked because the server may read presence while the test thread calls SetOnline; the member
  // lists and friend lists report "online" from this set, keyed by user name.
  bool Online(const std::string& user) const override {
    std::lock_guard lock(mu_);
    return online_.count(user) > 0;
  }
  // Marks a user name online; nothing in these tests takes a name off again.
  void SetOnline(const std::string& user) {
    std::lock_guard lock(mu_);
    online_.insert(user);
  }

 private:
  const std::string secret_ = "relay-secret";
  // Mutable so that the const Online can lock it.
  mutable std::mutex mu_;
  std::set<std::string> online_;
};

// Builds the configuration every test starts from; tests then change fields of their copy in
// config_.
ServiceConfig TestConfig() {
  ServiceConfig config;
  // The "free" tariff holds 2 people at price 0; "party" holds 40 at 1 << 20 = 1048576 bandwidth
  // and price 150, which the API shows as price_per_minute 1.5, so prices are kept in hundredths.
  config.tariffs = {{"free", "Бесплатный", 2, 0, 0}, {"party", "Вечеринка", 40, 1 << 20, 150}};
  // The "local" node has no relay or ping URL of its own, so the API fills in the local relay and
  // this server's /ping; "far" carries its own URLs.
  config.nodes = {{"local", "Этот сервер", "Москва", "", ""},
                  {"far", "Далёкий", "Владивосток", "wss://far.example.org/relay",
                   "https://far.example.org/ping"}};
  config.feature_flags = {"friends", "settings"};
  // The Windows release has an absolute download URL and is mandatory; the Linux one has a path,
  // which the API prefixes with the server's base URL.
  config.releases = {{"windows", "0.7.6", "https://dl.example.org/setup.exe", std::string(64, 'a'),
                      "Исправления", true},
                     {"linux", "0.7.6", "/downloads/torvik-lan_0.7.6-1_amd64.deb",
                      std::string(64, 'b'), "", false}};
  // Holds "<", ">" and "&" so PublicEndpointsAndPages can check that the top-up page escapes them.
  config.topup_text = "Переведите <деньги> & напишите админу";
  // Far above what any test registers from its one address, but for the test of the limits.
  config.registrations_per_address_per_hour = 1000;
  config.guests_per_address_per_hour = 1000;
  return config;
}

// One HTTP answer as the tests see it: status stays 0 when the request failed, body stays null
// when the answer is not JSON, and raw keeps the exact bytes.
struct Reply {
  int status = 0;
  json::value body;
  std::string raw;
  net::HttpHeaders headers;

  // Returns "" when the body is not an object, the key is missing or its value is not a string, so
  // a test can compare a field without first checking the reply's shape.
  std::string Text(std::string_view key) const {
    const auto* v = body.is_object() ? body.as_object().if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : "";
  }
  // The human-readable text that the API's error replies carry under "message".
  std::string Message() const { return Text("message"); }
};

// Each test runs on SQLite (store calls on the event loop) and on PostgreSQL (store calls on
// the blocking pool).
class ApiServerTest : public ::testing::TestWithParam<Engine> {
 protected:
  // The clock is set before anything else, so accounts, sessions and throttle counts all start at
  // kStart.
  void SetUp() override {
    clock_.SetWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(kStart)));
    // Creates a fresh database for the engine this run is parameterised on.
    database_.Create(GetParam());
    auto store = OpenStore(database_.spec());
    // A fatal assertion here ends SetUp, and gtest then skips the test body.
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    config_ = TestConfig();
    // Removed first so that files left by an earlier run at the same path cannot show up in a
    // download test.
    fs::remove_all(releases_);
    fs::create_directories(releases_);
    StartServer();
  }

  // A server of its own for the test; the one running is stopped first.
  void StartServer(std::vector<net::AddressRange> trusted_proxies = {}) {
    // The old server is stopped and destroyed before the new one binds; the new one gets the same
    // store, config, relays, clock and pool, so accounts and rooms made before the restart remain.
    if (server_) server_->Stop();
    server_.reset();
    // Aggregate initialisation follows ApiDeps' field order: store, config, relays, clock, log,
    // pool, releases_dir, trusted_proxies.
    ApiDeps deps{store_.get(),
                 &config_,
                 &relays_,
                 &clock_,
                 LogFunc([this](const std::string& l) {
                   // The server may log from other threads while TearDown or another request reads
                   // log_, hence the lock.
                   std::lock_guard lock(log_mu_);
                   log_.push_back(l);
                 }),
                 &pool_,
                 releases_.string(),
                 std::move(trusted_proxies)};
    HttpServerOptions http;
    // Port 0 lets the system pick a free port; BaseUrl then reports the one actually bound.
    http.listen = "127.0.0.1:0";
    // Only the sign-in throttle's tests move the clock; connections stay open meanwhile.
    http.read_timeout = std::chrono::hours(1000);
    http.write_timeout = std::chrono::hours(1000);
    server_ = std::make_unique<ApiServer>(http, deps);
    // Start returns an Error that tests as false on success, so any failure to bind aborts the
    // setup.
    ASSERT_FALSE(server_->Start());
  }

  // Stops the server first so no more lines are logged, then checks every logged line against
  // every recorded password and token.
  void TearDown() override {
    if (server_) server_->Stop();
    fs::remove_all(releases_);
    std::lock_guard lock(log_mu_);
    for (const auto& line : log_) {
      for (const auto& secret : secrets_) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "logged a secret: " << line;
      }
    }
  }

  // Always adds a JSON Content-Type, even on GET, and a Bearer header only when a token is given;
  // RunSync blocks until the answer arrives, and a failed request adds a test failure and returns
  // a Reply with status 0.
  Reply Do(std::string method, std::string path, std::string body = "", std::string token = "",
           net::HttpHeaders headers = {}) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = server_->BaseUrl() + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.headers.push_back({"Content-Type", "application/json"});
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    auto response = RunSync(client_.Do(Context::Background(), std::move(req)));
    Reply reply;
    if (!response) {
      ADD_FAILURE() << response.error().Text();
      return reply;
    }
    reply.status = response->status;
    reply.raw = response->body;
    reply.headers = response->headers;
    // Parse errors are ignored on purpose: HTML pages and downloaded files leave body null and are
    // checked through raw.
    boost::system::error_code ec;
    reply.body = json::parse(reply.raw, ec);
    return reply;
  }

  // Registers `name` (bound to `hwid`, password "pass-NAME", e-mail NAME@example.org).
  Reply TryRegister(const std::string& name, const std::string& hwid = "hw-1",
                    net::HttpHeaders headers = {}) {
    // The password is derived from the name so later calls can sign in as "pass-NAME"; it is
    // recorded as a secret before the request is sent, so it is checked even if registration
    // fails.
    std::string password = "pass-" + name;
    secrets_.push_back(password);
    auto reply = Do("POST", "/api/auth/register",
                    json::serialize(json::object{{"name", name},
                                                 {"email", name + "@example.org"},
                                                 {"password", password},
                                                 {"hwid", hwid},
                                                 {"consent_accepted", true}}),
                    "", std::move(headers));
    // Only a token actually returned is recorded; refusals carry none.
    if (!reply.Text("token").empty()) secrets_.push_back(reply.Text("token"));
    return reply;
  }
  // The same, expected to succeed; returns the token.
  std::string Register(const std::string& name, const std::string& hwid = "hw-1") {
    auto reply = TryRegister(name, hwid);
    EXPECT_EQ(reply.status, 201) << reply.raw;
    return reply.Text("token");
  }

  // A machine's first guest sign-in answers 201 and a repeat 200, so either counts as success.
  std::string Guest(const std::string& hwid) {
    auto reply = Do("POST", "/api/auth/guest", json::serialize(json::object{{"hwid", hwid}}));
    EXPECT_TRUE(reply.status == 200 || reply.status == 201) << reply.raw;
    return reply.Text("token");
  }

  Reply Login(const std::string& login, const std::string& password, const std::string& hwid) {
    return Do(
        "POST", "/api/auth/login",
        json::serialize(json::object{{"login", login}, {"password", password}, {"hwid", hwid}}));
  }

  // The invite code of a room as its JSON carries it.
  static std::string InviteOf(const Reply& room) {
    // std::min keeps substr from throwing when the link lacks the prefix; the EXPECT above then
    // reports the bad link instead.
    std::string link = room.Text("deep_link");
    EXPECT_THAT(link, StartsWith("torvik://join/"));
    return link.substr(std::min(link.size(), strlen("torvik://join/")));
  }

  WallTime Now() const { return clock_.WallNow(); }
  // Moves the wall clock alone, which is all that sessions and per-address limits go by;
  // the server's timers, on the monotonic clock, are left as they are.
  void AdvanceWall(Duration d) { clock_.SetWallTime(clock_.WallNow() + d); }

  FakeClock clock_;
  TestDatabase database_;
  std::unique_ptr<Store> store_;
  ServiceConfig config_;
  FakeRelays relays_;
  // Declared before server_, so destroyed after it; the same holds for store_, config_, relays_
  // and clock_, which ApiDeps requires to outlive the ApiServer.
  platform::BlockingPool pool_{2, 64};
  std::unique_ptr<ApiServer> server_;
  // Used by Do on the test thread; the concurrency tests give each thread a client of its own.
  net::HttpClient client_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::vector<std::string> secrets_;
  // The process id in the name keeps test processes running at once from sharing one folder.
  const fs::path releases_ =
      fs::temp_directory_path() / ("api_server_test_releases_" + std::to_string(::getpid()));
};

TEST_P(ApiServerTest, RegistersSignsInAndOut) {
  // Registration signs the account in and returns its first token.
  std::string token = Register("alice");
  auto me = Do("GET", "/api/me", "", token);
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.Text("name"), "alice");
  EXPECT_EQ(me.Text("hwid"), "hw-1");
  EXPECT_EQ(me.body.at("is_guest"), false);
  EXPECT_EQ(me.body.at("balance").to_number<double>(), 0.0);

  // A wrong password gets a generic message that does not say whether the name or the password was
  // wrong.
  auto wrong = Login("alice", "not-the-password", "hw-1");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Message(), "Неверное имя пользователя или пароль");

  // By e-mail, in another letter case.
  auto login = Login("ALICE@example.org", "pass-alice", "hw-1");
  ASSERT_EQ(login.status, 200) << login.raw;
  std::string second = login.Text("token");
  // Recorded so TearDown also checks the log for this token.
  secrets_.push_back(second);
  EXPECT_NE(second, token);
  EXPECT_EQ(login.Text("id"), me.Text("id"));

  // Logout ends only the session whose token it was sent with.
  EXPECT_EQ(Do("POST", "/api/auth/logout", "", second).status, 204);
  auto gone = Do("GET", "/api/me", "", second);
  EXPECT_EQ(gone.status, 401);
  EXPECT_FALSE(gone.Message().empty());
  EXPECT_EQ(Do("GET", "/api/me", "", token).status, 200);  // the other session stays
  // No token at all is refused like an ended one.
  EXPECT_EQ(Do("GET", "/api/me").status, 401);
}

TEST_P(ApiServerTest, RefusesBadRegistrationsWithFieldErrors) {
  Register("alice");
  // An account from before names lost "@": its name is taken as an e-mail too.
  ASSERT_FALSE(store_->CreateAccount(
      Account{.id = NewId(), .name = "old@example.org", .created_at = kStart}));
  // One registration attempt; fields lists, in the order the reply's "errors" object gives them,
  // the keys expected to carry messages.
  struct Case {
    std::string body;
    int status;
    std::vector<std::string> fields;  // with errors
  };
  // The expected field lists are sorted, so the server must report errors by key in that order;
  // the 400 cases are malformed requests (wrong JSON type, non-object, truncated or empty body)
  // and carry no field errors; the 422 cases need no hwid, so it is optional at registration.
  std::vector<Case> cases = {
      {R"({"name":"al","email":"x","password":"short","hwid":"h","consent_accepted":false})",
       422,
       {"consent_accepted", "email", "name", "password"}},
      {R"({"name":"ALICE","email":"new@example.org","password":"12345678","consent_accepted":true})",
       422,
       {"name"}},
      {R"({"name":"bob","email":"Alice@Example.org","password":"12345678","consent_accepted":true})",
       422,
       {"email"}},
      {R"({"name":"bob","email":"OLD@example.org","password":"12345678","consent_accepted":true})",
       422,
       {"email"}},
      {R"({"name":"bob@home","email":"b@b","password":"12345678","consent_accepted":true})",
       422,
       {"name"}},
      {R"({"name":"bob","email":"b@b","password":12345678,"consent_accepted":true})", 400, {}},
      {R"({"name":"bob","email":"b@b","password":"12345678","consent_accepted":"yes"})", 400, {}},
      {R"(["name"])", 400, {}},
      {R"({"name":)", 400, {}},
      {"", 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = Do("POST", "/api/auth/register", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_FALSE(reply.Message().empty());
    std::vector<std::string> fields;
    // as_object throws if the reply is not a JSON object, so this also requires every refusal to
    // be an object.
    if (auto* errors = reply.body.as_object().if_contains("errors")) {
      for (const auto& [key, messages] : errors->as_object()) {
        fields.emplace_back(key);
        EXPECT_FALSE(messages.as_array().empty());
      }
    }
    EXPECT_EQ(fields, c.fields);
  }
  // A wrongly typed field is answered with a message naming that field.
  auto wrong_type = Do("POST", "/api/auth/register", R"({"name":5})");
  EXPECT_EQ(wrong_type.Message(), "Поле \"name\" должно быть строкой");
  auto at =
      Do("POST", "/api/auth/register",
         R"({"name":"bob@home","email":"b@b","password":"12345678","consent_accepted":true})");
  EXPECT_EQ(at.body.at("errors").at("name"),
            json::parse(R"(["Имя не должно содержать символ @"])"));
}

TEST_P(ApiServerTest, BindsAccountsToTheFirstMachine) {
  // The first machine used becomes the account's bound hwid.
  std::string token = Register("alice", "machine-a");
  auto elsewhere = Login("alice", "pass-alice", "machine-b");
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_THAT(elsewhere.Message(), HasSubstr("привязан к другому устройству"));
  EXPECT_EQ(Login("alice", "pass-alice", "machine-a").status, 200);

  // One guest per machine.
  auto first = Do("POST", "/api/auth/guest", R"({"hwid":"machine-g"})");
  ASSERT_EQ(first.status, 201) << first.raw;
  EXPECT_THAT(first.Text("name"), StartsWith("guest-"));
  EXPECT_EQ(first.body.at("is_guest"), true);
  auto again = Do("POST", "/api/auth/guest", R"({"hwid":"machine-g"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.Text("id"), first.Text("id"));
  EXPECT_NE(again.Text("token"), first.Text("token"));
  auto other = Do("POST", "/api/auth/guest", R"({"hwid":"machine-h"})");
  EXPECT_NE(other.Text("id"), first.Text("id"));
  // An empty hwid cannot identify a machine and is refused as a field error.
  EXPECT_EQ(Do("POST", "/api/auth/guest", R"({"hwid":""})").status, 422);
  // A guest has no password to sign in with.
  EXPECT_EQ(Login(first.Text("name"), "", "machine-g").status, 422);
  EXPECT_EQ(Login(first.Text("name"), "anything1", "machine-g").status, 401);
}

TEST_P(ApiServerTest, ThrottlesRepeatedFailedSignIns) {
  // Failures are counted per account, not per login string or per caller.
  Register("alice");
  // Five failures are let through; the sixth attempt is refused before any password is checked.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("alice", "wrong-one", "hw-1").status, 401);
  // Now even the right password waits; the login's letter case does not matter.
  auto refused = Login("Alice", "pass-alice", "hw-1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Message(),
            "Слишком много неудачных попыток входа. Подождите 30 с и попробуйте снова");
  // Retry-After gives the same 30 seconds as the message.
  EXPECT_EQ(net::HeaderValue(refused.headers, "Retry-After").value_or(""), "30");
  EXPECT_EQ(Login("bob", "whatever1", "hw-1").status, 401);  // others are not held up
  // At 29 seconds the wait has not run out; one more second ends it.
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(Login("alice", "pass-alice", "hw-1").status, 429);
  clock_.Advance(std::chrono::seconds(1));
  // After the wait one more wrong try is allowed and answered 401, and the next wait doubles: 30
  // s, then 60 s.
  EXPECT_EQ(Login("alice", "wrong-one", "hw-1").status, 401);
  EXPECT_THAT(Login("alice", "pass-alice", "hw-1").Message(), HasSubstr("Подождите 60 с"));
  clock_.Advance(std::chrono::seconds(60));
  // A successful sign-in clears the count, so the next failure is again a free one.
  EXPECT_EQ(Login("alice", "pass-alice", "hw-1").status, 200);
  EXPECT_EQ(Login("alice", "wrong-one", "hw-1").status, 401);  // the count starts anew

  // The name and the e-mail are one account: their failures add up.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Login("alice", "wrong-one", "hw-1").status, 401);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Login("ALICE@example.org", "wrong-one", "hw-1").status, 401);
  }
  EXPECT_EQ(Login("alice@example.org", "pass-alice", "hw-1").status, 429);
  EXPECT_EQ(Login("alice", "pass-alice", "hw-1").status, 429);
}

// Guesses sent at once are each counted before any password is checked: however many come
// together, no more than the free tries are checked.
TEST_P(ApiServerTest, ParallelGuessesGetNoMoreThanTheFreeTries) {
  Register("alice");
  // Twelve guesses, more than twice the free tries.
  constexpr int kGuesses = 12;
  std::vector<int> statuses(kGuesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i) {
    // i is captured by value so each thread uses its own index; each thread writes only
    // statuses[i] and all are joined before reading, so no lock is needed.
    threads.emplace_back([&, i] {
      net::HttpClient client;
      net::HttpRequest req;
      req.method = "POST";
      req.url = server_->BaseUrl() + "/api/auth/login";
      // Half by name, half by e-mail: one account, one count.
      req.body = json::serialize(json::object{{"login", i % 2 ? "alice" : "Alice@example.org"},
                                              {"password", "guess-" + std::to_string(i)},
                                              {"hwid", "hw-1"}});
      auto reply = RunSync(client.Do(Context::Background(), req));
      // -1 marks a request that failed on the wire and so matches neither count below.
      statuses[i] = reply ? reply->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly the free number of guesses reach the password check; every other one is refused,
  // whichever form of the login it used.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), LoginThrottle::kFreeFailures);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429),
            kGuesses - LoginThrottle::kFreeFailures);
  // The throttle now holds the account even for the right password.
  EXPECT_EQ(Login("alice", "pass-alice", "hw-1").status, 429);
}

// A sign-in ends after session_idle without use, after session_max in any case, and when the
// account signs in more than sessions_per_account times; an ended one is refused as an
// unknown one is.
TEST_P(ApiServerTest, SessionsEndWhenIdleTooOldOrCrowdedOut) {
  // Idle limit 10 days, absolute limit 25 days, three live sessions per account.
  config_.session_idle = std::chrono::hours(10 * 24);
  config_.session_max = std::chrono::hours(25 * 24);
  config_.sessions_per_account = 3;
  std::string used = Register("alice");
  // This session is never used after being made, so it goes idle from kStart.
  std::string idle = Login("alice", "pass-alice", "hw-1").Text("token");
  const auto day = std::chrono::hours(24);
  // Advances to day 9 and then day 18, using the first token each time so its idle time stays
  // under 10 days.
  for (int days : {9, 18}) {
    AdvanceWall(9 * day);
    EXPECT_EQ(Do("GET", "/api/me", "", used).status, 200) << "day " << days;
  }
  // Day 18: the unused one has been idle for more than 10 days.
  auto expired = Do("GET", "/api/me", "", idle);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.Message(), "Сессия истекла, войдите снова");
  EXPECT_EQ(expired.Message(), Do("GET", "/api/me", "", "unknown-token").Message());
  AdvanceWall(8 * day);  // day 26: used 8 days ago, but made 26 days ago
  // Its last use was 8 days ago, within the idle limit, but it was made 26 days ago, past the
  // 25-day maximum.
  EXPECT_EQ(Do("GET", "/api/me", "", used).status, 401);

  // Three at most: a fourth sign-in ends the least recently used.
  std::vector<std::string> tokens;
  // Four logins two minutes apart; after the second, tokens[0] is used again, so tokens[1], last
  // used when made, becomes the least recently used, and the fourth login ends it; the two
  // sessions that ended above no longer count toward the three.
  for (int i = 0; i < 4; ++i) {
    tokens.push_back(Login("alice", "pass-alice", "hw-1").Text("token"));
    secrets_.push_back(tokens.back());
    // Uses are recorded to the minute or so: minutes apart, the order is clear.
    AdvanceWall(std::chrono::minutes(2));
    if (i == 1) {
      EXPECT_EQ(Do("GET", "/api/me", "", tokens[0]).status, 200);  // now the newest use
    }
  }
  EXPECT_EQ(Do("GET", "/api/me", "", tokens[1]).status, 401);
  for (int i : {0, 2, 3}) EXPECT_EQ(Do("GET", "/api/me", "", tokens[i]).status, 200) << i;
  // Logout ends the session at once, whatever its age.
  EXPECT_EQ(Do("POST", "/api/auth/logout", "", tokens[0]).status, 204);
  EXPECT_EQ(Do("GET", "/api/me", "", tokens[0]).status, 401);
}

TEST_P(ApiServerTest, RoomsCarryWhatTheTunnelNeeds) {
  std::string owner = Register("owner");
  // The name is trimmed of surrounding spaces before it is stored.
  auto created = Do("POST", "/api/rooms", R"({"name":"  LAN party  "})", owner);
  ASSERT_EQ(created.status, 201) << created.raw;
  std::string room = created.Text("id");
  EXPECT_EQ(created.Text("name"), "LAN party");
  EXPECT_EQ(created.Text("virtual_ip"), "10.66.0.1/24");
  EXPECT_EQ(created.Text("relay_url"), "ws://127.0.0.1:7/relay");
  EXPECT_EQ(created.body.at("is_owner"), true);
  // A free room is active at once since there is nothing to charge.
  EXPECT_EQ(created.body.at("is_active"), true);  // free: ready at once
  std::string invite = InviteOf(created);
  EXPECT_THAT(invite, MatchesRegex("[0-9A-HJKMNP-TV-Z]{26}"));  // Crockford's base32
  EXPECT_EQ(created.Text("invite_url"), server_->BaseUrl() + "/join/" + invite);
  EXPECT_EQ(created.body.at("tariff"),
            json::parse(R"({"name":"Бесплатный","bandwidth_bps":0,"price_per_minute":0})"));
  // The relay token is checked with the same secret and the fake clock's time, so it must be valid
  // at kStart.
  auto claims = relay::VerifyRelayToken(created.Text("relay_token"), relays_.Secret(), Now());
  ASSERT_TRUE(claims) << claims.error().Text();
  // The claims name the room, the owner's name and address, the free tariff's 2 places and 0
  // bandwidth, and times derived from kStart.
  EXPECT_EQ(*claims,
            (relay::RelayClaims{room, "owner", "10.66.0.1/24", 2, kStart + 12 * 3600, 0, kStart}));

  // A second room gets the next /24; a paid tariff on another node.
  auto paid =
      Do("POST", "/api/rooms", R"({"name":"B","tariff_id":"party","node_id":"far"})", owner);
  ASSERT_EQ(paid.status, 201) << paid.raw;
  EXPECT_EQ(paid.Text("virtual_ip"), "10.66.1.1/24");
  EXPECT_EQ(paid.Text("relay_url"), "wss://far.example.org/relay");
  // The stored price 150 is shown in whole units as 1.5.
  EXPECT_EQ(paid.body.at("tariff").at("price_per_minute").to_number<double>(), 1.5);
  // Made paused on an empty balance (it would be paused at its first charge), with a relay
  // token all the same: relays refuse it while the room is paused, and the client connects
  // with it once the room is resumed.
  EXPECT_EQ(paid.body.at("is_active"), false);
  auto paid_claims = relay::VerifyRelayToken(paid.Text("relay_token"), relays_.Secret(), Now());
  ASSERT_TRUE(paid_claims);
  EXPECT_EQ(paid_claims->room, paid.Text("id"));
  // The paid tariff's capacity and bandwidth go into the relay token.
  EXPECT_EQ(paid_claims->capacity, 40);
  EXPECT_EQ(paid_claims->bandwidth_bps, 1 << 20);

  struct Case {
    std::string body;
    int status;
  };
  // An empty name or an unknown tariff or node is a field error (422); a wrongly typed field or a
  // non-object body is malformed (400).
  for (const auto& c : std::vector<Case>{{R"({"name":""})", 422},
                                         {R"({"name":"x","tariff_id":"gold"})", 422},
                                         {R"({"name":"x","node_id":"mars"})", 422},
                                         {R"({"name":["x"]})", 400},
                                         {"[]", 400}}) {
    auto reply = Do("POST", "/api/rooms", c.body, owner);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.raw;
    EXPECT_FALSE(reply.Message().empty());
  }
  EXPECT_EQ(Do("POST", "/api/rooms", R"({"name":"x"})").status, 401);

  // Rooms are listed in the order they were made, each with its own activity and a relay token
  // even while paused.
  auto list = Do("GET", "/api/rooms", "", owner);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.as_array().size(), 2u);
  EXPECT_EQ(list.body.as_array()[0].at("id"), json::value(room));
  EXPECT_EQ(list.body.as_array()[0].at("is_owner"), true);
  EXPECT_EQ(list.body.as_array()[0].at("is_active"), true);
  EXPECT_EQ(list.body.as_array()[1].at("is_active"), false);
  EXPECT_FALSE(json::value_to<std::string>(list.body.as_array()[1].at("relay_token")).empty());
}

TEST_P(ApiServerTest, MembersJoinAndOnlyTheOwnerChangesTheRoom) {
  std::string owner = Register("owner");
  auto created = Do("POST", "/api/rooms", R"({"name":"Room"})", owner);
  std::string room = created.Text("id");
  std::string invite = created.Text("deep_link").substr(strlen("torvik://join/"));
  std::string member = Guest("hw-member");
  std::string outsider = Guest("hw-outsider");

  // The preview needs no token and counts the owner alone as one member.
  auto preview = Do("GET", "/api/rooms/by-invite/" + invite);
  ASSERT_EQ(preview.status, 200) << preview.raw;
  EXPECT_EQ(preview.Text("name"), "Room");
  EXPECT_EQ(preview.Text("owner"), "owner");
  EXPECT_EQ(preview.body.at("members"), json::value(1));
  EXPECT_EQ(Do("GET", "/api/rooms/by-invite/nope").status, 404);

  // The joiner gets the next address in the room's /24, after the owner's .1.
  auto joined = Do("POST", "/api/rooms/by-invite/" + invite + "/join", "", member);
  ASSERT_EQ(joined.status, 200) << joined.raw;
  // The preview stays public and counts the new member; it names nobody but the owner.
  auto grown = Do("GET", "/api/rooms/by-invite/" + invite);
  ASSERT_EQ(grown.status, 200) << grown.raw;
  EXPECT_EQ(grown.body.at("members"), json::value(2));
  EXPECT_EQ(grown.raw.find("virtual_ip"), std::string::npos) << grown.raw;
  EXPECT_EQ(joined.Text("virtual_ip"), "10.66.0.2/24");
  EXPECT_EQ(joined.body.at("is_owner"), false);
  std::string member_name = Do("GET", "/api/me", "", member).Text("name");
  // Only the owner is online, so the member list below shows online true for it and false for the
  // member.
  relays_.SetOnline("owner");

  auto members = Do("GET", "/api/rooms/" + room + "/members", "", member);
  ASSERT_EQ(members.status, 200);
  // The list gives each member's id, name, address, ownership and presence, owner first.
  EXPECT_EQ(members.body, json::parse(R"([{"id":")" + Do("GET", "/api/me", "", owner).Text("id") +
                                      R"(","username":"owner","virtual_ip":"10.66.0.1/24",)"
                                      R"("is_owner":true,"online":true},{"id":")" +
                                      Do("GET", "/api/me", "", member).Text("id") +
                                      R"(","username":")" + member_name +
                                      R"(","virtual_ip":"10.66.0.2/24","is_owner":false,)"
                                      R"("online":false}])"));

  // The free tariff holds two: a third is turned away with the text the client shows.
  auto full = Do("POST", "/api/rooms/by-invite/" + invite + "/join", "", outsider);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.Message(), "Комната заполнена");

  // Owner-only operations: 403 for the member, 404 for the outsider.
  struct Case {
    std::string method, path, body;
  };
  // A member learns it is not the owner (403); an outsider is told the room does not exist (404),
  // so it learns nothing about it.
  std::vector<Case> owner_only = {
      {"PATCH", "/api/rooms/" + room, R"({"name":"Mine"})"},
      {"PATCH", "/api/rooms/" + room + "/node", R"({"node_id":"far"})"},
      {"PUT", "/api/rooms/" + room + "/active", R"({"active":true})"},
      {"DELETE", "/api/rooms/" + room + "/members/owner", ""},
      {"DELETE", "/api/rooms/" + room, ""},
  };
  for (const auto& c : owner_only) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto as_member = Do(c.method, c.path, c.body, member);
    EXPECT_EQ(as_member.status, 403);
    EXPECT_THAT(as_member.Message(), HasSubstr("владелец"));
    EXPECT_EQ(Do(c.method, c.path, c.body, outsider).status, 404);
  }
  EXPECT_EQ(Do("GET", "/api/rooms/" + room + "/members", "", outsider).status, 404);
  EXPECT_EQ(Do("POST", "/api/rooms/" + room + "/heartbeat", "", outsider).status, 404);
  // A member's heartbeat is accepted with no body.
  EXPECT_EQ(Do("POST", "/api/rooms/" + room + "/heartbeat", "", member).status, 204);

  // Renaming and changing the tariff go in one PATCH; switching to "party" makes the room paid.
  auto renamed = Do("PATCH", "/api/rooms/" + room, R"({"name":"Mine","tariff_id":"party"})", owner);
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.Text("name"), "Mine");
  EXPECT_EQ(renamed.body.at("tariff").at("name"), "Вечеринка");
  // An empty PATCH changes nothing and returns the room as it is.
  EXPECT_EQ(Do("PATCH", "/api/rooms/" + room, "{}", owner).Text("name"), "Mine");
  EXPECT_EQ(Do("PATCH", "/api/rooms/" + room, R"({"tariff_id":"gold"})", owner).status, 422);
  EXPECT_EQ(Do("PATCH", "/api/rooms/" + room + "/node", R"({"node_id":"mars"})", owner).status,
            422);
  auto moved = Do("PATCH", "/api/rooms/" + room + "/node", R"({"node_id":"far"})", owner);
  EXPECT_EQ(moved.Text("relay_url"), "wss://far.example.org/relay");
  EXPECT_EQ(Do("PUT", "/api/rooms/" + room + "/active", R"({"active":"yes"})", owner).status, 400);
  // A paid room does not start on an empty balance.
  auto broke = Do("PUT", "/api/rooms/" + room + "/active", R"({"active":true})", owner);
  EXPECT_EQ(broke.status, 402);
  // Credits 10000 in the store's units, which the balance route shows as 100, the hundredths rule
  // again.
  ASSERT_TRUE(store_->Credit(Do("GET", "/api/me", "", owner).Text("id"), 10000, "test", kStart));
  auto active = Do("PUT", "/api/rooms/" + room + "/active", R"({"active":true})", owner);
  EXPECT_EQ(active.status, 200);
  EXPECT_EQ(active.body.at("is_active"), true);
  EXPECT_EQ(Do("GET", "/api/balance", "", owner).body, json::parse(R"({"balance":100})"));

  // Leaving, then joining again by the link, gives back the same address.
  EXPECT_EQ(Do("POST", "/api/rooms/" + room + "/leave", "", owner).status, 409);
  EXPECT_EQ(Do("POST", "/api/rooms/" + room + "/leave", "", member).status, 204);
  EXPECT_EQ(Do("GET", "/api/rooms/" + room + "/members", "", member).status, 404);
  // The member's address is kept across leaving and rejoining.
  auto back = Do("POST", "/api/rooms/by-invite/" + invite + "/join", "", member);
  EXPECT_EQ(back.Text("virtual_ip"), "10.66.0.2/24");
  EXPECT_EQ(back.body.at("is_active"), true);
  // Kick and delete.
  EXPECT_EQ(Do("DELETE", "/api/rooms/" + room + "/members/nobody", "", owner).status, 404);
  // Kicking the owner is refused with 409, like leaving; members are kicked by name.
  EXPECT_EQ(Do("DELETE", "/api/rooms/" + room + "/members/owner", "", owner).status, 409);
  EXPECT_EQ(Do("DELETE", "/api/rooms/" + room + "/members/" + member_name, "", owner).status, 204);
  EXPECT_EQ(Do("GET", "/api/rooms/" + room + "/members", "", member).status, 404);
  EXPECT_EQ(Do("DELETE", "/api/rooms/" + room, "", owner).status, 204);
  // After deletion the owner's list is empty and the invite code finds nothing.
  EXPECT_EQ(Do("GET", "/api/rooms", "", owner).body, json::array());
  EXPECT_EQ(Do("GET", "/api/rooms/by-invite/" + invite).status, 404);
}

// A kicked member stays out: neither the link nor another member's invitation lets it back
// in, only an invitation from the owner.
TEST_P(ApiServerTest, KickedMembersComeBackOnlyByTheOwnersInvitation) {
  std::string owner = Register("owner");
  std::string bob = Register("bobby", "hw-2");
  std::string carol = Register("carol", "hw-3");
  // A paid room, so its 40 places fit three members where the free tariff holds two.
  auto created = Do("POST", "/api/rooms", R"({"name":"Room","tariff_id":"party"})", owner);
  std::string room = created.Text("id");
  std::string join_path = "/api/rooms/by-invite/" + InviteOf(created) + "/join";
  ASSERT_EQ(Do("POST", join_path, "", bob).status, 200);
  auto joined = Do("POST", join_path, "", carol);
  ASSERT_EQ(joined.status, 200);
  EXPECT_EQ(joined.body.at("is_active"), false);  // a paid room on an empty balance
  // The kick is by name in another letter case, so the member name in this path is matched without
  // regard to case.
  EXPECT_EQ(Do("DELETE", "/api/rooms/" + room + "/members/CAROL", "", owner).status, 204);

  auto by_link = Do("POST", join_path, "", carol);
  EXPECT_EQ(by_link.status, 403);
  EXPECT_EQ(by_link.Message(),
            "Владелец исключил вас из этой комнаты. Вернуться можно только по его приглашению");
  EXPECT_EQ(Do("GET", "/api/rooms/" + room + "/members", "", carol).status, 404);
  auto by_member = Do("POST", "/api/rooms/" + room + "/invite", R"({"login":"carol"})", bob);
  EXPECT_EQ(by_member.status, 403);
  EXPECT_EQ(by_member.Message(),
            "Этого пользователя исключил владелец комнаты; пригласить его снова может только "
            "владелец");
  // The refused invitation from a member left no pending invitation behind.
  EXPECT_EQ(Do("GET", "/api/invitations", "", carol).body, json::array());

  ASSERT_EQ(Do("POST", "/api/rooms/" + room + "/invite", R"({"login":"carol"})", owner).status,
            201);
  std::string invitation(
      Do("GET", "/api/invitations", "", carol).body.as_array().at(0).at("id").as_string());
  auto accepted = Do("POST", "/api/invitations/" + invitation + "/accept", "", carol);
  ASSERT_EQ(accepted.status, 200) << accepted.raw;
  // Accepting the owner's invitation restores the address carol had before the kick.
  EXPECT_EQ(accepted.Text("virtual_ip"), joined.Text("virtual_ip"));
  // Back for good: after leaving, the link works again.
  EXPECT_EQ(Do("POST", "/api/rooms/" + room + "/leave", "", carol).status, 204);
  // Once back, the link works again for carol.
  EXPECT_EQ(Do("POST", join_path, "", carol).status, 200);
}

// The owner may replace the room's invite code: the old link then leads nowhere.
TEST_P(ApiServerTest, ANewInviteCodeRetiresTheOldLink) {
  std::string owner = Register("owner");
  std::string member = Guest("hw-member");
  std::string outsider = Guest("hw-outsider");
  auto created = Do("POST", "/api/rooms", R"({"name":"Room","tariff_id":"party"})", owner);
  std::string room = created.Text("id");
  std::string old_code = InviteOf(created);
  ASSERT_EQ(Do("POST", "/api/rooms/by-invite/" + old_code + "/join", "", member).status, 200);
  std::string path = "/api/rooms/" + room + "/invite-code";
  // Renewing the code is owner-only: a member gets 403, an outsider 404, and no token 401.
  EXPECT_EQ(Do("POST", path, "", member).status, 403);
  EXPECT_EQ(Do("POST", path, "", outsider).status, 404);
  EXPECT_EQ(Do("POST", path).status, 401);

  auto renewed = Do("POST", path, "", owner);
  ASSERT_EQ(renewed.status, 200) << renewed.raw;
  // The new code follows the same alphabet and length as any fresh code.
  std::string code = InviteOf(renewed);
  EXPECT_THAT(code, MatchesRegex("[0-9A-HJKMNP-TV-Z]{26}"));
  EXPECT_NE(code, old_code);
  EXPECT_EQ(renewed.Text("invite_url"), server_->BaseUrl() + "/join/" + code);
  EXPECT_EQ(renewed.Text("id"), room);
  EXPECT_EQ(renewed.body.at("is_owner"), true);
  // The room list also carries the new code.
  auto listed = Do("GET", "/api/rooms", "", owner).body.as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("deep_link"), json::value("torvik://join/" + code));

  auto old_preview = Do("GET", "/api/rooms/by-invite/" + old_code);
  EXPECT_EQ(old_preview.status, 404);
  EXPECT_EQ(old_preview.Message(), "Приглашение недействительно или комната удалена");
  EXPECT_EQ(Do("POST", "/api/rooms/by-invite/" + old_code + "/join", "", outsider).status, 404);
  // Typed in lower case, the new code still finds the room.
  std::string lower = code;
  // Cast to unsigned char before tolower, since a negative char would be out of its range.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Do("GET", "/api/rooms/by-invite/" + lower).Text("name"), "Room");
  EXPECT_EQ(Do("POST", "/api/rooms/by-invite/" + lower + "/join", "", outsider).status, 200);
}

// Rooms made before invite codes were base32 keep their links, found by their exact text.
TEST_P(ApiServerTest, OldInviteLinksStillJoin) {
  std::string owner = Register("owner");
  std::string guest = Guest("hw-guest");
  const std::string old_code = "Zx-9_aQ2bLk0OpWm3Rt7Yg";
  // Made through the store directly, with a code of mixed case and characters outside the base32
  // alphabet, which the API is expected to find by its exact text; the 256 and 10 are passed as
  // they stand.
  auto made = store_->CreateRoom(Room{.id = NewId(),
                                      .name = "Old",
                                      .owner_id = Do("GET", "/api/me", "", owner).Text("id"),
                                      .tariff_id = "free",
                                      .node_id = "local",
                                      .invite_token = old_code,
                                      .created_at = kStart},
                                 256, 10);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(Do("GET", "/api/rooms/by-invite/" + old_code).Text("name"), "Old");
  auto joined = Do("POST", "/api/rooms/by-invite/" + old_code + "/join", "", guest);
  ASSERT_EQ(joined.status, 200) << joined.raw;
  EXPECT_EQ(joined.Text("id"), made->id);
}

TEST_P(ApiServerTest, InvitationsAreAcceptedOrDeclinedByTheInvitee) {
  std::string owner = Register("owner");
  std::string bob = Register("bobby", "hw-2");
  std::string carol = Register("carol", "hw-3");
  std::string room = Do("POST", "/api/rooms", R"({"name":"Room"})", owner).Text("id");
  std::string invite_path = "/api/rooms/" + room + "/invite";
  // An unknown login is 404, inviting oneself is 409, and a non-member inviting is answered 404 as
  // if the room did not exist.
  EXPECT_EQ(Do("POST", invite_path, R"({"login":"nobody"})", owner).status, 404);
  EXPECT_EQ(Do("POST", invite_path, R"({"login":"owner"})", owner).status, 409);
  EXPECT_EQ(Do("POST", invite_path, R"({"login":"bobby"})", carol).status, 404);  // no member
  // The invitee can be named by e-mail in any letter case.
  ASSERT_EQ(Do("POST", invite_path, R"({"login":"BOBBY@example.org"})", owner).status, 201);
  // A second pending invitation to the same person is refused.
  EXPECT_EQ(Do("POST", invite_path, R"({"login":"bobby"})", owner).status, 409);
  ASSERT_EQ(Do("POST", invite_path, R"({"login":"carol"})", owner).status, 201);

  auto list = Do("GET", "/api/invitations", "", bob);
  ASSERT_EQ(list.body.as_array().size(), 1u);
  const auto& invitation = list.body.as_array()[0];
  EXPECT_EQ(invitation.at("room_id"), json::value(room));
  EXPECT_EQ(invitation.at("room_name"), "Room");
  EXPECT_EQ(invitation.at("inviter_name"), "owner");
  std::string id(invitation.at("id").as_string());

  // Another user cannot accept or decline someone else's invitation; it is answered as if it did
  // not exist.
  EXPECT_EQ(Do("POST", "/api/invitations/" + id + "/accept", "", carol).status, 404);
  EXPECT_EQ(Do("DELETE", "/api/invitations/" + id, "", carol).status, 404);
  auto accepted = Do("POST", "/api/invitations/" + id + "/accept", "", bob);
  ASSERT_EQ(accepted.status, 200) << accepted.raw;
  EXPECT_EQ(accepted.Text("virtual_ip"), "10.66.0.2/24");
  // An accepted invitation disappears from the invitee's list.
  EXPECT_EQ(Do("GET", "/api/invitations", "", bob).body, json::array());

  std::string carol_invitation(
      Do("GET", "/api/invitations", "", carol).body.as_array()[0].at("id").as_string());
  // The room is full now (two places): accepting is refused and the invitation stays.
  EXPECT_EQ(Do("POST", "/api/invitations/" + carol_invitation + "/accept", "", carol).status, 409);
  // Declining removes the invitation that the refused acceptance left in place.
  EXPECT_EQ(Do("DELETE", "/api/invitations/" + carol_invitation, "", carol).status, 204);
  EXPECT_EQ(Do("GET", "/api/invitations", "", carol).body, json::array());
}

TEST_P(ApiServerTest, FriendsAreRequestedAcceptedAndRemoved) {
  std::string alice = Register("alice");
  std::string bob = Register("bobby", "hw-2");
  std::string bob_id = Do("GET", "/api/me", "", bob).Text("id");
  std::string alice_id = Do("GET", "/api/me", "", alice).Text("id");
  // An unknown name is 404, a request to oneself 409, and a non-string name malformed (400).
  EXPECT_EQ(Do("POST", "/api/friends/request", R"({"username":"nobody"})", alice).status, 404);
  EXPECT_EQ(Do("POST", "/api/friends/request", R"({"username":"alice"})", alice).status, 409);
  EXPECT_EQ(Do("POST", "/api/friends/request", R"({"username":7})", alice).status, 400);
  auto sent = Do("POST", "/api/friends/request", R"({"username":"bobby"})", alice);
  ASSERT_EQ(sent.status, 201) << sent.raw;
  // While alice's request is pending, a request from bob to alice is refused with 409.
  EXPECT_EQ(Do("POST", "/api/friends/request", R"({"username":"alice"})", bob).status, 409);

  auto requests = Do("GET", "/api/friends/requests", "", bob);
  ASSERT_EQ(requests.body.as_array().size(), 1u);
  EXPECT_EQ(requests.body.as_array()[0],
            json::parse(R"({"id":")" + sent.Text("id") + R"(","from_id":")" + alice_id +
                        R"(","from_name":"alice","created_at":"2026-05-21T10:00:00Z"})"));
  EXPECT_EQ(Do("GET", "/api/friends/requests", "", alice).body, json::array());
  // Only the addressee accepts.
  EXPECT_EQ(Do("POST", "/api/friends/" + sent.Text("id") + "/accept", "", alice).status, 404);
  EXPECT_EQ(Do("POST", "/api/friends/" + sent.Text("id") + "/accept", "", bob).status, 204);
  relays_.SetOnline("bobby");
  EXPECT_EQ(
      Do("GET", "/api/friends", "", alice).body,
      json::parse(R"([{"id":")" + bob_id + R"(","name":"bobby","is_guest":false,"online":true}])"));
  EXPECT_EQ(Do("GET", "/api/friends", "", bob).body.as_array()[0].at("id"), json::value(alice_id));
  // Removed by the friend's id.
  EXPECT_EQ(Do("DELETE", "/api/friends/" + bob_id, "", alice).status, 204);
  EXPECT_EQ(Do("GET", "/api/friends", "", bob).body, json::array());
  // Removing it twice answers 404.
  EXPECT_EQ(Do("DELETE", "/api/friends/" + bob_id, "", alice).status, 404);
}

TEST_P(ApiServerTest, PublicEndpointsAndPages) {
  // Tariffs come out with the stored price 150 as 1.5 and 1 << 20 as 1048576.
  EXPECT_EQ(Do("GET", "/api/tariffs").body,
            json::parse(R"([{"id":"free","name":"Бесплатный","max_peers":2,"bandwidth_bps":0,
              "price_per_minute":0},{"id":"party","name":"Вечеринка","max_peers":40,
              "bandwidth_bps":1048576,"price_per_minute":1.5}])"));
  auto nodes = Do("GET", "/api/nodes").body.as_array();
  // The local node's empty ping URL is replaced by this server's own /ping.
  EXPECT_EQ(nodes[0].at("ping_url"), json::value(server_->BaseUrl() + "/ping"));
  EXPECT_EQ(nodes[1].at("ping_url"), "https://far.example.org/ping");
  EXPECT_EQ(Do("GET", "/api/feature-flags").body, json::parse(R"(["friends","settings"])"));
  EXPECT_EQ(Do("GET", "/ping").status, 204);

  struct Release {
    std::string query;
    bool has_update;
  };
  // Versions compare by number per component: 0.10.0 is newer than 0.7.6, though it sorts before
  // it as text.
  for (const auto& c : std::vector<Release>{{"platform=windows&version=0.7.5", true},
                                            {"platform=windows&version=0.7.6", false},
                                            {"platform=windows&version=0.10.0", false},
                                            {"platform=linux&version=0.7.6", false}}) {
    auto reply = Do("GET", "/api/public/releases/latest?" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.body.at("has_update"), c.has_update) << c.query;
  }
  auto offer = Do("GET", "/api/public/releases/latest?platform=windows&version=0.7.5");
  EXPECT_EQ(offer.body, json::parse(R"({"has_update":true,"is_mandatory":true,"version":"0.7.6",
    "download_url":"https://dl.example.org/setup.exe","sha256":")" +
                                    std::string(64, 'a') + R"(","release_notes":"Исправления"})"));
  // Without platform and version the request is malformed.
  EXPECT_EQ(Do("GET", "/api/public/releases/latest").status, 400);
  // A release kept by this service is offered at its public address.
  auto own = Do("GET", "/api/public/releases/latest?platform=linux&version=0.7.5");
  // The Linux release's relative path is offered under this server's base URL.
  EXPECT_EQ(own.Text("download_url"),
            server_->BaseUrl() + "/downloads/torvik-lan_0.7.6-1_amd64.deb");

  // The invite code in the path reaches the page still percent-encoded and is never written as raw
  // markup.
  auto join = Do("GET", "/join/%3Cscript%3E");
  EXPECT_EQ(join.status, 200);
  EXPECT_EQ(net::HeaderValue(join.headers, "Content-Type").value_or(""),
            "text/html; charset=utf-8");
  EXPECT_THAT(join.raw, HasSubstr("href=\"torvik://join/%3Cscript%3E\""));
  EXPECT_EQ(join.raw.find("<script>"), std::string::npos);
  auto topup = Do("GET", "/topup");
  // The operator's top-up text is HTML-escaped on the page.
  EXPECT_THAT(topup.raw, HasSubstr("Переведите &lt;деньги&gt; &amp; напишите админу"));
}

// The built-in page tells what the service keeps, with the session limits in force; an
// operator's page replaces it whole.
TEST_P(ApiServerTest, PrivacyPageSaysWhatIsKept) {
  // The page turns the configured idle limit into days, 24 hours here showing as 1 day.
  config_.session_idle = std::chrono::hours(24);
  auto page = Do("GET", "/privacy");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(net::HeaderValue(page.headers, "Content-Type").value_or(""),
            "text/html; charset=utf-8");
  for (const char* kept : {"<html lang=\"ru\">", "имя пользователя, адрес e-mail и хеш пароля",
                           "идентификатора устройства", "участники", "пополнения и списания",
                           "только если вы дали на это согласие",
                           "через 1 день без использования и не позже чем через 180 дней"}) {
    EXPECT_THAT(page.raw, HasSubstr(kept));
  }
  // The operator's page is sent byte for byte instead of the built-in one.
  config_.privacy_page_html = "<!DOCTYPE html><p>Своя политика</p>\n";
  EXPECT_EQ(Do("GET", "/privacy").raw, config_.privacy_page_html);
}

// An account owns a limited number of rooms: beyond it 409, naming the limit.
TEST_P(ApiServerTest, LimitsRoomsPerOwner) {
  std::string owner = Register("owner");
  // Lowered after registering, since config_ is read on each request.
  config_.max_rooms_per_account = 1;
  std::string first = Do("POST", "/api/rooms", R"({"name":"A"})", owner).Text("id");
  auto refused = Do("POST", "/api/rooms", R"({"name":"B"})", owner);
  EXPECT_EQ(refused.status, 409);
  // The message names the limit, and its wording changes with the number, as the next message
  // shows for 2.
  EXPECT_EQ(refused.Message(),
            "Можно создать не более 1 комнаты. Удалите ненужную комнату, чтобы создать новую");
  config_.max_rooms_per_account = 2;
  EXPECT_EQ(Do("POST", "/api/rooms", R"({"name":"B"})", owner).status, 201);
  EXPECT_EQ(Do("POST", "/api/rooms", R"({"name":"C"})", owner).Message(),
            "Можно создать не более 2 комнат. Удалите ненужную комнату, чтобы создать новую");
  // Rooms joined do not count, and deleting one makes room for another.
  std::string other = Register("other", "hw-2");
  // The limit counts only rooms an account owns, per account.
  EXPECT_EQ(Do("POST", "/api/rooms", R"({"name":"D"})", other).status, 201);
  // Deleting a room frees its place under the limit.
  EXPECT_EQ(Do("DELETE", "/api/rooms/" + first, "", owner).status, 204);
  EXPECT_EQ(Do("POST", "/api/rooms", R"({"name":"C"})", owner).status, 201);
}

// New accounts and new guests per client address and hour: beyond them 429.
TEST_P(ApiServerTest, LimitsSignUpsPerClientAddress) {
  // Two registrations and one new guest per address per hour.
  config_.registrations_per_address_per_hour = 2;
  config_.guests_per_address_per_hour = 1;
  // Builds the forwarding header a proxy would add.
  auto from = [](const std::string& forwarded) {
    return net::HttpHeaders{{"X-Forwarded-For", forwarded}};
  };
  auto register_from = [&](const std::string& name, const std::string& forwarded) {
    return TryRegister(name, "hw-" + name, from(forwarded)).status;
  };
  // Not behind a trusted proxy: the header is the client's word and counts for nothing.
  EXPECT_EQ(register_from("user1", "198.51.100.1"), 201);
  EXPECT_EQ(register_from("user2", "198.51.100.2"), 201);
  auto refused = TryRegister("user3", "hw-3", from("198.51.100.3"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Message(),
            "Слишком много регистраций с вашего адреса. Попробуйте снова через час");
  EXPECT_EQ(net::HeaderValue(refused.headers, "Retry-After").value_or(""), "3600");

  // Behind one: each client counts on its own, an IPv6 one by its /64.
  StartServer({*net::ParseAddressRange("127.0.0.0/8")});
  struct Case {
    std::string name, forwarded;
    int status;
  } cases[] = {
      {"user4", "198.51.100.1", 201},
      {"user5", "203.0.113.9, 198.51.100.1", 201},  // the client's own entries prove nothing
      {"user6", "198.51.100.1", 429},
      {"user7", "198.51.100.2", 201},
      {"user8", "2001:db8:1:2::1", 201},
      {"user9", "[2001:db8:1:2::2]:4000", 201},
      {"user10", "2001:db8:1:2:ffff::3", 429},
      {"user11", "2001:db8:1:3::1", 201},
  };
  for (const auto& c : cases) EXPECT_EQ(register_from(c.name, c.forwarded), c.status) << c.name;
  AdvanceWall(std::chrono::hours(1));
  EXPECT_EQ(register_from("user12", "198.51.100.1"), 201);

  // Guests: only a new one counts; the machine's guest signs in again freely.
  auto guest = [&](const std::string& hwid, const std::string& forwarded) {
    return Do("POST", "/api/auth/guest", json::serialize(json::object{{"hwid", hwid}}), "",
              from(forwarded));
  };
  // The first new guest from this address is let in; the second new one is refused.
  EXPECT_EQ(guest("hw-g1", "198.51.100.7").status, 201);
  auto second = guest("hw-g2", "198.51.100.7");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.Message(),
            "Слишком много гостевых входов с вашего адреса. Попробуйте снова через час");
  EXPECT_EQ(net::HeaderValue(second.headers, "Retry-After").value_or(""), "3600");
  // The machine's existing guest signs in again without counting; another address gets its own
  // allowance.
  EXPECT_EQ(guest("hw-g1", "198.51.100.7").status, 200);
  EXPECT_EQ(guest("hw-g2", "198.51.100.8").status, 201);
}

TEST_P(ApiServerTest, TelemetryIsKeptPerClientUpToItsLimit) {
  // Two accepted batches per client.
  config_.telemetry_per_client_limit = 2;
  std::string token = Guest("hw-t");
  // Malformed bodies are refused with 400 and use none of the allowance: the next two valid
  // batches are still accepted.
  EXPECT_EQ(Do("POST", "/api/telemetry", R"({"event":"x"})").status, 400);
  EXPECT_EQ(Do("POST", "/api/telemetry", "not json").status, 400);
  EXPECT_EQ(Do("POST", "/api/telemetry", R"([{"event":"start"}])").status, 204);
  // An empty batch is accepted and counts like any other.
  EXPECT_EQ(Do("POST", "/api/telemetry", R"([])").status, 204);
  auto refused = Do("POST", "/api/telemetry", R"([])");
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(refused.Message().empty());
  // A signed-in client counts on its own account, not on the address it shares.
  EXPECT_EQ(Do("POST", "/api/telemetry", R"([])", token).status, 204);
}

TEST_P(ApiServerTest, ConcurrentJoinsLoseNoMember) {
  std::string owner = Register("owner");
  // A paid room with 40 places, so all 16 joiners fit.
  auto created = Do("POST", "/api/rooms", R"({"name":"Big","tariff_id":"party"})", owner);
  std::string invite = created.Text("deep_link").substr(strlen("torvik://join/"));
  constexpr int kClients = 16;
  std::vector<std::string> tokens;
  // Guests are made one by one before the joins, each from its own machine.
  for (int i = 0; i < kClients; ++i) tokens.push_back(Guest("hw-many-" + std::to_string(i)));
  std::vector<std::string> addresses(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Each thread has its own client and writes only addresses[i]; they are joined before reading.
    threads.emplace_back([&, i] {
      net::HttpClient client;
      net::HttpRequest req;
      req.method = "POST";
      req.url = server_->BaseUrl() + "/api/rooms/by-invite/" + invite + "/join";
      req.headers.push_back({"Authorization", "Bearer " + tokens[i]});
      auto reply = RunSync(client.Do(Context::Background(), req));
      if (reply && reply->status == 200) {
        addresses[i] = json::value_to<std::string>(json::parse(reply->body).at("virtual_ip"));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Sixteen distinct non-empty addresses, none the owner's, mean that no two joins got the same
  // address and none failed.
  std::set<std::string> distinct(addresses.begin(), addresses.end());
  EXPECT_EQ(distinct.size(), size_t{kClients});
  EXPECT_EQ(distinct.count(""), 0u);
  EXPECT_EQ(distinct.count("10.66.0.1/24"), 0u);  // the owner's
  auto members = Do("GET", "/api/rooms/" + created.Text("id") + "/members", "", owner);
  // The sixteen joiners plus the owner.
  EXPECT_EQ(members.body.as_array().size(), size_t{kClients + 1});
}

// The releases' folder: its plain files are sent whole, whatever their size, with their
// length and type; nothing else in it or outside it is reachable.
TEST_P(ApiServerTest, ServesTheFilesOfTheReleasesFolder) {
  // Three MiB, large enough to be sent in many pieces.
  std::string package(3 << 20, '\0');  // many pieces on the wire
  // Each byte is derived from its index, so a dropped, repeated or shifted piece changes the
  // content the comparison below sees.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7919 >> 5);
  std::ofstream(releases_ / "torvik-lan_0.7.6-1_amd64.deb", std::ios::binary) << package;
  std::ofstream(releases_ / "setup.exe") << "MZ";
  std::ofstream(releases_ / ".secret") << "hidden";
  // A symbolic link pointing outside the folder must not be followed.
  fs::create_symlink("/etc/hostname", releases_ / "link.deb");
  fs::create_directories(releases_ / "sub");
  std::ofstream(releases_ / "sub" / "inner.deb") << "inner";

  auto deb = Do("GET", "/downloads/torvik-lan_0.7.6-1_amd64.deb");
  ASSERT_EQ(deb.status, 200);
  // Compared with == instead of EXPECT_EQ so a mismatch does not print megabytes.
  EXPECT_TRUE(deb.raw == package) << deb.raw.size();
  EXPECT_EQ(net::HeaderValue(deb.headers, "Content-Length").value_or(""),
            std::to_string(package.size()));
  EXPECT_EQ(net::HeaderValue(deb.headers, "Content-Type").value_or(""),
            "application/vnd.debian.binary-package");
  // A name without a known package extension is sent as generic binary.
  auto exe = Do("GET", "/downloads/setup.exe");
  EXPECT_EQ(exe.raw, "MZ");
  EXPECT_EQ(net::HeaderValue(exe.headers, "Content-Type").value_or(""), "application/octet-stream");

  struct Refused {
    std::string path;
    int status;
  };
  // Missing files, links and folders are 404; hidden names, "..", encoded separators and a NUL in
  // the name are refused as malformed; a real slash leaves the one-segment route and gets 404.
  for (const Refused& c : std::vector<Refused>{{"/downloads/missing.deb", 404},
                                               {"/downloads/link.deb", 404},
                                               {"/downloads/sub", 404},
                                               {"/downloads/.secret", 400},
                                               {"/downloads/..", 400},
                                               {"/downloads/%2E%2E%2Fapi_server_test", 400},
                                               {"/downloads/sub%2Finner.deb", 400},
                                               {"/downloads/sub/inner.deb", 404},
                                               {"/downloads/a%00b", 400}}) {
    SCOPED_TRACE(c.path);
    auto reply = Do("GET", c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_FALSE(reply.Message().empty()) << reply.raw;
  }
  // The downloads route answers GET only.
  EXPECT_EQ(Do("POST", "/downloads/setup.exe").status, 405);
}

// Runs every test once on each storage engine; EngineName gives the instances readable names.
INSTANTIATE_TEST_SUITE_P(Engines, ApiServerTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace torvik::service
