// Tariffs, nodes, money, feature flags, telemetry, the release check and the web pages.
#include <boost/json/parse.hpp>

#include "api_handlers.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/path_segment.h"
#include "release_files.h"
#include "release_signing.h"
#include "time_text.h"
#include "versions.h"

namespace torvik::service {
namespace {

// Only the title is escaped here, so body_html must arrive already escaped.
std::string Page(std::string_view title, std::string_view body_html) {
  return Format(
      "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>%s</title><style>body{font-family:sans-serif;background:#0b0b10;color:#e5e7eb;"
      "max-width:36rem;margin:4rem auto;padding:0 1rem}a{color:#22d3ee}</style></head>"
      "<body>%s</body></html>\n",
      EscapeHtml(title), body_html);
}

// `seconds` in the largest whole unit, in the accusative that "через" asks for: "30 дней",
// "1 час", "2 минуты".
std::string Period(int64_t seconds) {
  struct Unit {
    int64_t seconds;
    const char *one, *few, *many;
  };
  // Units are listed largest first, so the first one that divides evenly is the largest whole
  // unit.
  static constexpr Unit kUnits[] = {{86400, "день", "дня", "дней"},
                                    {3600, "час", "часа", "часов"},
                                    {60, "минуту", "минуты", "минут"},
                                    {1, "секунду", "секунды", "секунд"}};
  for (const Unit& unit : kUnits) {
    // 7200 gives "2 часа"; 90 is no whole number of minutes and falls through to "90 секунд"; 0 is
    // divisible by the day and gives "0 дней".
    if (seconds % unit.seconds != 0) continue;
    int64_t n = seconds / unit.seconds;
    const char* word = unit.many;
    // Russian agreement: an ending of 1 but not 11 takes the singular, endings 2–4 other than
    // 12–14 take the "few" form, and the rest take "many". So 21 gives "день", 22 gives "дня" and
    // 12 gives "дней".
    if (n % 10 == 1 && n % 100 != 11) {
      word = unit.one;
    } else if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14)) {
      word = unit.few;
    }
    return Format("%d %s", n, word);
  }
  return Format("%d секунд", seconds);  // not reached: every number is whole seconds
}

}  // namespace

// Needs no sign-in; lists every configured tariff in configuration order.
Awaitable<ServerResponse> ApiHandlers::Tariffs(ServerRequest) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& tariff : deps_.config->tariffs) {
    w.BeginObject();
    w.Member("id", tariff.id);
    w.Member("name", tariff.name);
    w.Member("max_peers", tariff.max_peers);
    w.Member("bandwidth_bps", tariff.bandwidth_bps);
    // Prices are kept in minor units and sent as major units: 150 becomes 1.5.
    w.Member("price_per_minute", static_cast<double>(tariff.price_per_minute_minor) / 100.0);
    w.EndObject();
  }
  w.EndArray();
  co_return JsonReply(200, w.Take());
}

Awaitable<ServerResponse> ApiHandlers::Nodes(ServerRequest) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& node : deps_.config->nodes) {
    w.BeginObject();
    w.Member("id", node.id);
    w.Member("name", node.name);
    w.Member("location", node.location);
    // A node without its own ping_url is pinged at this service's /ping, which Ping below answers
    // with an empty reply.
    w.Member("ping_url", node.ping_url.empty() ? PublicUrl() + "/ping" : node.ping_url);
    w.EndObject();
  }
  w.EndArray();
  co_return JsonReply(200, w.Take());
}

Awaitable<ServerResponse> ApiHandlers::Balance(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  // A caller without an account gets back the refusal that Authenticate prepared, unchanged.
  if (!caller.account) co_return caller.refusal;
  JsonWriter w;
  w.BeginObject();
  w.Member("balance", static_cast<double>(caller.account->balance_minor) / 100.0);
  w.EndObject();
  co_return JsonReply(200, w.Take());
}

Awaitable<ServerResponse> ApiHandlers::Transactions(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  Store* store = deps_.store;
  // The store query runs through Call in the request's scope and captures only the store pointer
  // and the account id.
  auto task =
      Call(req.scope, [store, id = caller.account->id] { return store->TransactionsOf(id, 100); });
  auto transactions = co_await std::move(task);
  // A store failure goes out through Failure, not as an empty list.
  if (!transactions) co_return Failure(req, transactions.error());
  JsonWriter w;
  w.BeginArray();
  for (const auto& t : *transactions) {
    w.BeginObject();
    w.Member("id", t.id);
    w.Member("type", t.type);
    w.Member("amount", static_cast<double>(t.amount_minor) / 100.0);
    w.Member("description", t.description);
    // Timestamps are sent as RFC 3339 text.
    w.Member("created_at", Rfc3339(t.created_at));
    w.EndObject();
  }
  w.EndArray();
  co_return JsonReply(200, w.Take());
}

Awaitable<ServerResponse> ApiHandlers::FeatureFlags(ServerRequest) {
  co_return JsonReply(200, ToJson(deps_.config->feature_flags));
}

Awaitable<ServerResponse> ApiHandlers::Telemetry(ServerRequest req) {
  boost::system::error_code ec;
  boost::json::value batch = ParseJsonLimited(req.body, ec);
  // A malformed body and a non-array body get the same 400.
  if (ec || !batch.is_array()) {
    co_return ErrorReply(400, "Тело запроса должно быть JSON-массивом событий");
  }
  std::string client_key = "ip:" + net::AddressKey(ClientOf(req));
  // A token is only tried when one is sent. If it does not authenticate, the request is not
  // refused and keeps counting against its address.
  if (!req.BearerToken().empty()) {
    auto auth = Authenticate(req);
    Caller caller = co_await std::move(auth);
    if (caller.account) client_key = "account:" + caller.account->id;
  }
  Store* store = deps_.store;
  // The raw body is stored, not the parsed value. The time and both limits are fixed when the
  // request arrives.
  auto task = Call(req.scope, [store, client_key, body = req.body, now = Now(),
                               per_client = deps_.config->telemetry_per_client_limit,
                               total = deps_.config->telemetry_total_limit] {
    return store->AddTelemetry(client_key, body, now, per_client, total);
  });
  auto kept = co_await std::move(task);
  if (!kept) co_return Failure(req, kept.error());
  // A false result from the store is answered with 429.
  if (!*kept) co_return ErrorReply(429, "Слишком много данных телеметрии");
  co_return NoContentReply();
}

Awaitable<ServerResponse> ApiHandlers::LatestRelease(ServerRequest req) {
  auto platform = req.query.find("platform");
  if (platform == req.query.end() || platform->second.empty()) {
    co_return ErrorReply(400, "Укажите платформу (platform)");
  }
  // A missing version becomes the empty string before it is compared.
  std::string version = req.query.count("version") ? req.query.at("version") : "";
  const ReleaseConfig* release = nullptr;
  for (const auto& r : deps_.config->releases) {
    // The loop does not stop at a match, so when several configured releases share the platform,
    // the last one wins.
    if (r.platform == platform->second) release = &r;
  }
  JsonWriter w;
  w.BeginObject();
  // An update is offered only when the configured version compares greater than the client's.
  w.Member("has_update", release != nullptr && CompareVersions(release->version, version) > 0);
  w.Member("is_mandatory", release != nullptr && release->mandatory);
  // With no release for the platform, the reply is still 200, with empty strings and both flags
  // false.
  w.Member("version", release ? release->version : "");
  std::string url = release ? release->url : "";
  if (url.starts_with("/")) url = PublicUrl() + url;  // a file of this service's
  w.Member("download_url", url);
  w.Member("sha256", release ? release->sha256 : "");
  w.Member("release_notes", release ? release->notes : "");
  // Clients install only an offer signed with the key they were built with; without a key
  // the offer goes out unsigned and is shown to no one (the start-up log says so).
  if (release && !deps_.config->release_signing_key.empty()) {
    // The signature covers the URL after it has been made absolute, exactly as it is sent.
    auto signature = SignReleaseOffer(deps_.config->release_signing_key, release->platform,
                                      release->version, url, release->sha256);
    // A signing failure fails the whole reply rather than sending the offer unsigned.
    if (!signature) co_return Failure(req, signature.error());
    w.Member("signature", *signature);
  }
  w.EndObject();
  co_return JsonReply(200, w.Take());
}

Awaitable<ServerResponse> ApiHandlers::Ping(ServerRequest) { co_return NoContentReply(); }

Awaitable<ServerResponse> ApiHandlers::JoinPage(ServerRequest req) {
  // The token is encoded as a path segment and then escaped again for HTML, both in the href and
  // in the shown text.
  std::string link = "torvik://join/" + EncodePathSegment(req.Param("token"));
  std::string body = Format(
      "<h1>Приглашение в комнату</h1>"
      "<p>Чтобы войти в комнату, откройте ссылку в приложении torvik.lan:</p>"
      "<p><a href=\"%s\">%s</a></p>"
      "<p>Если приложение не открылось, установите его и откройте ссылку ещё раз.</p>",
      EscapeHtml(link), EscapeHtml(link));
  co_return HtmlReply(200, Page("Приглашение в комнату — torvik.lan", body));
}

Awaitable<ServerResponse> ApiHandlers::TopupPage(ServerRequest) {
  // The configured top-up text is escaped, so any markup in it shows literally.
  std::string body =
      Format("<h1>Пополнение баланса</h1><p>%s</p>", EscapeHtml(deps_.config->topup_text));
  co_return HtmlReply(200, Page("Пополнение баланса — torvik.lan", body));
}

// What the service keeps of its users and for how long; the operator may serve a page of
// their own instead (privacy_page_file).
Awaitable<ServerResponse> ApiHandlers::PrivacyPage(ServerRequest) {
  const ServiceConfig& config = *deps_.config;
  // The operator's page is sent as it is, without the Page wrapper.
  if (!config.privacy_page_html.empty()) co_return HtmlReply(200, config.privacy_page_html);
  // Durations are cut to whole seconds so that Period always receives a whole number.
  auto seconds = [](Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d); };
  std::string body = Format(
      "<h1>Какие данные хранит сервис</h1>"
      "<p>Сервис torvik.lan хранит только то, без чего он не может работать:</p><ul>"
      "<li><b>Аккаунт</b>: имя пользователя, адрес e-mail и хеш пароля. Сам пароль не "
      "хранится.</li>"
      "<li><b>Устройство</b>: дайджест (SHA-256) идентификатора устройства, к которому привязан "
      "аккаунт. Сами сведения об оборудовании на сервер не передаются.</li>"
      "<li><b>Комнаты</b>: их названия, тарифы, участники и их адреса в виртуальной сети, "
      "приглашения в комнаты и список друзей.</li>"
      "<li><b>Баланс</b>: операции по счёту — пополнения и списания за работу комнат.</li>"
      "<li><b>Телеметрия</b>: сведения о работе приложения — только если вы дали на это "
      "согласие.</li>"
      "<li><b>Сессии входа</b>: для каждого входа хранится только хеш его ключа. Сессия "
      "заканчивается через %s без использования и не позже чем через %s после входа, а также "
      "при выходе из аккаунта.</li>"
      "<li><b>Адрес подключения</b> при регистрации и создании гостевого аккаунта — чтобы "
      "ограничить число регистраций с одного адреса; в счёт идут только обращения за последний "
      "час.</li>"
      "</ul>",
      Period(seconds(config.session_idle).count()), Period(seconds(config.session_max).count()));
  co_return HtmlReply(200, Page("Какие данные хранит сервис — torvik.lan", body));
}

Awaitable<ServerResponse> ApiHandlers::Download(ServerRequest req) {
  const std::string& name = req.Param("name");
  // With no releases folder configured, every download is a 404, as if the file were missing.
  if (deps_.releases_dir.empty()) co_return ErrorReply(404, "Не найдено");
  // The name is checked before the file system is touched at all.
  if (!IsReleaseFileName(name)) co_return ErrorReply(400, "Некорректное имя файла");
  auto file = OpenReleaseFile(deps_.releases_dir, name);
  if (!file) co_return Failure(req, file.error());
  // A null file covers anything that is not a plain file there, such as a missing name, a link, a
  // folder or a FIFO.
  if (!*file) co_return ErrorReply(404, "Не найдено");
  ServerResponse response;
  response.content_type = ReleaseContentType(name);
  response.file = std::move(*file);
  // Stops browsers from guessing another type for the binary.
  response.headers.push_back({"X-Content-Type-Options", "nosniff"});
  co_return response;
}

}  // namespace torvik::service
