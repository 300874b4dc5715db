// The adapter on Windows: the process runs with administrator rights (the start-up guards
// see to that) and makes it itself.
#include "platform/adapter_access.h"

namespace torvik::platform {

bool CanCreateAdapterInProcess() { return true; }

std::string AdapterHelperPath() { return ""; }

Error CheckAdapterHelper(const std::string&) { return {}; }

AdapterHooks AdapterHelperHooks(std::string) { return {}; }

}  // namespace torvik::platform
