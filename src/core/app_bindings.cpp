#include "core/app_bindings.h"

#include "core/records_json.h"

namespace torvik::core {
namespace {

// The methods whose behaviour arrives with later work. They are registered already so that
// the interface sees the whole contract, and fail honestly instead of faking success.
constexpr const char* kNotImplemented[] = {

    "SelectRoom", "JoinByInvite",    "AcceptInvitation",  "ChangeRoomNode", "SetRoomActive",
    "LeaveRoom",  "GetRooms",        "UpdateRoom",        "CreateRoom",     "InviteUser",
    "KickMember", "GetInvitations",  "DeclineInvitation", "GetNodes",       "PingNode",
    "GetTariffs", "GetTransactions",

};

Awaitable<Result<std::string>> NotImplemented(boost::json::array) {
  co_return Error::New("not implemented");
}

}  // namespace

void BindApp(Bridge& bridge, App& app) {
  for (const char* name : kNotImplemented) bridge.Register(name, NotImplemented);

  Bind(bridge, "GetLogs", [&app] { return app.GetLogs(); });
  Bind(bridge, "GetAppVersion", [&app] { return app.GetAppVersion(); });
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
  Bind(bridge, "PeerJoinedEvent", [&app](std::string address, std::string username) {
    app.PeerJoinedEvent(address, username);
  });
  Bind(bridge, "PeerLeftEvent", [&app](std::string address) { app.PeerLeftEvent(address); });
  Bind(bridge, "TestNotification", [&app] { app.TestNotification(); });
  Bind(bridge, "GetCurrentRoom", [&app] { return app.GetCurrentRoom(); });
  Bind(bridge, "GetPendingInvite", [&app] { return app.GetPendingInvite(); });
  Bind(bridge, "GetConfig", [&app] { return app.GetConfig(); });
  Bind(bridge, "SaveConfig", [&app](std::string url) { return app.SaveConfig(url); });
  Bind(bridge, "IsTelemetryConfigured", [&app] { return app.IsTelemetryConfigured(); });
  Bind(bridge, "SetTelemetry", [&app](bool enabled) { return app.SetTelemetry(enabled); });
  // Friends, feature flags and direct calls.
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

}  // namespace torvik::core
