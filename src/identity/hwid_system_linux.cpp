#include "identity/hwid.h"
#include "identity/hwid_linux.h"

namespace torvik::identity {

Result<std::vector<std::string>> CollectHWIDParts() {
  RootedFileReader files;
  return CollectLinuxHWIDParts(files);
}

}  // namespace torvik::identity
