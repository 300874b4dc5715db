// Signing in and out: passwords, guests, registration, the machine an account is bound to.
#include "api_handlers.h"
#include "base/json_writer.h"
#include "credentials.h"
#include "registration.h"
#include "request_body.h"

namespace torvik::service {
namespace {

constexpr std::string_view kBoundElsewhere =
    "Аккаунт привязан к другому устройству. Войти в него можно только с того компьютера, "
    "на котором выполнен первый вход";

// Serializes an account for the client. balance_minor is in hundredths, so 1250 becomes 12.5. The
// token member is left out when token is empty, as Me passes it.
std::string AccountJson(const Account& account, const std::string& token) {
  JsonWriter w;
  w.BeginObject();
  w.Member("id", account.id);
  w.Member("name", account.name);
  w.Member("email", account.email);
  w.Member("balance", static_cast<double>(account.balance_minor) / 100.0);
  w.Member("is_guest", account.is_guest);
  w.Member("hwid", account.hwid);
  if (!token.empty()) w.Member("token", token);
  w.EndObject();
  return w.Take();
}

constexpr std::string_view kTooManyRegistrations =
    "Слишком много регистраций с вашего адреса. Попробуйте снова через час";
constexpr std::string_view kTooManyGuests =
    "Слишком много гостевых входов с вашего адреса. Попробуйте снова через час";

// Body parse failures answer 400 with the error's own text.
ServerResponse BadBody(const Error& err) { return ErrorReply(400, err.Text()); }

}  // namespace

// The last step of Login, Guest and Register. It binds the machine when the account has none yet,
// refuses any other machine with 403, then opens a session and answers with the account and a new
// token under the given status. An account and request that both lack an hwid pass the check,
// since both are empty.
Awaitable<ServerResponse> ApiHandlers::SignIn(ServerRequest req, Account account, std::string hwid,
                                              int status) {
  Store* store = deps_.store;
  if (account.hwid.empty() && !hwid.empty()) {
    auto task =
        Call(req.scope, [store, id = account.id, hwid] { return store->BindHwid(id, hwid); });
    auto bound = co_await std::move(task);
    if (!bound) co_return Failure(req, bound.error());
    // The comparison below uses whatever the store reports as bound, not the value this request
    // asked for.
    account.hwid = *bound;
  }
  if (account.hwid != hwid) co_return ErrorReply(403, kBoundElsewhere);

  std::string token = NewBearerToken();
  // Only the token's hash goes to the store; the plain token is sent only in this reply.
  auto task =
      Call(req.scope, [store, hash = TokenHash(token), id = account.id, now = Now(),
                       policy = Sessions()] { return store->AddSession(hash, id, now, policy); });
  Error err = co_await std::move(task);
  if (err) co_return Failure(req, err);
  co_return JsonReply(status, AccountJson(account, token));
}

Awaitable<ServerResponse> ApiHandlers::Login(ServerRequest req) {
  auto object = ParseBodyObject(req.body);
  if (!object) co_return BadBody(object.error());
  BodyFields fields(*object);
  // Absent fields read as empty and are reported as missing below; fields.error() is checked once,
  // after all reads.
  std::string login = fields.String("login").value_or("");
  std::string password = fields.String("password").value_or("");
  std::string hwid = fields.String("hwid").value_or("");
  if (fields.error()) co_return BadBody(fields.error());
  FieldErrors missing;
  if (login.empty()) missing["login"].push_back("Укажите имя пользователя или e-mail");
  if (password.empty()) missing["password"].push_back("Укажите пароль");
  if (!missing.empty()) co_return ValidationReply(missing, "Заполните поля формы");

  Store* store = deps_.store;
  // The look-up comes before throttling because the throttle key depends on the account id. A
  // login with no account is keyed on an empty id and the login text.
  auto lookup = Call(req.scope, [store, login] { return store->AccountByLogin(login); });
  auto found = co_await std::move(lookup);
  if (!found) co_return Failure(req, found.error());

  // The try counts as failed from here until the password turns out right.
  std::string key = LoginThrottle::KeyFor(*found ? (*found)->id : "", login);
  LoginThrottle::Ticket ticket = throttle_.Acquire(key);
  if (!ticket.admitted()) {
    ServerResponse refusal =
        ErrorReply(429, Format("Слишком много неудачных попыток входа. Подождите %d с и "
                               "попробуйте снова",
                               ticket.wait_seconds));
    // Retry-After carries the same wait, in seconds, as the message.
    refusal.headers.push_back({"Retry-After", std::to_string(ticket.wait_seconds)});
    co_return refusal;
  }
  // Unknown logins and guests (who have no password) are checked against the stand-in hash:
  // the same work, so the same time, as for an account with a password.
  const bool has_password = *found && !(*found)->password_hash.empty();
  std::string hash = has_password ? (*found)->password_hash : DummyPasswordHash();
  auto verify = OnPool(req.scope, [hash, password] { return PasswordMatches(hash, password); });
  auto matches = co_await std::move(verify);
  if (!matches) co_return Failure(req, matches.error());
  // Without a stored hash the answer is 401 whatever the check against DummyPasswordHash gave, so
  // a guest can never sign in by password.
  if (!has_password || !*matches) {
    co_return ErrorReply(401, "Неверное имя пользователя или пароль");
  }
  // Only a right password clears the key's count. Every 401 above leaves the acquired try counted.
  throttle_.Succeeded(key);
  auto sign_in = SignIn(req, std::move(**found), hwid, 200);
  co_return co_await std::move(sign_in);
}

Awaitable<ServerResponse> ApiHandlers::Guest(ServerRequest req) {
  auto object = ParseBodyObject(req.body);
  if (!object) co_return BadBody(object.error());
  BodyFields fields(*object);
  std::string hwid = fields.String("hwid").value_or("");
  if (fields.error()) co_return BadBody(fields.error());
  // The hwid must be 1 to 256 bytes, because guests are found by it alone.
  if (hwid.empty() || hwid.size() > 256) {
    co_return ValidationReply({{"hwid", {"Не указан идентификатор устройства"}}},
                              "Не указан идентификатор устройства");
  }

  Store* store = deps_.store;
  bool counted = false;
  // Up to eight rounds of look-up and create cover name clashes and races with another request for
  // the same machine.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto lookup = Call(req.scope, [store, hwid] { return store->GuestByHwid(hwid); });
    auto found = co_await std::move(lookup);
    if (!found) co_return Failure(req, found.error());
    if (*found) {
      // An existing guest for this machine answers 200; a newly made one answers 201.
      auto sign_in = SignIn(req, std::move(**found), hwid, 200);
      co_return co_await std::move(sign_in);
    }
    // Only a new guest counts against the address; a machine's guest signs in again freely.
    if (!counted) {
      auto allowance =
          TakeAllowance(req, "guest", deps_.config->guests_per_address_per_hour, kTooManyGuests);
      // A non-empty result is the refusal to send back.
      if (auto refusal = co_await std::move(allowance)) co_return std::move(*refusal);
      counted = true;
    }
    Account guest;
    guest.id = NewId();
    // A name takes only four characters of a new id, so names can clash, and a clash sends the
    // loop round again with a fresh name.
    guest.name = "guest-" + NewId().substr(0, 4);
    guest.is_guest = true;
    guest.hwid = hwid;
    guest.balance_minor = deps_.config->new_account_balance_minor;
    guest.created_at = Now();
    auto create = Call(req.scope, [store, guest] { return store->CreateAccount(guest); });
    Error err = co_await std::move(create);
    if (!err) {
      auto sign_in = SignIn(req, std::move(guest), hwid, 201);
      co_return co_await std::move(sign_in);
    }
    // A taken name: another try with another name. Another request for the same machine
    // may have made its guest meanwhile: the next look-up finds it.
    if (!err.Is(NameTaken()) && !err.Is(AlreadyExists())) co_return Failure(req, err);
  }
  // All eight rounds ended in a clash.
  co_return Failure(req, Error::New("no free guest name"));
}

Awaitable<ServerResponse> ApiHandlers::Register(ServerRequest req) {
  auto object = ParseBodyObject(req.body);
  if (!object) co_return BadBody(object.error());
  BodyFields fields(*object);
  RegistrationForm form = ReadRegistrationForm(fields);
  std::string hwid = fields.String("hwid").value_or("");
  (void)fields.String("referral_code");
  if (fields.error()) co_return BadBody(fields.error());
  FieldErrors errors = ValidateRegistration(form);
  // The form is checked before the allowance, so a rejected form costs the address nothing. A
  // taken name or e-mail, found only at creation, still spends the allowance.
  if (!errors.empty()) co_return ValidationReply(errors, "Проверьте поля формы");
  auto allowance = TakeAllowance(req, "register", deps_.config->registrations_per_address_per_hour,
                                 kTooManyRegistrations);
  if (auto refusal = co_await std::move(allowance)) co_return std::move(*refusal);

  // Hashing runs on the pool, off the event loop, as credentials.h requires.
  auto hashing = OnPool(req.scope, [password = form.password] { return HashPassword(password); });
  auto hash = co_await std::move(hashing);
  if (!hash) co_return Failure(req, hash.error());

  Account account;
  account.id = NewId();
  account.name = form.name;
  account.email = form.email;
  account.password_hash = std::move(*hash);
  account.hwid = hwid;  // registering is the first sign-in: it binds the machine
  account.balance_minor = deps_.config->new_account_balance_minor;
  account.created_at = Now();
  Store* store = deps_.store;
  auto create = Call(req.scope, [store, account] { return store->CreateAccount(account); });
  Error err = co_await std::move(create);
  // The store's uniqueness errors become field errors that the form can show; any other error goes
  // to Failure.
  if (err.Is(NameTaken())) {
    co_return ValidationReply({{"name", {"Это имя уже занято"}}}, "Это имя уже занято");
  }
  if (err.Is(EmailTaken())) {
    co_return ValidationReply({{"email", {"Этот e-mail уже зарегистрирован"}}},
                              "Этот e-mail уже зарегистрирован");
  }
  if (err) co_return Failure(req, err);
  auto sign_in = SignIn(req, std::move(account), hwid, 201);
  co_return co_await std::move(sign_in);
}

Awaitable<ServerResponse> ApiHandlers::Me(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  // Reading one's own account returns no token.
  co_return JsonReply(200, AccountJson(*caller.account, ""));
}

Awaitable<ServerResponse> ApiHandlers::Logout(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  Store* store = deps_.store;
  // The session is found by the hash of this request's own bearer token, the same digest SignIn
  // stored.
  auto remove = Call(req.scope, [store, hash = TokenHash(req.BearerToken())] {
    return store->RemoveSession(hash);
  });
  Error err = co_await std::move(remove);
  if (err) co_return Failure(req, err);
  co_return NoContentReply();
}

}  // namespace torvik::service
