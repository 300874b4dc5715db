/*
 * Property checks fed arbitrary bytes by fuzzers and by the corpus replay test. CheckRequestBody
 * parses the bytes as a request body, then reads and validates a registration form. Accepted forms
 * must meet the registration rules and every error must carry text. It also tests version
 * comparison and HTML escaping on the same bytes. CheckRoute reads "METHOD target", looks it up in
 * the server's route table, and requires a match to survive re-encoding its parameters.
 */
#include "service/fuzz/fuzz_checks.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/path_segment.h"
#include "service/api/api_server.h"
#include "service/api/registration.h"
#include "service/api/request_body.h"
#include "service/api/versions.h"
#include "service/http/router.h"

namespace torvik::service::fuzz {
namespace {

// Aborting turns a broken property into a crash the fuzzer records, with the reason on stderr.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Maps any value to -1, 0 or 1, so only the direction of a comparison counts, not its magnitude.
int Sign(int v) { return (v > 0) - (v < 0); }

const Router& ServiceRoutes() {
  // The handlers are never called here; the routes are those the server serves.
  static const Router* router = [] {
    auto* r = new Router();
    AddApiRoutes(*r, nullptr);
    return r;
  }();
  return *router;
}

}  // namespace

void CheckRequestBody(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto object = ParseBodyObject(text);
  if (object) {
    BodyFields fields(*object);
    RegistrationForm form = ReadRegistrationForm(fields);
    FieldErrors errors = ValidateRegistration(form);
    // A field listed as wrong must carry at least one message, and none of them empty.
    for (const auto& [field, messages] : errors) {
      Check(!messages.empty(), "a field error without a message");
      for (const auto& m : messages) Check(!m.empty(), "an empty field message");
    }
    // Whatever passes validation must satisfy the rules: a name of 3 to 32 code points without
    // '@', an e-mail with '@', a password of at least 8 code points, and consent given.
    if (errors.empty()) {
      int64_t name = CountCodePoints(form.name);
      Check(name >= 3 && name <= 32, "an accepted name of the wrong length");
      Check(form.name.find('@') == std::string::npos, "an accepted name with @");
      Check(form.email.find('@') != std::string::npos, "an accepted e-mail without @");
      Check(CountCodePoints(form.password) >= 8, "an accepted short password");
      Check(form.consent_accepted, "accepted without consent");
    }
    if (fields.error()) Check(!fields.error().Text().empty(), "an empty type error");
  } else {
    Check(!object.error().Text().empty(), "an empty body error");
  }

  // Without a newline, a is the whole text and b is empty; for "1.2\n1.10", a is "1.2" and b is
  // "1.10".
  size_t newline = text.find('\n');
  std::string_view a = text.substr(0, newline);
  std::string_view b = newline == std::string_view::npos ? "" : text.substr(newline + 1);
  Check(CompareVersions(a, a) == 0, "a version differs from itself");
  Check(Sign(CompareVersions(a, b)) == -Sign(CompareVersions(b, a)),
        "version order not antisymmetric");
  std::string escaped = EscapeHtml(text);
  Check(escaped.find_first_of("<>\"'") == std::string::npos,
        "HTML escaping left a special character");
}

void CheckRoute(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t space = text.find(' ');
  // Inputs without a space have no method and are skipped.
  if (space == std::string_view::npos) return;
  std::string method(text.substr(0, space));
  std::string_view target = text.substr(space + 1);
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  // The query's result is discarded; it only has to parse without aborting.
  if (question != std::string_view::npos) (void)ParseQuery(target.substr(question + 1));

  const Router& router = ServiceRoutes();
  Router::Match match = router.Find(method, path);
  switch (match.outcome) {
    case Router::Outcome::kFound: {
      Check(match.handler != nullptr, "a found route without a handler");
      // Put the parameters back into the pattern, encoded: the same route and values.
      std::string rebuilt;
      std::string_view pattern = match.pattern;
      size_t pos = 0;
      while (pos < pattern.size()) {
        size_t open = pattern.find('{', pos);
        if (open == std::string_view::npos) {
          rebuilt += pattern.substr(pos);
          break;
        }
        size_t close = pattern.find('}', open);
        rebuilt += pattern.substr(pos, open - pos);
        std::string name(pattern.substr(open + 1, close - open - 1));
        Check(match.params.count(name) == 1, "a parameter of the pattern is missing");
        Check(!match.params.at(name).empty(), "an empty parameter");
        rebuilt += EncodePathSegment(match.params.at(name));
        pos = close + 1;
      }
      // Looking up the rebuilt path must give the same pattern and decode to the same parameters,
      // so encoding and routing agree.
      Router::Match again = router.Find(method, rebuilt);
      Check(again.outcome == Router::Outcome::kFound, "an encoded route no longer matches");
      Check(again.pattern == match.pattern, "an encoded route matches another pattern");
      Check(again.params == match.params, "encoded parameters decode differently");
      break;
    }
    case Router::Outcome::kMethodNotAllowed:
      // A 405 must list allowed methods, and the requested method must not be among them.
      Check(!match.allowed.empty(), "405 without allowed methods");
      for (const auto& m : match.allowed) Check(m != method, "405 for an allowed method");
      break;
    case Router::Outcome::kNotFound:
    case Router::Outcome::kBadPath:
      break;
  }
}

}  // namespace torvik::service::fuzz
