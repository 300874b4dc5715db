// The update hand-off on Linux: a Debian package installed by a sh script that the client
// starts in a session of its own just before it quits.
#include "platform/update_handoff.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "platform/linux/update_script.h"

namespace torvik::platform {
namespace {

// setsid --fork returns as soon as it has forked.
constexpr Duration kLaunchTimeout = std::chrono::seconds(10);

// The system's programs; in a test build, the stand-ins the update's end-to-end test puts
// in the folder named by TORVIK_TEST_UPDATE_BIN ("pkexec", which records the install, and
// "torvik"). The packages are built without TORVIK_TEST_HOOKS, so they never read it.
LinuxUpdatePrograms SystemPrograms() {
  LinuxUpdatePrograms programs;
#ifdef TORVIK_TEST_HOOKS
  if (const char* dir = std::getenv("TORVIK_TEST_UPDATE_BIN"); dir && dir[0] == '/') {
    programs.pkexec = std::string(dir) + "/pkexec";
    programs.client = std::string(dir) + "/torvik";
  }
#endif
  return programs;
}

class LinuxUpdateHandoff final : public UpdateHandoff {
 public:
  std::string Platform() const override { return "linux"; }
  std::string InstallerName() const override { return std::string(kLinuxInstallerName); }
  std::string ScriptName() const override { return std::string(kLinuxScriptName); }
  // Beside the package, in the update's own folder.
  std::string ScriptDir() const override { return ""; }
  // The temporary folder is shared with every user: nothing of the update goes there but a
  // folder of its own.
  Result<std::string> PrivateDir() const override {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* temp = std::getenv("TMPDIR");
    return LinuxPrivateDir(runtime ? runtime : "", temp ? temp : "");
  }
  Result<std::FILE*> CreatePrivateFile(const std::string& path) const override {
    return CreateExclusiveFile(path);
  }
  // The digest proves the file is the one the signed offer names; this proves the offer
  // names our own package at the version it claims, before pkexec installs it as root.
  Error CheckInstaller(const std::string& installer, const std::string& version) const override {
    ProcessResult result = SystemProcessRunner().Run(LinuxPackageFieldsCommand(installer),
                                                     {.timeout = kLaunchTimeout});
    if (result.error) return Errorf("read package fields: %w", result.error);
    return CheckLinuxPackageFields(result.output, version);
  }
  std::string ScriptText(const std::string& installer, const std::string&,
                         const std::string& script) const override {
    return LinuxUpdateScript(installer, script, static_cast<int>(::getpid()), programs_);
  }
  std::filesystem::perms ScriptPerms() const override { return std::filesystem::perms::owner_all; }
  Result<std::string> ExecutablePath() const override {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return Errorf("executable path: %s", std::strerror(errno));
    if (static_cast<size_t>(n) == path.size()) return Error::New("executable path: too long");
    path.resize(static_cast<size_t>(n));
    return path;
  }
  Error Start(const std::string& script) override {
    ProcessResult result =
        SystemProcessRunner().Run(LinuxUpdateLaunch(script), {.timeout = kLaunchTimeout});
    return result.error;
  }

 private:
  const LinuxUpdatePrograms programs_ = SystemPrograms();
};

}  // namespace

UpdateHandoff& SystemUpdateHandoff() {
  static LinuxUpdateHandoff handoff;
  return handoff;
}

}  // namespace torvik::platform
