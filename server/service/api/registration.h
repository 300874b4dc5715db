#pragma once

#include <string>
#include <string_view>

#include "service/http/exchange.h"

namespace torvik::service {

struct RegistrationForm {
  std::string name;
  std::string email;
  std::string password;
  bool consent_accepted = false;
};

class BodyFields;

// The form's fields as a registration body carries them ("name", "email", "password",
// "consent_accepted"); missing ones are empty.
RegistrationForm ReadRegistrationForm(BodyFields& fields);

// The field errors of a registration (empty when it is acceptable): a name of 3 to 32
// characters without white space and without "@", an e-mail with "@", a password of 8 to
// 256 characters, the consent given. Characters are counted as UTF-8 code points; invalid
// UTF-8 is refused.
FieldErrors ValidateRegistration(const RegistrationForm& form);

// The number of code points of valid UTF-8 `text`; -1 when it is not valid UTF-8.
int64_t CountCodePoints(std::string_view text);

}  // namespace torvik::service
