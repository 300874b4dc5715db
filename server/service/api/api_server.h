#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "net/client_address.h"
#include "platform/blocking_pool.h"
#include "service/api/relay_directory.h"
#include "service/config/config.h"
#include "service/http/http_server.h"
#include "service/storage/store.h"

namespace torvik::service {

// What the API works with; everything must outlive the ApiServer.
struct ApiDeps {
  Store* store = nullptr;
  const ServiceConfig* config = nullptr;
  RelayDirectory* relays = nullptr;
  Clock* clock = nullptr;
  LogFunc log;
  // Runs the password hashing, and the store's calls when the store is remote().
  platform::BlockingPool* pool = nullptr;
  // The folder whose files GET /downloads/<name> serves (the releases' packages and
  // installers); "" serves none.
  std::string releases_dir;
  // The operator's reverse proxies: a request whose peer is in one of these ranges is
  // counted for the client that X-Forwarded-For names (net::ClientAddress). Empty: every
  // client is its peer.
  std::vector<net::AddressRange> trusted_proxies;
};

class ApiHandlers;

// Every route of the service's REST API and its web pages.
void AddApiRoutes(Router& router, ApiHandlers* handlers);

// The service's HTTP API on a server of its own.
class ApiServer {
 public:
  // `http.listen` and the TLS files say where and how it listens.
  ApiServer(HttpServerOptions http, ApiDeps deps);
  ~ApiServer();  // stops
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds and starts serving (see HttpServer::Start). Call once.
  Error Start();
  // Lets requests in progress be answered, then closes every connection (HttpServer::Stop).
  // Idempotent.
  void Stop();

  // The bound address, and "http(s)://HOST:PORT" for it.
  asio::ip::tcp::endpoint endpoint() const;
  std::string BaseUrl() const;

 private:
  std::unique_ptr<ApiHandlers> handlers_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace torvik::service
