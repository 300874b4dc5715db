/*
 * Reads and validates a registration form, gathering every message for each field instead of
 * stopping at the first. Lengths are counted in UTF-8 code points by CountCodePoints. The name and
 * the e-mail are scanned one code point at a time with DecodeUtf8 for white space and control
 * characters. A decoding failure anywhere counts as invalid input.
 */
#include "registration.h"

#include "base/json_writer.h"
#include "request_body.h"

namespace torvik::service {
namespace {

bool IsSpace(char32_t c) {
  // Covers ASCII tab through carriage return, NEL, no-break space, the Unicode space separators up
  // to zero-width space, the line and paragraph separators, and the byte-order mark.
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200b) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000 || c == 0xfeff;
}

bool HasSpaceOrControl(std::string_view text) {
  while (!text.empty()) {
    char32_t rune = 0;
    size_t n = DecodeUtf8(text, &rune);
    // Bytes that are not valid UTF-8 are reported as a hit, so such text is refused.
    if (n == 0) return true;
    if (IsSpace(rune) || rune < 0x20 || rune == 0x7f) return true;
    text.remove_prefix(n);
  }
  return false;
}

}  // namespace

int64_t CountCodePoints(std::string_view text) {
  int64_t count = 0;
  while (!text.empty()) {
    char32_t rune = 0;
    size_t n = DecodeUtf8(text, &rune);
    if (n == 0) return -1;
    text.remove_prefix(n);
    ++count;
  }
  return count;
}

RegistrationForm ReadRegistrationForm(BodyFields& fields) {
  RegistrationForm form;
  form.name = fields.String("name").value_or("");
  form.email = fields.String("email").value_or("");
  form.password = fields.String("password").value_or("");
  // A missing or non-boolean consent reads as not given.
  form.consent_accepted = fields.Bool("consent_accepted").value_or(false);
  return form;
}

FieldErrors ValidateRegistration(const RegistrationForm& form) {
  FieldErrors errors;
  int64_t name_length = CountCodePoints(form.name);
  // Invalid UTF-8 yields -1 here and also fails this range.
  if (name_length < 3 || name_length > 32) {
    errors["name"].push_back("Имя должно содержать от 3 до 32 символов");
  }
  // Checks are independent: "a b" gets both the length message and the space message.
  if (HasSpaceOrControl(form.name)) errors["name"].push_back("Имя не должно содержать пробелов");
  // A login with "@" is looked up as an e-mail: such a name could never sign in.
  if (form.name.find('@') != std::string::npos) {
    errors["name"].push_back("Имя не должно содержать символ @");
  }
  int64_t email_length = CountCodePoints(form.email);
  // at == 0 refuses "@x" and at + 1 == size refuses "x@".
  size_t at = form.email.find('@');
  if (email_length < 3 || email_length > 254 || at == std::string::npos || at == 0 ||
      at + 1 == form.email.size() || HasSpaceOrControl(form.email)) {
    errors["email"].push_back("Укажите корректный адрес e-mail");
  }
  int64_t password_length = CountCodePoints(form.password);
  // A password that is not valid UTF-8 counts -1 and gets the too-short message.
  if (password_length < 8) {
    errors["password"].push_back("Пароль должен содержать не менее 8 символов");
  } else if (password_length > 256) {
    errors["password"].push_back("Пароль должен содержать не более 256 символов");
  }
  if (!form.consent_accepted) {
    errors["consent_accepted"].push_back("Необходимо принять условия использования");
  }
  return errors;
}

}  // namespace torvik::service
