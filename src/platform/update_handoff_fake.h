#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/update_handoff.h"

namespace torvik::platform {

// A hand-off for tests: the Linux file names, a script text that names its three paths,
// a package check and a Start that record their arguments instead of acting.
class FakeUpdateHandoff final : public UpdateHandoff {
 public:
  std::string Platform() const override { return "linux"; }
  std::string InstallerName() const override { return "torvik_new.deb"; }
  std::string ScriptName() const override { return "torvik_update.sh"; }
  std::string ScriptDir() const override { return script_dir; }
  std::string ScriptText(const std::string& installer, const std::string& install_dir,
                         const std::string& script) const override {
    return "install " + installer + " into " + install_dir + " then remove " + script + "\n";
  }
  std::filesystem::perms ScriptPerms() const override { return std::filesystem::perms::owner_all; }
  Result<std::string> PrivateDir() const override { return private_dir; }
  Error CheckInstaller(const std::string& installer, const std::string& version) const override {
    std::lock_guard lock(mu_);
    checked_.push_back(installer + " " + version);
    return installer_error;
  }
  Result<std::string> ExecutablePath() const override { return executable; }
  Error Start(const std::string& script) override {
    std::lock_guard lock(mu_);
    started_.push_back(script);
    return start_error;
  }

  // "<installer> <version>" of each CheckInstaller so far.
  std::vector<std::string> Checked() const {
    std::lock_guard lock(mu_);
    return checked_;
  }
  // The scripts started so far.
  std::vector<std::string> Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

  // Set before use.
  std::string script_dir;
  Result<std::string> private_dir = Error::New("no private folder in this test");
  Error installer_error;
  Result<std::string> executable = std::string("/opt/torvik/bin/torvik");
  Error start_error;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> checked_;
  std::vector<std::string> started_;
};

}  // namespace torvik::platform
