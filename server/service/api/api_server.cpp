/*
 * Connects the API endpoints to an HTTP server. A fixed table maps each method and path pattern to
 * a member of ApiHandlers, and ApiServer owns both the handlers and the server. The handlers are
 * made first, the router that points into them is handed to the server, and Start gives the
 * handlers the server's base URL for building links.
 */
#include "api_server.h"

#include "api_handlers.h"

namespace torvik::service {
namespace {

using Method = Awaitable<ServerResponse> (ApiHandlers::*)(ServerRequest);

// Turns a member pointer into the router's Handler by capturing the raw ApiHandlers pointer, so
// the handlers must stay alive for as long as the router can call them.
Handler Bind(ApiHandlers* handlers, Method method) {
  return [handlers, method](ServerRequest req) { return (handlers->*method)(std::move(req)); };
}

}  // namespace

void AddApiRoutes(Router& router, ApiHandlers* h) {
  struct Route {
    const char* method;
    const char* pattern;
    Method handler;
  };
  // Braces in a pattern name a path parameter that handlers read with req.Param; for example
  // EnterRoom reads "room".
  const Route routes[] = {
      {"POST", "/api/auth/login", &ApiHandlers::Login},
      {"POST", "/api/auth/guest", &ApiHandlers::Guest},
      {"POST", "/api/auth/register", &ApiHandlers::Register},
      {"POST", "/api/auth/logout", &ApiHandlers::Logout},
      {"GET", "/api/me", &ApiHandlers::Me},
      {"GET", "/api/rooms", &ApiHandlers::ListRooms},
      {"POST", "/api/rooms", &ApiHandlers::CreateRoom},
      {"PATCH", "/api/rooms/{room}", &ApiHandlers::UpdateRoom},
      {"DELETE", "/api/rooms/{room}", &ApiHandlers::DeleteRoom},
      {"PATCH", "/api/rooms/{room}/node", &ApiHandlers::ChangeNode},
      {"PUT", "/api/rooms/{room}/active", &ApiHandlers::SetActive},
      {"GET", "/api/rooms/{room}/members", &ApiHandlers::Members},
      {"DELETE", "/api/rooms/{room}/members/{member}", &ApiHandlers::Kick},
      {"POST", "/api/rooms/{room}/leave", &ApiHandlers::Leave},
      {"POST", "/api/rooms/{room}/heartbeat", &ApiHandlers::Heartbeat},
      {"POST", "/api/rooms/{room}/invite", &ApiHandlers::Invite},
      {"POST", "/api/rooms/{room}/invite-code", &ApiHandlers::ReplaceInviteCode},
      {"GET", "/api/rooms/by-invite/{token}", &ApiHandlers::InvitePreview},
      {"POST", "/api/rooms/by-invite/{token}/join", &ApiHandlers::JoinByInvite},
      {"GET", "/api/invitations", &ApiHandlers::Invitations},
      {"POST", "/api/invitations/{invitation}/accept", &ApiHandlers::AcceptInvitation},
      {"DELETE", "/api/invitations/{invitation}", &ApiHandlers::DeclineInvitation},
      {"GET", "/api/tariffs", &ApiHandlers::Tariffs},
      {"GET", "/api/nodes", &ApiHandlers::Nodes},
      {"GET", "/api/balance", &ApiHandlers::Balance},
      {"GET", "/api/transactions", &ApiHandlers::Transactions},
      {"GET", "/api/feature-flags", &ApiHandlers::FeatureFlags},
      {"GET", "/api/friends", &ApiHandlers::Friends},
      {"GET", "/api/friends/requests", &ApiHandlers::FriendRequests},
      {"POST", "/api/friends/request", &ApiHandlers::SendFriendRequest},
      {"POST", "/api/friends/{id}/accept", &ApiHandlers::AcceptFriend},
      {"DELETE", "/api/friends/{id}", &ApiHandlers::DeleteFriend},
      {"POST", "/api/telemetry", &ApiHandlers::Telemetry},
      {"GET", "/api/public/releases/latest", &ApiHandlers::LatestRelease},
      {"GET", "/ping", &ApiHandlers::Ping},
      {"GET", "/join/{token}", &ApiHandlers::JoinPage},
      {"GET", "/topup", &ApiHandlers::TopupPage},
      {"GET", "/privacy", &ApiHandlers::PrivacyPage},
      {"GET", "/downloads/{name}", &ApiHandlers::Download},
  };
  // Each entry becomes one route, and all of the routes share the same handlers pointer.
  for (const auto& route : routes) router.Add(route.method, route.pattern, Bind(h, route.handler));
}

ApiServer::ApiServer(HttpServerOptions http, ApiDeps deps)
    : handlers_(std::make_unique<ApiHandlers>(deps)) {
  Router router;
  AddApiRoutes(router, handlers_.get());
  // The router is moved into the server, so every route must be added before this line.
  server_ = std::make_unique<HttpServer>(std::move(http), std::move(router), *deps.clock, deps.log);
}

// Stop runs in the destructor body, before any member is destroyed, so the server stops while the
// handlers it calls into still exist.
ApiServer::~ApiServer() { Stop(); }

Error ApiServer::Start() {
  Error err = server_->Start();
  // The listening URL is set only after a successful start; PublicUrl falls back to it when no
  // public URL is configured.
  if (!err) handlers_->SetListeningUrl(server_->BaseUrl());
  return err;
}

void ApiServer::Stop() { server_->Stop(); }

asio::ip::tcp::endpoint ApiServer::endpoint() const { return server_->endpoint(); }

std::string ApiServer::BaseUrl() const { return server_->BaseUrl(); }

}  // namespace torvik::service
