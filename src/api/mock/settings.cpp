/*
 * Builds MockSettings from the struct's defaults, replacing four of its fields with the values a
 * lookup returns for four variable names; web_base_url is never overridden. The environment
 * variant uses std::getenv as the lookup.
 */
#include "api/mock/settings.h"

#include <cstdlib>

namespace torvik::api::mock {
namespace {

void Override(std::string& setting, const std::string& value) {
  // An empty value, whether the variable is unset or set to nothing, keeps the default.
  if (!value.empty()) setting = value;
}

}  // namespace

MockSettings MockSettingsFrom(const std::function<std::string(const char* name)>& lookup) {
  MockSettings settings;
  Override(settings.demo_password, lookup("TORVIK_MOCK_PASSWORD"));
  Override(settings.demo_room_token, lookup("TORVIK_MOCK_ROOM_TOKEN"));
  Override(settings.joined_room_token, lookup("TORVIK_MOCK_JOIN_TOKEN"));
  Override(settings.created_room_token, lookup("TORVIK_MOCK_CREATE_TOKEN"));
  return settings;
}

MockSettings MockSettingsFromEnvironment() {
  return MockSettingsFrom([](const char* name) {
    const char* value = std::getenv(name);
    // getenv gives null for an unset variable; it is mapped to "" so that Override keeps the
    // default.
    return std::string(value ? value : "");
  });
}

}  // namespace torvik::api::mock
