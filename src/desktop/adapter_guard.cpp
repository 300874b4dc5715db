/*
 * Wraps only new_tun. Each call runs check first; a problem is sent to notifier, whose result is
 * ignored, and is returned wrapped as "adapter helper: <problem>" without calling the real step.
 * setup passes through unchanged.
 */
#include "desktop/adapter_guard.h"

#include "base/format.h"
#include "desktop/texts.h"

namespace torvik::desktop {

platform::AdapterHooks GuardAdapterHooks(platform::AdapterHooks hooks, std::function<Error()> check,
                                         std::shared_ptr<notify::Notifier> notifier) {
  platform::AdapterHooks guarded;
  guarded.new_tun = [new_tun = std::move(hooks.new_tun), check = std::move(check),
                     notifier = std::move(notifier)](
                        asio::any_io_executor executor,
                        std::string name) -> Result<std::shared_ptr<platform::TunDevice>> {
    if (check) {
      if (Error problem = check()) {
        // The notice is sent at every failing call, not only the first.
        if (notifier) (void)notifier->Send(kAdapterProblemTitle, problem.Text());
        return Errorf("adapter helper: %w", problem);
      }
    }
    return new_tun(std::move(executor), std::move(name));
  };
  guarded.setup = std::move(hooks.setup);
  return guarded;
}

}  // namespace torvik::desktop
