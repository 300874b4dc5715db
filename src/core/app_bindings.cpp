/*
 * Registers App's interface-facing methods and the token store's with a Bridge, each under the
 * name the interface calls it by. Every lambda captures `app` or `store` by reference, so both
 * must outlive the bridge's calls. String arguments reach each lambda by value and are moved into
 * App methods that take them by value, so the returned Awaitable holds its own copies after the
 * lambda returns. The token-store lambdas ask for the current server on every call, not once at
 * binding time, so changing the server changes which token the interface gets.
 */
#include "core/app_bindings.h"

#include "api/records_json.h"
#include "core/records_json.h"

namespace torvik::core {

// Each name string is what the interface sends, and the sorted list in
// EveryBoundMethodIsRegistered must match the registered set exactly. A method added to App but
// not registered here, or registered under another name, fails that test.
void BindApp(Bridge& bridge, App& app) {
  Bind(bridge, "GetLogs", [&app] { return app.GetLogs(); });
  Bind(bridge, "GetAppVersion", [&app] { return app.GetAppVersion(); });
  // The bridge decodes the call's JSON arguments into these parameters and answers a type mismatch
  // with an error such as "SetTelemetry: argument 1: expected a boolean, got string".
  Bind(bridge, "Login", [&app](std::string login, std::string password) {
    return app.Login(std::move(login), std::move(password));
  });
  Bind(bridge, "Register",
       [&app](std::string name, std::string email, std::string password, std::string referral) {
         return app.Register(std::move(name), std::move(email), std::move(password),
                             std::move(referral));
       });
  Bind(bridge, "LoginAsGuest", [&app] { return app.LoginAsGuest(); });
  Bind(bridge, "AutoLogin", [&app](std::string token) { return app.AutoLogin(std::move(token)); });
  Bind(bridge, "Logout", [&app] { return app.Logout(); });
  Bind(bridge, "GetHWID", [&app] { return app.GetHWID(); });
  Bind(bridge, "GetStatus", [&app] { return app.GetStatus(); });
  // PeerJoinedEvent and PeerLeftEvent take const references and return nothing, so their arguments
  // are passed without a move.
  Bind(bridge, "PeerJoinedEvent", [&app](std::string address, std::string username) {
    app.PeerJoinedEvent(address, username);
  });
  Bind(bridge, "PeerLeftEvent", [&app](std::string address) { app.PeerLeftEvent(address); });
  Bind(bridge, "TestNotification", [&app] { app.TestNotification(); });
  Bind(bridge, "GetCurrentRoom", [&app] { return app.GetCurrentRoom(); });
  Bind(bridge, "GetPendingInvite", [&app] { return app.GetPendingInvite(); });
  // Rooms.
  Bind(bridge, "SelectRoom", [&app](std::string id) { return app.SelectRoom(std::move(id)); });
  Bind(bridge, "JoinByInvite",
       [&app](std::string text) { return app.JoinByInvite(std::move(text)); });
  Bind(bridge, "AcceptInvitation",
       [&app](std::string id) { return app.AcceptInvitation(std::move(id)); });
  Bind(bridge, "ChangeRoomNode",
       [&app](std::string node_id) { return app.ChangeRoomNode(std::move(node_id)); });
  Bind(bridge, "SetRoomActive", [&app](bool active) { return app.SetRoomActive(active); });
  Bind(bridge, "LeaveRoom", [&app] { return app.LeaveRoom(); });
  Bind(bridge, "GetRooms", [&app] { return app.GetRooms(); });
  Bind(bridge, "PreviewInvite",
       [&app](std::string invite) { return app.PreviewInvite(std::move(invite)); });
  Bind(bridge, "UpdateRoom", [&app](std::string name, std::string tariff_id) {
    return app.UpdateRoom(std::move(name), std::move(tariff_id));
  });
  Bind(bridge, "ReplaceInviteCode",
       [&app](std::string room_id) { return app.ReplaceInviteCode(std::move(room_id)); });
  Bind(bridge, "CreateRoom", [&app](std::string name, std::string tariff_id, std::string node_id) {
    return app.CreateRoom(std::move(name), std::move(tariff_id), std::move(node_id));
  });
  Bind(bridge, "InviteUser",
       [&app](std::string login) { return app.InviteUser(std::move(login)); });
  Bind(bridge, "KickMember",
       [&app](std::string username) { return app.KickMember(std::move(username)); });
  Bind(bridge, "GetInvitations", [&app] { return app.GetInvitations(); });
  Bind(bridge, "DeclineInvitation",
       [&app](std::string id) { return app.DeclineInvitation(std::move(id)); });
  Bind(bridge, "GetNodes", [&app] { return app.GetNodes(); });
  Bind(bridge, "PingNode", [&app](std::string url) { return app.PingNode(std::move(url)); });
  Bind(bridge, "GetTariffs", [&app] { return app.GetTariffs(); });
  Bind(bridge, "GetTransactions", [&app] { return app.GetTransactions(); });
  Bind(bridge, "GetConfig", [&app] { return app.GetConfig(); });
  // SaveConfig takes a const reference and returns at once, so the URL is passed as it is.
  Bind(bridge, "SaveConfig", [&app](std::string url) { return app.SaveConfig(url); });
  Bind(bridge, "IsTelemetryConfigured", [&app] { return app.IsTelemetryConfigured(); });
  Bind(bridge, "SetTelemetry", [&app](bool enabled) { return app.SetTelemetry(enabled); });
  // Friends and feature flags.
  Bind(bridge, "GetFeatureFlags", [&app] { return app.GetFeatureFlags(); });
  Bind(bridge, "GetFriends", [&app] { return app.GetFriends(); });
  Bind(bridge, "SendFriendRequest",
       [&app](std::string username) { return app.SendFriendRequest(std::move(username)); });
  Bind(bridge, "GetFriendRequests", [&app] { return app.GetFriendRequests(); });
  Bind(bridge, "AcceptFriendRequest",
       [&app](std::string id) { return app.AcceptFriendRequest(std::move(id)); });
  Bind(bridge, "DeclineFriendRequest",
       [&app](std::string id) { return app.DeclineFriendRequest(std::move(id)); });
  Bind(bridge, "RemoveFriend", [&app](std::string id) { return app.RemoveFriend(std::move(id)); });
  // Updates.
  Bind(bridge, "CheckUpdate", [&app] { return app.CheckUpdate(); });
  Bind(bridge, "DownloadAndApplyUpdate", [&app](std::string url, std::string sha256) {
    return app.DownloadAndApplyUpdate(std::move(url), std::move(sha256));
  });
}

// Each of the three lambdas holds its own copy of `current_server` and calls it every time it
// runs. A token stored for one server is therefore never returned after a switch to another
// server.
void BindTokenStore(Bridge& bridge, store::TokenStore& store,
                    std::function<std::string()> current_server) {
  Bind(bridge, "GetStoredToken", [&store, current_server] { return store.Load(current_server()); });
  Bind(bridge, "StoreToken", [&store, current_server](std::string token) {
    return store.Save(current_server(), std::move(token));
  });
  Bind(bridge, "ForgetStoredToken", [&store, current_server] { store.Forget(current_server()); });
}

// The server is App::serverOrigin, read when each call runs. `app` is captured by reference and
// must outlive the bridge.
void BindTokenStore(Bridge& bridge, store::TokenStore& store, App& app) {
  BindTokenStore(bridge, store, [&app] { return app.serverOrigin(); });
}

}  // namespace torvik::core
