#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/tun_device.h"

// Who makes the room's adapter. Creating and configuring it needs a privilege (CAP_NET_ADMIN
// on Linux, administrator rights on Windows). A process that holds it does it itself; the
// Linux client window does not (a web view must never run privileged), so there a small
// helper program of ours, which the package grants CAP_NET_ADMIN, creates the adapter and
// hands its open descriptor back.
namespace torvik::platform {

// The helper's file name (a build tree has it beside the client).
inline constexpr const char* kAdapterHelperFileName = "torvik-adapter-helper";

// True when this process may create and configure adapters itself: on Linux when it holds
// CAP_NET_ADMIN (root does); on Windows always (the start-up guards see to administrator
// rights there).
bool CanCreateAdapterInProcess();

// The helper to use: the one beside the running program when there is one (a build tree),
// otherwise the one the package installs. "" on Windows, which has none.
std::string AdapterHelperPath();

// Whether the helper at `path` can work for this process: it is there, executable, granted
// CAP_NET_ADMIN, and nothing keeps that grant from taking effect. The error's text is meant
// for the user (Russian) and says how to put it right. Always fine on Windows.
Error CheckAdapterHelper(const std::string& path);

// The two adapter steps of the tunnel runner (tunnel::TunnelDeps::new_tun and ::setup).
struct AdapterHooks {
  std::function<Result<std::shared_ptr<TunDevice>>(asio::any_io_executor executor,
                                                   std::string name)>
      new_tun;
  std::function<Error(const std::string& name, const std::string& cidr)> setup;
};

// The steps done by the helper at `path`, in one run of it: new_tun only names the adapter
// (its device is empty until set up), and setup runs the helper, which creates the adapter
// with its address and hands it over into that device. The device also keeps the helper's
// socket, so that the helper deletes the adapter once the device is closed, or this process
// ends. Both run on the runner's blocking pool; setup returns the helper's refusal of a
// network this machine uses as its Russian text for the user. On Windows both are empty,
// which means the in-process steps.
AdapterHooks AdapterHelperHooks(std::string path);

}  // namespace torvik::platform
