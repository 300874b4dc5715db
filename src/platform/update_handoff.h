#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace torvik::platform {

// How a downloaded release takes over from the running client: the client writes a small
// script beside the release and starts it without waiting; the script waits until the
// client has ended, installs the release, starts the new client and deletes itself. What
// differs per system is behind this interface; the download and the digest check before it
// are the same everywhere (src/update).
class UpdateHandoff {
 public:
  virtual ~UpdateHandoff() = default;

  // Which build the release service is asked for: "linux" or "windows".
  virtual std::string Platform() const = 0;
  // The release's file name inside PrivateDir() ("torvik_new.deb").
  virtual std::string InstallerName() const = 0;
  // The script's file name, and the folder it is written to; an empty folder means
  // PrivateDir().
  virtual std::string ScriptName() const = 0;
  virtual std::string ScriptDir() const = 0;
  // The folder the release is downloaded to: one that no other user may write to, so that
  // nobody can put a file in the release's place or keep it from being created. The default
  // is the temporary folder, which is the user's own on Windows; Linux overrides it.
  virtual Result<std::string> PrivateDir() const {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) return Errorf("temporary folder: %s", ec.message());
    return dir.string();
  }
  // Creates the file `path` for writing, readable and writable by the owner only. Fails
  // when anything, a symbolic link included, is already there. The caller closes the file.
  virtual Result<std::FILE*> CreatePrivateFile(const std::string& path) const {
    std::FILE* file = std::fopen(path.c_str(), "wbx");  // "x": only if it did not exist
    if (!file) return Errorf("create %s: %s", path, std::strerror(errno));
    std::error_code ignored;  // where the system has such bits
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
    return file;
  }
  // Checks that the downloaded, digest-checked `installer` is this client's package at the
  // offered `version` before anything installs it. The default checks nothing more.
  virtual Error CheckInstaller(const std::string& installer, const std::string& version) const {
    (void)installer;
    (void)version;
    return Error();
  }
  // The script that installs `installer` into `install_dir` (the folder of the running
  // client) and then deletes `script`, its own path.
  virtual std::string ScriptText(const std::string& installer, const std::string& install_dir,
                                 const std::string& script) const = 0;
  // The permission bits the script file gets.
  virtual std::filesystem::perms ScriptPerms() const = 0;
  // The path of the running executable, as the system reports it.
  virtual Result<std::string> ExecutablePath() const = 0;
  // Starts the script detached from this process (it outlives the client) and returns
  // without waiting for it. Blocks its thread for a short while: call it off the event
  // loop (RunBlocking).
  virtual Error Start(const std::string& script) = 0;
};

// This system's hand-off; lives for the whole process. Implemented per system under
// platform/<os>/update_handoff.cpp.
UpdateHandoff& SystemUpdateHandoff();

}  // namespace torvik::platform
